#include "internal/platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/detail.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace vornlet::platform {
namespace {

using testing::onWindowsHost;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(JoinPath, HostSeparatorAndDroppedElements) {
    struct Case {
        const char* base;
        const char* rel;
        const char* posix;
        const char* windows;
    };
    const std::vector<Case> cases = {
        {"root", "a/b.txt", "root/a/b.txt", "root\\a\\b.txt"},
        {"root/", "a", "root/a", "root/a"},
        {"root", "./a//b/.", "root/a/b", "root\\a\\b"},
        {"root", "", "root", "root"},
        {"", "a/b", "a/b", "a\\b"},
        // On Windows a backslash in `rel` separates as well; on POSIX it is
        // part of the name.
        {"root", "a\\b", "root/a\\b", "root\\a\\b"},
        {"C:\\work", ".vornlet/index.json", "C:\\work/.vornlet/index.json", "C:\\work\\.vornlet\\index.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinPath(c.base, c.rel), onWindowsHost() ? c.windows : c.posix) << c.base << " + " << c.rel;
    }
}

TEST(DirOf, RootsDrivesAndBareNames) {
    struct Case {
        const char* what;
        const char* path;
        const char* posix;
        const char* windows;
    };
    const std::vector<Case> cases = {
        {.what = "a file in a folder", .path = "root/a/f.json", .posix = "root/a", .windows = "root/a"},
        {.what = "a bare name", .path = "f.json", .posix = ".", .windows = "."},
        {.what = "a file at the root", .path = "/f.json", .posix = "/", .windows = "/"},
        {.what = "the root itself", .path = "/", .posix = "/", .windows = "/"},
        {.what = "a backslash", .path = "root\\f.json", .posix = ".", .windows = "root"},
        {.what = "a drive's root", .path = "C:\\f.json", .posix = ".", .windows = "C:\\"},
        {.what = "a folder on a drive", .path = "C:\\w\\f.json", .posix = ".", .windows = "C:\\w"},
        {.what = "a drive alone", .path = "C:f.json", .posix = ".", .windows = "C:"},
        {.what = "a bare backslash", .path = "\\f.json", .posix = ".", .windows = "\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::dirOf(c.path), onWindowsHost() ? c.windows : c.posix) << c.what << ": " << c.path;
    }
}

// Permission bits as each system keeps them: POSIX has the bits; Windows has
// only "read-only", which no mode the program uses asks for.
void expectMode(const std::string& path, unsigned mode) {
    const fs::perms p = fs::status(testing::hostPath(path)).permissions();
    if (onWindowsHost()) {
        EXPECT_NE(p & fs::perms::owner_write, fs::perms::none) << path << " is read-only";
    } else {
        EXPECT_EQ(static_cast<unsigned>(p), mode) << path;
    }
}

TEST(Files, WriteReadReplaceWithMode) {
    TempDir root;
    const std::string path = root.sub("f.json");
    ASSERT_TRUE(writeFile(path, "first, longer", 0600));
    expectMode(path, 0600);
    ASSERT_TRUE(writeFile(path, "second", 0644));
    expectMode(path, 0644);
    auto got = readFile(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "second");

    ASSERT_TRUE(writeFileAtomically(path, std::string("third\0bytes", 11), 0600, ".tmp-"));
    expectMode(path, 0600);
    got = readFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string("third\0bytes", 11));
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(testing::hostPath(root.str()))) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"f.json"});
}

TEST(Files, FailedAtomicWriteLeavesNoTemporary) {
    struct Case {
        const char* what;
        const char* rel;         // the target, below the root
        const char* step;        // the step named by the error
        const char* tempFolder;  // where the temporary was to stand
        base::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {.what = "a folder stands at the target",
         .rel = "box/taken",
         .step = "rename ",
         .tempFolder = "box",
         .kind = base::ErrorKind::Io},
        {.what = "the target's folder is missing",
         .rel = "box/absent/f.json",
         .step = "create ",
         .tempFolder = "box/absent",
         .kind = base::ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        TempDir root;
        ASSERT_TRUE(makeDirs(root.sub("box/taken/inside"), 0755));
        const std::string target = root.sub(c.rel);
        auto st = writeFileAtomically(target, "data", 0600, ".tmp-");
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().kind(), c.kind) << c.what << ": " << st.error().message();
        const std::string tempStart = joinPath(root.sub(c.tempFolder), ".tmp-");
        EXPECT_TRUE(st.error().message().starts_with(c.step + tempStart)) << c.what << ": " << st.error().message();
        // The folder holds what it held before.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(testing::hostPath(root.sub("box")))) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"taken"}) << c.what;
    }
}

// Written in pieces: what the pieces make up lands whole; a piece that fails
// or a producer's own error leaves the old file and no temporary.
TEST(Files, AtomicWriteInPieces) {
    TempDir root;
    const std::string target = root.sub("f.json");
    ASSERT_TRUE(writeFileAtomically(target, "old", 0600, ".tmp-"));
    auto st = writeFileAtomically(
        target,
        [](const PieceWriter& write) -> base::Status {
            for (const char* piece : {"one ", "", "two ", "three"}) {
                if (auto w = write(piece); !w) {
                    return w;
                }
            }
            return {};
        },
        0600, ".tmp-");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testing::readAll(fs::path(testing::hostPath(target))), "one two three");

    st = writeFileAtomically(
        target,
        [](const PieceWriter& write) -> base::Status {
            if (auto w = write("half of it"); !w) {
                return w;
            }
            return base::fail(base::ErrorKind::Invalid, "the producer gave up");
        },
        0600, ".tmp-");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::Invalid);
    EXPECT_EQ(st.error().message(), "the producer gave up");
    EXPECT_EQ(testing::readAll(fs::path(testing::hostPath(target))), "one two three");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(testing::hostPath(root.str()))) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"f.json"});
}

// Read in pieces: the pieces make up the file, the size is told first, and
// an error the reader returns ends the reading and comes back.
TEST(Files, ReadInPieces) {
    TempDir root;
    const std::string path = root.sub("big");
    std::string content;
    for (int i = 0; content.size() < 200000; ++i) {
        content += std::to_string(i) + ",";
    }
    ASSERT_TRUE(writeFileAtomically(path, content, 0600, ".tmp-"));
    std::string got;
    std::uint64_t size = 0;
    std::size_t pieces = 0;
    auto st = readFileInPieces(
        path,
        [&](std::string_view piece) -> base::Status {
            EXPECT_EQ(size, content.size()) << "the size comes before the first piece";
            got.append(piece);
            ++pieces;
            return {};
        },
        &size);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, content);
    EXPECT_GT(pieces, 1U);

    st = readFileInPieces(
        path, [](std::string_view) -> base::Status { return base::fail(base::ErrorKind::Decode, "stop here"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stop here");

    st = readFileInPieces(root.sub("absent"), [](std::string_view) -> base::Status { return {}; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::NotFound);
}

TEST(Files, AppendAndRename) {
    TempDir root;
    const std::string log = root.sub("日志/sync.log");
    ASSERT_TRUE(makeDirs(root.sub("日志"), 0755));
    auto size = appendFile(log, "one\n", 0644);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, 4U);
    expectMode(log, 0644);
    size = appendFile(log, "two\n", 0600);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, 8U);
    // The mode is given to a new file only.
    expectMode(log, 0644);
    EXPECT_EQ(root.read("日志/sync.log"), "one\ntwo\n");

    // A rename replaces what stands at the target.
    root.write("日志/sync.log.1", "older");
    ASSERT_TRUE(renameFile(log, log + ".1"));
    EXPECT_EQ(root.read("日志/sync.log.1"), "one\ntwo\n");
    EXPECT_FALSE(root.exists("日志/sync.log"));
    auto missing = renameFile(log, log + ".2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), base::ErrorKind::NotFound) << missing.error().message();
    auto nowhere = appendFile(root.sub("no/such/dir/x"), "x", 0644);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind(), base::ErrorKind::NotFound) << nowhere.error().message();
}

TEST(Files, NonAsciiNamesRoundTrip) {
    TempDir root;
    const std::string dir = root.sub("配置/ü");
    ASSERT_TRUE(makeDirs(dir, 0700));
    const std::string path = joinPath(dir, "密钥.txt");
    ASSERT_TRUE(writeFileAtomically(path, "x", 0600, ".tmp-"));
    auto got = readFile(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "x");
    EXPECT_EQ(root.read("配置/ü/密钥.txt"), "x");
    ASSERT_TRUE(removeFile(path));
    EXPECT_FALSE(root.exists("配置/ü/密钥.txt"));
}

TEST(Files, MissingIsNotFoundButAFileInTheWayIsNot) {
    TempDir root;
    root.write("plain", "x");
    struct Case {
        std::string path;
        base::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {root.sub("absent.json"), base::ErrorKind::NotFound},
        {root.sub("no/such/dir/f.json"), base::ErrorKind::NotFound},
        // A state folder that is a file is broken, not fresh.
        {root.sub("plain/f.json"), base::ErrorKind::Io},
    };
    for (const auto& c : cases) {
        auto got = readFile(c.path);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().kind(), c.kind) << c.path << ": " << got.error().message();
        EXPECT_TRUE(got.error().message().starts_with("open " + c.path + ": ")) << got.error().message();
    }
    auto removed = removeFile(root.sub("absent.json"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), base::ErrorKind::NotFound);
}

TEST(Files, MakeDirsCreatesParentsAndRefusesAFile) {
    TempDir root;
    ASSERT_TRUE(makeDirs(root.sub("a/b/c"), 0755));
    EXPECT_TRUE(fs::is_directory(testing::hostPath(root.sub("a/b/c"))));
    ASSERT_TRUE(makeDirs(root.sub("a/b/c"), 0755)) << "an existing folder is fine";
    root.write("file", "x");
    auto st = makeDirs(root.sub("file"), 0755);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::Io) << st.error().message();
    auto below = makeDirs(root.sub("file/sub"), 0755);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().kind(), base::ErrorKind::Io) << below.error().message();
}

TEST(Files, CurrentDirIsAbsolute) {
    auto cwd = currentDir();
    ASSERT_TRUE(cwd) << cwd.error().message();
    EXPECT_TRUE(testing::hostPath(*cwd).is_absolute()) << *cwd;
    EXPECT_TRUE(fs::equivalent(testing::hostPath(*cwd), fs::current_path()));
}

}  // namespace
}  // namespace vornlet::platform
