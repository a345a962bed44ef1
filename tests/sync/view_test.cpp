// What a round may judge, before the reconciliation: pure tables.
#include "internal/sync/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornlet::sync {
namespace {

FileEntry rec(std::string path, std::int64_t rev, std::string sha, bool deleted = false) {
    return FileEntry{std::move(path), 1, std::move(sha), rev, deleted};
}

LocalEntry deletedEntry(std::string path) { return LocalEntry{std::move(path), 0, 2, "B", "", "deleted"}; }

Scan scanOf(std::vector<std::string> files, std::vector<std::string> links = {}) {
    Scan s;
    for (auto& f : files) {
        s.Files.push_back(FileEntry{std::move(f), 1, "S", 0, false});
    }
    s.Links = std::move(links);
    return s;
}

Scan unreadable(std::vector<std::string> files, const std::vector<std::string>& unreadablePaths) {
    Scan s = scanOf(std::move(files));
    for (const auto& p : unreadablePaths) {
        s.Unreadable.push_back(
            UnreadablePath{p, base::Error(base::ErrorKind::Io, "open " + p + ": denied", 13), false});
    }
    return s;
}

TEST(ViewRound, WhatTheServiceNamesIsCheckedHereOnly) {
    // Records the scan could not have produced are neither fetched nor
    // deleted locally: they do not reach the reconciliation at all.
    const std::vector<std::string> ignored = {
        ".git/config",
        "build",
        "build/x.o",
        ".env.local",
        ".vornlet/index.json",
        ".config/gcloud/key",
        "d/.vornlet.tmp.1",
        ".vornlet.tmp.x",
        "",
        "/etc/passwd",
        "../outside",
        "a/../../x",
        "a/./b",
        "a//b",
        "a/",
        "C:x",
        "c:/w",
        "\\\\srv\\s",
        "//srv/s",
        std::string("a\0b", 3),
        "bad\xff",
    };
    for (const auto& path : ignored) {
        SCOPED_TRACE(path);
        const RoundView v =
            viewRound(scanOf({"keep"}), {}, {rec(path, 3, "R"), rec(path, 4, "R", true)}, platform::NameRules{});
        EXPECT_TRUE(v.Remote.empty());
    }
    // Scanned for real elsewhere in the tree, so taken as they are (where
    // names are bytes: see NamesTheFileSystemCannotHold for Windows).
    for (std::string path : {"src/build/x.o", ".gitignore", ".github/ci.yml", "x.txt.vornlet.dl.tmp", "a\\b"}) {
        SCOPED_TRACE(path);
        const RoundView v = viewRound(scanOf({"keep"}), {}, {rec(path, 3, "R")}, platform::NameRules{});
        EXPECT_EQ(v.Remote, std::vector<FileEntry>{rec(path, 3, "R")});
    }
}

TEST(ViewRound, Table) {
    struct Case {
        std::string name;
        Scan scan;
        std::vector<LocalEntry> stored;
        std::vector<FileEntry> remote;
        std::vector<LocalEntry> wantStored;
        std::vector<FileEntry> wantRemote;
        std::vector<LocalEntry> wantCarried;
        bool halts = false;
    };
    const std::vector<Case> cases = {
        {"everything in reach passes",
         scanOf({"a"}),
         {clean("a", 1, "S"), clean("gone", 2, "G")},
         {rec("a", 1, "S"), rec("new", 3, "N")},
         {clean("a", 1, "S"), clean("gone", 2, "G")},
         {rec("a", 1, "S"), rec("new", 3, "N")},
         {}},
        {"stale entries are dropped",
         scanOf({"a"}),
         {clean("build/x.o", 1, "X"), clean(".git/config", 1, "X"), clean("d/.vornlet.tmp.dl.1.2", 1, "X"),
          clean("a//b", 1, "X"), clean("/abs", 1, "X"), clean("a", 1, "S")},
         {},
         {clean("a", 1, "S")},
         {},
         {}},
        {"behind a link: carried, neither judged nor fetched",
         scanOf({"other"}, {"proj", "l.txt"}),
         {clean("proj/a", 1, "A"), clean("proj/sub/b", 2, "B"), clean("l.txt", 3, "L"), clean("proj2/c", 4, "C")},
         {rec("proj/a", 5, "A2"), rec("proj/new", 1, "N"), rec("l.txt", 6, "L", true), rec("proj2/c", 4, "C")},
         {clean("proj2/c", 4, "C")},
         {rec("proj2/c", 4, "C")},
         {clean("proj/a", 1, "A"), clean("proj/sub/b", 2, "B"), clean("l.txt", 3, "L")}},
        {"an emptied root halts", scanOf({}), {clean("a", 1, "S")}, {rec("a", 1, "S")}, {}, {}, {}, true},
        {"an empty root with only deletions known goes on",
         scanOf({}),
         {deletedEntry("a")},
         {rec("b", 1, "B")},
         {deletedEntry("a")},
         {rec("b", 1, "B")},
         {}},
        {"an empty root whose files are all behind a link goes on",
         scanOf({}, {"proj"}),
         {clean("proj/a", 1, "A")},
         {rec("proj/a", 1, "A")},
         {},
         {},
         {clean("proj/a", 1, "A")}},
        {"a fresh root with no index goes on", scanOf({}), {}, {rec("b", 1, "B")}, {}, {rec("b", 1, "B")}, {}},
        {"could not be read this time: carried, neither judged nor fetched",
         unreadable({"other"}, {"locked.txt", "closed"}),
         {clean("locked.txt", 1, "L"), clean("closed/in", 2, "I"), clean("other", 3, "O")},
         {rec("locked.txt", 5, "L2"), rec("closed/in", 2, "I", true), rec("closed/new", 1, "N"), rec("other", 3, "O")},
         {clean("other", 3, "O")},
         {rec("other", 3, "O")},
         {clean("locked.txt", 1, "L"), clean("closed/in", 2, "I")}},
        {"a root whose every file could not be read goes on",
         unreadable({}, {"locked.txt"}),
         {clean("locked.txt", 1, "L")},
         {rec("locked.txt", 1, "L")},
         {},
         {},
         {clean("locked.txt", 1, "L")}},
        {"a name the scan never takes is a stale entry",
         scanOf({"a"}),
         {clean("C:notes.txt", 1, "X"), clean("trail\\", 1, "X"), clean("a\\.\\b", 1, "X"), clean("a", 1, "S")},
         {},
         {clean("a", 1, "S")},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RoundView v = viewRound(c.scan, c.stored, c.remote);
        EXPECT_EQ(!v.Halt.empty(), c.halts) << v.Halt;
        EXPECT_EQ(v.Stored, c.wantStored);
        EXPECT_EQ(v.Remote, c.wantRemote);
        EXPECT_EQ(v.Carried, c.wantCarried);
    }
}

// Where names fold letter case and some are refused (Windows), a remote path
// the disk cannot hold under its own name is skipped with a reason; the same
// paths pass under exact rules. Deletion markers are dropped silently.
TEST(ViewRound, NamesTheFileSystemCannotHold) {
    constexpr platform::NameRules windows{true, true};
    constexpr platform::NameRules posix{};
    struct Case {
        std::string name;
        Scan scan;
        std::vector<LocalEntry> stored;
        std::vector<FileEntry> remote;
        std::vector<std::string> pass;  // under the Windows rules; the rest is skipped
        std::vector<SkippedPath> skipped;
    };
    Scan withDirs = scanOf({"keep"});
    withDirs.Dirs = {"docs", "docs/Sub"};
    Scan withBusy = scanOf({"keep"});
    withBusy.Busy = {"Locked"};
    Scan withLink = scanOf({"keep"}, {"Proj"});
    const std::string local = "与本地的 ";
    const std::string other = "与远端的 ";
    const std::string tail = " 只差字母大小写，在这里无法并存";
    const std::vector<Case> cases = {
        {"a folder the scan saw spelled otherwise",
         scanOf({"docs/b.txt"}),
         {},
         {rec("Docs/a.txt", 1, "A"), rec("docs/c.txt", 1, "C"), rec("DOCS/old", 2, "O", true)},
         {"docs/c.txt"},
         {{"Docs/a.txt", local + "docs" + tail}}},
        {"an empty folder the scan entered",
         withDirs,
         {},
         {rec("docs/sub/x", 1, "X"), rec("docs/Sub/y", 1, "Y")},
         {"docs/Sub/y"},
         {{"docs/sub/x", local + "docs/Sub" + tail}}},
        {"a file the index knows spelled otherwise",
         scanOf({"keep"}),
         {clean("ReadMe.md", 1, "R")},
         {rec("README.md", 2, "R2"), rec("ReadMe.md", 1, "R")},
         {"ReadMe.md"},
         {{"README.md", local + "ReadMe.md" + tail}}},
        {"remote paths that differ only in case, none of them here",
         scanOf({"keep"}),
         {},
         {rec("A.txt", 1, "A"), rec("a.txt", 2, "a"), rec("X/1", 1, "1"), rec("x/2", 1, "2"), rec("y", 1, "y"),
          rec("Y", 1, "Y", true)},
         // A deletion marker is no second name: "Y" is gone remotely.
         {"y", "Y"},
         {{"A.txt", other + "a.txt" + tail},
          {"a.txt", other + "A.txt" + tail},
          {"X/1", other + "x" + tail},
          {"x/2", other + "X" + tail}}},
        {"names the system refuses",
         scanOf({"keep"}),
         {clean("aux.c", 1, "X")},
         {rec("notes\\todo.txt", 1, "N"), rec("CON", 1, "C"), rec("d/lpt1.txt", 1, "L"), rec("x.", 1, "X"),
          rec("q?", 1, "Q"), rec("COM10", 1, "K"), rec("aux.c", 1, "X", true)},
         {"COM10"},
         {{"notes\\todo.txt", "名称含有 Windows 文件名不允许的字符（< > : \" | ? * \\）"},
          {"CON", "名称是 Windows 保留的设备名"},
          {"d/lpt1.txt", "名称是 Windows 保留的设备名"},
          {"x.", "名称以点或空格结尾，Windows 无法保存"},
          {"q?", "名称含有 Windows 文件名不允许的字符（< > : \" | ? * \\）"}}},
        {"behind what another program holds, or a link, in any case",
         withBusy,
         {clean("locked/a", 1, "A")},
         {rec("locked/a", 2, "A2"), rec("Locked/b", 1, "B")},
         {},
         {}},
        {"behind a link spelled otherwise", withLink, {}, {rec("proj/x", 1, "X")}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RoundView v = viewRound(c.scan, c.stored, c.remote, windows);
        std::vector<std::string> passed;
        for (const auto& r : v.Remote) {
            passed.push_back(r.Path);
        }
        EXPECT_EQ(passed, c.pass);
        EXPECT_EQ(v.Skipped, c.skipped);
        // Taking the lists over judges every record before any is moved:
        // the spellings seen refer to the records where they stand.
        std::vector<LocalEntry> stored = c.stored;
        std::vector<FileEntry> remote = c.remote;
        const RoundView taken = viewRound(c.scan, std::move(stored), std::move(remote), windows);
        EXPECT_EQ(taken.Remote, v.Remote);
        EXPECT_EQ(taken.Stored, v.Stored);
        EXPECT_EQ(taken.Skipped, c.skipped);
        EXPECT_EQ(stored, std::vector<LocalEntry>{});
        EXPECT_EQ(remote, std::vector<FileEntry>{});
        // Under exact rules every one of them is an ordinary path.
        const RoundView p = viewRound(c.scan, c.stored, c.remote, posix);
        EXPECT_TRUE(p.Skipped.empty());
    }
    // What the index holds under a name the system refuses is stale, not a
    // deletion; what lies behind something held is carried.
    const RoundView refused = viewRound(scanOf({"keep"}), {clean("aux.c", 1, "X"), clean("keep", 1, "S")}, {}, windows);
    EXPECT_EQ(refused.Stored, std::vector<LocalEntry>{clean("keep", 1, "S")});
    const RoundView held = viewRound(withBusy, {clean("Locked", 1, "L"), clean("keep", 1, "S")}, {}, windows);
    EXPECT_EQ(held.Carried, std::vector<LocalEntry>{clean("Locked", 1, "L")});
}

TEST(ViewRound, TheHaltSaysWhyAndHowToStartAfresh) {
    const RoundView v = viewRound(Scan{}, {clean("a", 1, "S"), clean("b", 2, "T")}, {});
    EXPECT_EQ(v.Halt,
              "同步已暂停：同步目录里一个文件也没有，索引却记着 2 个文件（磁盘没有挂载，或目录被别的程序清空了？）。"
              "为免把这些文件从远端和其他设备上删除，同步不做任何更改。若要从头开始，请删除 .vornlet/index.json，"
              "远端的文件随后会重新下载到这里");
}

}  // namespace
}  // namespace vornlet::sync
