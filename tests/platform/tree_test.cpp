#include "internal/platform/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace vornlet::platform {
namespace {

using testing::hostPath;
using testing::onWindowsHost;
using testing::TempDir;
namespace fs = std::filesystem;

// Host-form paths beside '/'-separated relative ones, in byte order of the
// UTF-8 names (so "Z" before "a" before "é", whatever the system's own
// collation).
TEST(WalkTreeHost, PathsInHostFormRelativePathsWithSlashes) {
    TempDir root;
    root.write("a/y.txt", "1");
    root.write("Z.txt", "2");
    root.write("é/x", "3");
    root.write("a.txt", "4");
    struct Seen {
        std::string path;
        std::string rel;
        std::string name;
        FileType type;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    std::string content;
    std::vector<char> buf(2);
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (!e.isRoot) {
            seen.push_back({std::string(e.path), std::string(e.relPath), std::string(e.name), e.type});
        }
        if (e.type == FileType::Regular) {
            auto r = readTreeFile(e, buf, [&](std::string_view piece) { content.append(piece); });
            EXPECT_TRUE(r) << r.error().message();
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    const std::vector<Seen> want = {
        {joinPath(root.str(), "Z.txt"), "Z.txt", "Z.txt", FileType::Regular},
        {joinPath(root.str(), "a"), "a", "a", FileType::Directory},
        {joinPath(root.str(), "a/y.txt"), "a/y.txt", "y.txt", FileType::Regular},
        {joinPath(root.str(), "a.txt"), "a.txt", "a.txt", FileType::Regular},
        {joinPath(root.str(), "é"), "é", "é", FileType::Directory},
        {joinPath(root.str(), "é/x"), "é/x", "x", FileType::Regular},
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(content, "2143");
}

TEST(WalkTreeHost, LinksAreReportedNotEntered) {
    TempDir root;
    TempDir outside;
    outside.write("secret/s", "x");
    std::error_code ec;
    fs::create_directory_symlink(hostPath(outside.sub("secret")), hostPath(root.sub("dirlink")), ec);
    if (ec) {
        GTEST_SKIP() << "this account cannot make links: " << ec.message();
    }
    std::vector<std::string> seen;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (!e.isRoot) {
            seen.push_back(std::string(e.relPath) + (e.type == FileType::Symlink ? " link" : " other"));
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seen, std::vector<std::string>{"dirlink link"});
}

TEST(WalkTreeHost, MissingRootIsNotFound) {
    TempDir root;
    auto st =
        walkTree(root.sub("absent"), [](const TreeEntry&) -> base::Result<WalkAction> { return WalkAction::Continue; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::NotFound) << st.error().message();
}

// The walk in POSIX terms: every type, the order, the visitor's verdicts,
// and a tree that changes under the walk.

std::string typeName(FileType t) {
    switch (t) {
        case FileType::Directory:
            return "dir";
        case FileType::Regular:
            return "file";
        case FileType::Symlink:
            return "link";
        case FileType::Other:
            return "other";
    }
    return "?";
}

TEST(WalkTree, ReportsEveryEntryInOrderWithItsType) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links (WalkTreeHost covers Windows trees)";
    }
    TempDir root;
    root.write("b/x", "1");
    root.write("a.txt", "2");
    root.write("a/y", "3");
    root.write("skip/z", "4");
    fs::create_symlink(root / "a.txt", root / "l");
    std::vector<std::string> seen;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (e.isRoot) {
            EXPECT_EQ(e.path, root.str());
            EXPECT_TRUE(e.relPath.empty());
        } else {
            EXPECT_EQ(e.path, root.str() + "/" + std::string(e.relPath));
            EXPECT_TRUE(e.relPath.ends_with(e.name));
        }
        seen.push_back(std::string(e.isRoot ? "<root>" : e.relPath) + " " + typeName(e.type));
        return e.relPath == "skip" ? WalkAction::SkipDir : WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"<root> dir", "a dir", "a/y file", "a.txt file", "b dir", "b/x file",
                                              "l link", "skip dir"}));
}

TEST(WalkTree, RootWithTrailingSeparatorGivesRelativePaths) {
    TempDir root;
    root.write("d/f", "x");
    std::vector<std::string> rel;
    auto st = walkTree(root.str() + "/", [&](const TreeEntry& e) -> base::Result<WalkAction> {
        rel.emplace_back(e.relPath);
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(rel, (std::vector<std::string>{"", "d", "d/f"}));
}

TEST(WalkTree, VisitorErrorEndsTheWalkUnchanged) {
    TempDir root;
    root.write("a", "1");
    root.write("b", "2");
    int calls = 0;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        ++calls;
        if (e.name == "a") {
            return base::fail(base::ErrorKind::Invalid, "stop here");
        }
        return WalkAction::Continue;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stop here");
    EXPECT_EQ(calls, 2);
}

// What lies at a name may change between listing and opening. The walk must
// then neither leave the tree through a link nor hang on a pipe.
// A directory that cannot be entered is reported a second time with why, and
// the walk goes on with the rest of the tree.
struct Reported {
    std::string rel;
    std::string failure;  // the error's text on the second report; empty on the first
    bool operator==(const Reported&) const = default;
};

TEST(WalkTree, DirectorySwappedForALinkIsNotEntered) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links";
    }
    TempDir outside;
    outside.write("secret", "s");
    TempDir root;
    root.write("d/inner", "i");
    root.write("e", "e");
    std::vector<Reported> seen;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        seen.push_back({std::string(e.relPath), e.failure != nullptr ? e.failure->message() : ""});
        if (e.relPath == "d" && e.failure == nullptr) {
            fs::remove_all(root / "d");
            fs::create_directory_symlink(fs::path(outside.str()), root / "d");
        }
        if (e.failure != nullptr) {
            EXPECT_EQ(e.failure->kind(), base::ErrorKind::Invalid);
            EXPECT_FALSE(e.busy);
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_TRUE(seen[2].failure.starts_with("open " + root.str() + "/d: ")) << seen[2].failure;
    EXPECT_EQ(seen, (std::vector<Reported>{{"", ""}, {"d", ""}, {"d", seen[2].failure}, {"e", ""}}));
}

TEST(WalkTree, DirectoryRemovedAfterListingIsReportedAgain) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "names the POSIX error text";
    }
    TempDir root;
    root.write("d/inner", "i");
    root.write("e", "e");
    std::vector<Reported> seen;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        seen.push_back({std::string(e.relPath), e.failure != nullptr ? e.failure->message() : ""});
        if (e.relPath == "d" && e.failure == nullptr) {
            fs::remove_all(root / "d");
        }
        if (e.failure != nullptr) {
            EXPECT_EQ(e.failure->kind(), base::ErrorKind::NotFound);
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seen,
              (std::vector<Reported>{
                  {"", ""}, {"d", ""}, {"d", "open " + root.str() + "/d: No such file or directory"}, {"e", ""}}));
}

TEST(ReadTreeFile, StreamsTheWholeFileInChunks) {
    TempDir root;
    root.write("f", std::string(10000, 'x') + "end");
    std::string got;
    int chunks = 0;
    std::vector<char> buf(4096);
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (e.type == FileType::Regular) {
            if (auto r = readTreeFile(e, buf,
                                      [&](std::string_view c) {
                                          got += c;
                                          ++chunks;
                                      });
                !r) {
                return base::fail(r.error());
            }
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, std::string(10000, 'x') + "end");
    EXPECT_EQ(chunks, 3);
}

TEST(ReadTreeFile, FileSwappedForALinkOrAPipeIsRefused) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links and FIFOs";
    }
    TempDir outside;
    outside.write("secret", "secret");
    TempDir root;
    root.write("f", "plain");
    root.write("g", "plain");
    std::vector<std::string> errors;
    std::string read;
    std::vector<char> buf(64);
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (e.type != FileType::Regular) {
            return WalkAction::Continue;
        }
        fs::remove(root / std::string(e.name));
        if (e.name == "f") {
            fs::create_symlink(outside / "secret", root / "f");
        } else {
            EXPECT_EQ(std::system(("mkfifo '" + (root / "g").string() + "'").c_str()), 0);
        }
        auto r = readTreeFile(e, buf, [&](std::string_view c) { read += c; });
        EXPECT_FALSE(r);
        if (!r) {
            errors.push_back(r.error().message());
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(read, "");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "open " + root.str() + "/f: a symbolic link");
    EXPECT_EQ(errors[1], "open " + root.str() + "/g: not a regular file");
}

}  // namespace
}  // namespace vornlet::platform
