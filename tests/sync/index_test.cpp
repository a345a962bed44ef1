// The stored index: its path, its exact layout, saves that fail or are cut
// short, and the reading rules.
#include "internal/sync/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/strings.h"

#include "internal/platform/sha256.h"
#include "internal/sync/paths.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace vornlet::sync {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;

using testing::onWindowsHost;
using testing::runWithFileSizeLimit;

TEST(LocalIndex, PathIsUnderTheStateDirectory) {
    EXPECT_EQ(LocalIndex{"/home/u/proj"}.path(),
              onWindowsHost() ? "/home/u/proj\\.vornlet\\index.json" : "/home/u/proj/.vornlet/index.json");
}

TEST(LocalIndex, MissingIndexOrStateDirectoryIsEmpty) {
    TempDir root;
    auto got = LocalIndex{root.str()}.Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());

    fs::create_directory(root / ".vornlet");
    got = LocalIndex{root.str()}.Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST(LocalIndex, SaveWritesTheExactLayout) {
    TempDir root;
    const LocalIndex idx{root.str()};
    ASSERT_TRUE(
        idx.Save({clean("docs/R&D <1>.txt", 7, std::string(64, 'a')), LocalEntry{"b", 3, 0, "", "", "modified"}}));
    const std::string want =
        "[\n"
        " {\n"
        "  \"path\": \"docs/R\\u0026D \\u003c1\\u003e.txt\",\n"
        "  \"size\": 0,\n"
        "  \"base_revision\": 7,\n"
        "  \"base_sha256\": \"" +
        std::string(64, 'a') +
        "\",\n"
        "  \"current_sha256\": \"" +
        std::string(64, 'a') +
        "\",\n"
        "  \"state\": \"clean\"\n"
        " },\n"
        " {\n"
        "  \"path\": \"b\",\n"
        "  \"size\": 3,\n"
        "  \"base_revision\": 0,\n"
        "  \"base_sha256\": \"\",\n"
        "  \"current_sha256\": \"\",\n"
        "  \"state\": \"modified\"\n"
        " }\n"
        "]";
    EXPECT_EQ(readAll(root / ".vornlet/index.json"), want);

    auto back = idx.Load();
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].Path, "docs/R&D <1>.txt");
    EXPECT_EQ((*back)[1], (LocalEntry{"b", 3, 0, "", "", "modified"}));
}

TEST(LocalIndex, SaveOfAnEmptyListAndPermissions) {
    TempDir root;
    const LocalIndex idx{root.str()};
    ASSERT_TRUE(idx.Save({}));
    EXPECT_EQ(readAll(root / ".vornlet/index.json"), "[]");
    auto back = idx.Load();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
    if (!onWindowsHost()) {  // POSIX permission bits
        EXPECT_EQ(fs::status(root / ".vornlet").permissions(), static_cast<fs::perms>(0755));
        EXPECT_EQ(fs::status(root / ".vornlet/index.json").permissions(), static_cast<fs::perms>(0644));
    }
}

TEST(LocalIndex, SaveReplacesWholeAndLeavesNoTemporary) {
    TempDir root;
    const LocalIndex idx{root.str()};
    ASSERT_TRUE(idx.Save({clean("a", 1, "x"), clean("b", 2, "y"), clean("c", 3, "z")}));
    ASSERT_TRUE(idx.Save({clean("only", 9, "q")}));
    auto back = idx.Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<LocalEntry>{clean("only", 9, "q")}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / ".vornlet")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"index.json"}));
}

TEST(LocalIndex, SaveFailuresKeepTheOldIndexAndLeaveNoTemporary) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "names the POSIX error texts";
    }
    TempDir root;
    const LocalIndex idx{root.str()};
    // A directory where the index file should be: the rename over it fails.
    fs::create_directories(root / ".vornlet/index.json");
    auto st = idx.Save({clean("a", 1, "x")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::Io);
    EXPECT_NE(st.error().message().find("rename "), std::string::npos) << st.error().message();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / ".vornlet")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"index.json"}));
    auto load = idx.Load();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message(), "read " + idx.path() + ": Is a directory");

    // A file where the state directory should be.
    TempDir other;
    other.write(".vornlet", "not a dir");
    st = LocalIndex{other.str()}.Save({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mkdir " + other.str() + "/.vornlet: Not a directory");
    EXPECT_EQ(readAll(other / ".vornlet"), "not a dir");
}

// A Save cut short part way through its write (a full disk, a quota, a crash)
// must leave the previous index as it was: the round that called it failed,
// and the next one has to start from the last agreed state. The child
// process writes under a file-size limit far below the new index's size, so
// the write fails with EFBIG.
TEST(LocalIndex, SaveCutShortPartWayKeepsTheOldIndex) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "no per-process limit on the size of files";
    }
    TempDir root;
    const LocalIndex idx{root.str()};
    const std::vector<LocalEntry> old = {clean("kept/a.txt", 7, std::string(64, 'a')),
                                         clean("kept/b.txt", 9, std::string(64, 'b'))};
    ASSERT_TRUE(idx.Save(old));
    const std::string before = readAll(root / ".vornlet/index.json");

    std::vector<LocalEntry> bigger;
    for (int i = 0; i < 2000; ++i) {
        bigger.push_back(clean("new/file-" + std::to_string(i), i + 1, std::string(64, 'c')));
    }
    constexpr std::uint64_t kLimit = 4096;  // well past the old index, far short of the new one
    ASSERT_LT(before.size(), kLimit);

    const auto status = testing::runWithFileSizeLimit(kLimit, [&] {
        auto st = idx.Save(bigger);
        return st ? 101 : st.error().sysCode() == EFBIG ? 0 : 102;
    });
    ASSERT_TRUE(status) << status.error();
    // 0: Save failed with EFBIG, as the limit makes it; 101: it did not fail.
    ASSERT_EQ(*status, 0);

    const std::string after = readAll(root / ".vornlet/index.json");
    EXPECT_TRUE(after == before) << "the index now holds " << after.size() << " bytes (" << before.size()
                                 << " before), ending "
                                 << after.substr(after.size() - std::min<std::size_t>(after.size(), 80));
    auto back = idx.Load();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / ".vornlet")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"index.json"})) << "a temporary file was left behind";
}

TEST(LocalIndex, LoadReadingRules) {
    struct Case {
        std::string name;
        std::string content;
        std::vector<LocalEntry> want;
    };
    const std::vector<Case> cases = {
        {"null", "null", {}},
        {"empty array", " [ ] ", {}},
        {"keys in other letter case and unknown keys",
         R"([{"PATH":"a","Size":4,"Base_Revision":3,"BASE_SHA256":"b","current_SHA256":"c","State":"clean","extra":[1,{"x":2}]}])",
         {LocalEntry{"a", 4, 3, "b", "c", "clean"}}},
        {"missing keys stay empty", R"([{"path":"x"}])", {LocalEntry{"x", 0, 0, "", "", ""}}},
        {"escaped ampersand", R"([{"path":"R\u0026D"}])", {LocalEntry{"R&D", 0, 0, "", "", ""}}},
        {"anything after the first value is ignored",
         R"([{"path":"x"}] trailing)",
         {LocalEntry{"x", 0, 0, "", "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        root.write(".vornlet/index.json", c.content);
        auto got = LocalIndex{root.str()}.Load();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(LocalIndex, LoadDecodeErrors) {
    struct Case {
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {"", "json: unexpected end of JSON input"},
        {"[{\"path\":", ""},
        {"{\"path\":\"a\"}", "json: cannot read object as []LocalEntry (a list)"},
        {"[{\"path\":\"a\",\"size\":\"big\"}]", ""},
        {"[{\"base_revision\":1.5}]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir root;
        root.write(".vornlet/index.json", c.content);
        auto got = LocalIndex{root.str()}.Load();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), base::ErrorKind::Decode) << got.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace vornlet::sync
