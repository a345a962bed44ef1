#include "internal/platform/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "tests/support/system.h"

namespace vornlet::platform {
namespace {

namespace fs = std::filesystem;

class TempRoot {
public:
    TempRoot() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("vornlet-tree-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] std::string str() const { return path_.string(); }
    [[nodiscard]] fs::path operator/(const std::string& rel) const { return path_ / rel; }
    void write(const std::string& rel, const std::string& data) const {
        fs::create_directories((path_ / rel).parent_path());
        std::ofstream(path_ / rel, std::ios::binary) << data;
    }

private:
    fs::path path_;
};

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

using testing::onWindowsHost;

TEST(WalkTree, ReportsEveryEntryInOrderWithItsType) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links (tests/platform walks Windows trees)";
    }
    TempRoot root;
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
    TempRoot root;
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
    TempRoot root;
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
TEST(WalkTree, DirectorySwappedForALinkIsNotEntered) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links";
    }
    TempRoot outside;
    outside.write("secret", "s");
    TempRoot root;
    root.write("d/inner", "i");
    std::vector<std::string> seen;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        seen.emplace_back(e.relPath);
        if (e.relPath == "d") {
            fs::remove_all(root / "d");
            fs::create_directory_symlink(fs::path(outside.str()), root / "d");
        }
        return WalkAction::Continue;
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("open " + root.str() + "/d: ")) << st.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"", "d"}));
}

TEST(WalkTree, DirectoryRemovedAfterListingIsAnError) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "names the POSIX error text";
    }
    TempRoot root;
    root.write("d/inner", "i");
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (e.relPath == "d") {
            fs::remove_all(root / "d");
        }
        return WalkAction::Continue;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::NotFound);
    EXPECT_EQ(st.error().message(), "open " + root.str() + "/d: No such file or directory");
}

TEST(ReadTreeFile, StreamsTheWholeFileInChunks) {
    TempRoot root;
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
    TempRoot outside;
    outside.write("secret", "secret");
    TempRoot root;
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
