#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"
#include "internal/sync/execute.h"
#include "internal/sync/execute_seam.h"
#include "internal/sync/index.h"
#include "internal/sync/plan.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"
#include "tests/syncengine/fake_transport.h"

namespace fs = std::filesystem;
using namespace vornlet;
using sync::FileEntry;
using sync::LocalEntry;
using sync::WriteReply;
using vornlet::testing::FakeGet;
using vornlet::testing::FakeTransport;
using vornlet::testing::readRegularFile;

namespace {

std::string sha(std::string_view s) { return platform::sha256Hex(s).value(); }

class StringSource final : public sync::ContentSource {
public:
    explicit StringSource(std::string data, bool failAtEnd = false) : data_(std::move(data)), failAtEnd_(failAtEnd) {}
    base::Result<std::size_t> read(std::span<char> buf) override {
        if (pos_ == data_.size()) {
            if (failAtEnd_) {
                return base::fail(base::ErrorKind::Io, "source broke");
            }
            return 0;
        }
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    bool failAtEnd_;
    std::size_t pos_ = 0;
};

// A fresh directory holding the sync root ("root") and a place outside it
// ("outside") that links in the tree may point at.
class Tree : public ::testing::Test {
public:
    void SetUp() override {
        base_ = vornlet::testing::hostPath(tmp_.emplace().str());
        fs::create_directories(base_ / "root");
        fs::create_directories(base_ / "outside");
        root = (base_ / "root").string();
        outside = (base_ / "outside").string();
        engine = sync::SyncClient{};
        notes.clear();
        unsupported.clear();
        engine.Root = root;
        engine.Device = "dev-1";
        engine.Log = [this](std::string_view m) { notes.emplace_back(m); };
    }
    void TearDown() override {
        for (const auto& p : immutable_) {
            setImmutable(p, false);
        }
        immutable_.clear();
        held.clear();
        tmp_.reset();
    }

    // Keeps `rel` open as another program would until the case ends.
    void hold(const std::string& rel, vornlet::testing::Share share) {
        held.push_back(std::make_unique<vornlet::testing::HeldOpen>((fs::path(root) / rel).string(), share));
        ASSERT_EQ(held.back()->failure(), "");
    }

    // Makes a file that not even root may remove or rename, where the file
    // system has the flag; elsewhere sets `unsupported` for the caller to skip.
    void immutable(const std::string& rel) {
        const fs::path p = fs::path(root) / rel;
        if (!setImmutable(p, true)) {
            unsupported = "cannot mark " + p.string() + " immutable here";
            return;
        }
        immutable_.push_back(p);
    }
    static bool setImmutable(const fs::path& p, bool on) { return vornlet::testing::setImmutable(p.string(), on); }

    // A symbolic link at `at` (under the root or outside it); where this
    // account cannot make one (Windows without the right, wine), sets
    // `unsupported` for the caller to skip.
    void link(const fs::path& target, const fs::path& at, bool directory) {
        std::error_code ec;
        if (directory) {
            fs::create_directory_symlink(target, at, ec);
        } else {
            fs::create_symlink(target, at, ec);
        }
        if (!ec && !fs::is_symlink(fs::symlink_status(at, ec))) {
            ec = std::make_error_code(std::errc::function_not_supported);
        }
        if (ec) {
            unsupported = "cannot make a symbolic link here: " + ec.message();
        }
    }

    // Paths are UTF-8, as sync paths are, on every host.
    void put(const std::string& rel, const std::string& data) const {
        const fs::path p = fs::path(root) / vornlet::testing::hostPath(rel);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    [[nodiscard]] std::optional<std::string> get(const std::string& rel) const {
        return readRegularFile(fs::path(root) / vornlet::testing::hostPath(rel));
    }

    // Every file name under the root, to spot leftover temporaries.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::u8string rel = fs::relative(e.path(), root).generic_u8string();
            out.emplace_back(rel.begin(), rel.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::map<std::string, LocalEntry> byPath(const std::vector<LocalEntry>& list) {
        std::map<std::string, LocalEntry> m;
        for (const auto& e : list) {
            EXPECT_TRUE(m.emplace(e.Path, e).second) << "duplicate " << e.Path;
        }
        return m;
    }

    static LocalEntry entry(std::string path, std::string state, std::int64_t baseRev, std::string baseSha,
                            std::string curSha) {
        LocalEntry e;
        e.Path = std::move(path);
        e.Size = 1;
        e.BaseRevision = baseRev;
        e.BaseSHA256 = std::move(baseSha);
        e.CurrentSHA256 = std::move(curSha);
        e.State = std::move(state);
        return e;
    }
    static FileEntry remote(std::string path, std::int64_t rev, std::string digest, bool deleted = false) {
        return FileEntry{std::move(path), 1, std::move(digest), rev, deleted};
    }

    // Made afresh by each SetUp and removed by TearDown: table cases call
    // both between rows.
    std::optional<vornlet::testing::TempDir> tmp_;
    fs::path base_;
    std::vector<fs::path> immutable_;
    std::string unsupported;
    std::vector<std::unique_ptr<vornlet::testing::HeldOpen>> held;
    std::string root;
    std::string outside;
    sync::SyncClient engine;
    std::vector<std::string> notes;
};

// ---------------------------------------------------------------- uploads

struct UploadCase {
    std::string name;
    std::string mode;
    bool hasBase;
    base::Result<WriteReply> reply;
    bool expectPut;
    // nullopt: no entry; else the revision and digest recorded.
    std::optional<std::pair<std::int64_t, std::string>> expectEntry;
    std::vector<std::string> expectNotes = {};
};

TEST_F(Tree, UploadOutcomesFollowTheFailureTable) {
    const std::string cur = sha("new"), old = sha("old");
    const std::vector<UploadCase> cases = {
        {.name = "accepted",
         .mode = "",
         .hasBase = true,
         .reply = WriteReply{7, ""},
         .expectPut = true,
         .expectEntry = {{7, cur}}},
        {.name = "accepted new file",
         .mode = "",
         .hasBase = false,
         .reply = WriteReply{7, ""},
         .expectPut = true,
         .expectEntry = {{7, cur}}},
        {.name = "other mode still uploads",
         .mode = "normal",
         .hasBase = true,
         .reply = WriteReply{8, ""},
         .expectPut = true,
         .expectEntry = {{8, cur}}},
        {.name = "rejected keeps base",
         .mode = "",
         .hasBase = true,
         .reply = WriteReply{0, "quota exceeded"},
         .expectPut = true,
         .expectEntry = {{3, old}},
         .expectNotes = {"上传 a.txt 被拒绝：quota exceeded"}},
        {.name = "rejected new file gets nothing",
         .mode = "",
         .hasBase = false,
         .reply = WriteReply{0, "too big"},
         .expectPut = true,
         .expectEntry = std::nullopt,
         .expectNotes = {"上传 a.txt 被拒绝：too big"}},
        {.name = "reject without reason is no acceptance",
         .mode = "",
         .hasBase = true,
         .reply = WriteReply{0, std::string(sync::kReasonUnspecified)},
         .expectPut = true,
         .expectEntry = {{3, old}},
         .expectNotes = {"上传 a.txt 被拒绝：rejected"}},
        // {"op":"error"}, or {"op":"ok"} without a revision: the service
        // confirmed nothing, so the upload is tried again next round.
        {.name = "reply without a revision keeps base",
         .mode = "",
         .hasBase = true,
         .reply = WriteReply{0, ""},
         .expectPut = true,
         .expectEntry = {{3, old}}},
        {.name = "reply without a revision new file",
         .mode = "",
         .hasBase = false,
         .reply = WriteReply{0, ""},
         .expectPut = true,
         .expectEntry = std::nullopt},
        {.name = "reply with a negative revision keeps base",
         .mode = "",
         .hasBase = true,
         .reply = WriteReply{-4, ""},
         .expectPut = true,
         .expectEntry = {{3, old}}},
        {.name = "transport error keeps base",
         .mode = "",
         .hasBase = true,
         .reply = base::fail(base::ErrorKind::Network, "connection reset"),
         .expectPut = true,
         .expectEntry = {{3, old}}},
        {.name = "transport error new file",
         .mode = "",
         .hasBase = false,
         .reply = base::fail(base::ErrorKind::Network, "connection reset"),
         .expectPut = true,
         .expectEntry = std::nullopt},
        {.name = "cleanup keeps base",
         .mode = "cleanup",
         .hasBase = true,
         .reply = WriteReply{7, ""},
         .expectPut = false,
         .expectEntry = {{3, old}}},
        {.name = "cleanup new file",
         .mode = "cleanup",
         .hasBase = false,
         .reply = WriteReply{7, ""},
         .expectPut = false,
         .expectEntry = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notes.clear();
        put("a.txt", "new");
        FakeTransport t;
        t.putReplies.emplace("a.txt", c.reply);
        const LocalEntry up =
            c.hasBase ? entry("a.txt", "modified", 3, old, cur) : entry("a.txt", "modified", 0, "", cur);
        sync::Plan plan;
        plan.Uploads = {up};
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, c.mode, plan, {up}));

        EXPECT_EQ(t.calls.size(), c.expectPut ? 1U : 0U);
        if (c.expectPut) {
            EXPECT_EQ(t.putContent["a.txt"], "new");
            EXPECT_EQ(t.putEntries["a.txt"], up);
        }
        if (c.expectEntry) {
            ASSERT_EQ(got.count("a.txt"), 1U);
            EXPECT_EQ(got["a.txt"], sync::clean("a.txt", c.expectEntry->first, c.expectEntry->second));
            EXPECT_EQ(got["a.txt"].Size, 0);
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(notes, c.expectNotes);
        EXPECT_EQ(get("a.txt"), "new");
    }
}

TEST_F(Tree, UploadOfFileThatCannotBeOpenedIsNotSent) {
    // Gone since the scan, and replaced by a link to a file outside the root:
    // neither is read.
    std::ofstream(fs::path(outside) / "secret") << "secret";
    link(fs::path(outside) / "secret", fs::path(root) / "linked.txt", false);
    if (!unsupported.empty()) {
        GTEST_SKIP() << unsupported;
    }
    const LocalEntry gone = entry("gone.txt", "modified", 3, sha("old"), sha("new"));
    const LocalEntry linked = entry("linked.txt", "modified", 0, "", sha("secret"));
    sync::Plan plan;
    plan.Uploads = {gone, linked};
    FakeTransport t;
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {gone, linked}));
    EXPECT_TRUE(t.calls.empty());
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got["gone.txt"], sync::clean("gone.txt", 3, sha("old")));
}

// An upload the service refuses as a conflict: the remote version is saved
// beside ours under a conflict name, and the index takes its revision, so
// that ours is uploaded over it next round. Without a whole, matching copy
// nothing is recorded and the next round meets the conflict again.
TEST_F(Tree, UploadRejectedAsConflict) {
    struct Row {
        std::string what;
        std::string path;
        // What the service answers to the get of its version.
        std::optional<FakeGet> remoteGet;
        bool copied;
    };
    const std::vector<Row> rows = {
        {.what = "the remote version is saved as a copy beside ours",
         .path = "docs/a.txt",
         .remoteGet = FakeGet{remote("docs/a.txt", 9, sha("theirs")), "theirs"},
         .copied = true},
        {.what = "the service's content does not match the digest it announced",
         .path = "a.txt",
         .remoteGet = FakeGet{remote("a.txt", 9, sha("theirs")), "tampered"},
         .copied = false},
        {.what = "the service refuses the get", .path = "a.txt", .remoteGet = std::nullopt, .copied = false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        put(row.path, "mine");
        const std::vector<std::string> before = names();
        const LocalEntry up = entry(row.path, "modified", 2, sha("base"), sha("mine"));
        sync::Plan plan;
        plan.Uploads = {up};
        FakeTransport t;
        t.putReplies.emplace(row.path, WriteReply{0, "conflict"});
        if (row.remoteGet) {
            t.gets[row.path] = *row.remoteGet;
        }

        const auto start = std::chrono::system_clock::now();
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {up}));
        const auto end = std::chrono::system_clock::now();

        EXPECT_EQ(t.calls, (std::vector<std::string>{"put " + row.path, "get " + row.path}));
        EXPECT_EQ(get(row.path), "mine");
        if (!row.copied) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
            EXPECT_EQ(names(), before);
            continue;
        }
        std::string copy;
        for (const auto& n : names()) {
            if (n.starts_with(row.path + ".conflict-remote-")) {
                copy = n;
            }
        }
        ASSERT_FALSE(copy.empty()) << "no conflict copy";
        EXPECT_TRUE(copy == sync::ConflictName(row.path, "remote", start) ||
                    copy == sync::ConflictName(row.path, "remote", end))
            << copy;
        EXPECT_EQ(get(copy), "theirs");
        EXPECT_EQ(notes,
                  (std::vector<std::string>{"冲突：" + row.path + " 的远端版本已另存为 " + copy + "，请手动合并"}));
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[row.path], sync::clean(row.path, 9, sha("theirs")));
        std::vector<std::string> after = before;
        after.push_back(copy);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(names(), after);
    }
}

// -------------------------------------------------------------- downloads

TEST_F(Tree, DownloadCreatesParentsAndRecordsTheReceivedVersion) {
    sync::Plan plan;
    plan.Downloads = {remote("a/b/c.txt", 4, "ignored")};
    FakeTransport t;
    t.gets["a/b/c.txt"] = FakeGet{remote("a/b/c.txt", 5, sha("hello world")), "hello world"};
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {}));
    EXPECT_EQ(get("a/b/c.txt"), "hello world");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "a/b", "a/b/c.txt"}));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got["a/b/c.txt"], sync::clean("a/b/c.txt", 5, sha("hello world")));
    EXPECT_TRUE(notes.empty());
}

TEST_F(Tree, DownloadOfEmptyFileAndWithoutDigest) {
    put("old.txt", "stale");
    sync::Plan plan;
    plan.Downloads = {remote("empty.txt", 1, ""), remote("old.txt", 6, "")};
    const LocalEntry old = entry("old.txt", "clean", 2, sha("stale"), sha("stale"));
    FakeTransport t;
    t.gets["empty.txt"] = FakeGet{remote("empty.txt", 1, sha("")), ""};
    // No digest announced on either side: nothing to check the content
    // against, and the index takes the digest of what arrived.
    t.gets["old.txt"] = FakeGet{remote("old.txt", 6, ""), "fresh"};
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {old}));
    EXPECT_EQ(get("empty.txt"), "");
    EXPECT_EQ(get("old.txt"), "fresh");
    EXPECT_EQ(got["empty.txt"], sync::clean("empty.txt", 1, sha("")));
    EXPECT_EQ(got["old.txt"], sync::clean("old.txt", 6, sha("fresh")));
}

// A reply that names no digest is held to the digest the manifest listed,
// and the index records the digest of the bytes that arrived: an empty one
// would make the next scan take the file for a local edit and send it back.
TEST_F(Tree, ADownloadIsCheckedAgainstWhatWasAskedFor) {
    struct Case {
        std::string name;
        std::string listed;                // the manifest record's digest
        std::string replied;               // the get reply's digest
        std::string content;               // what arrives
        std::optional<std::string> lands;  // the digest recorded; nullopt: nothing lands
    };
    const std::vector<Case> cases = {
        {"no digest in the reply, content as listed", sha("v2"), "", "v2", sha("v2")},
        {"no digest in the reply, content not as listed", sha("v2"), "", "v2 but corrupted", std::nullopt},
        {"no digest anywhere", "", "", "v2", sha("v2")},
        // The file changed between the manifest and the get: the reply
        // describes what it sends.
        {"the reply's digest over the listed one", sha("v2"), sha("v3"), "v3", sha("v3")},
        {"content that matches neither", sha("v2"), sha("v3"), "v2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        put("f.txt", "v1");
        const LocalEntry seen = entry("f.txt", "clean", 2, sha("v1"), sha("v1"));
        sync::Plan plan;
        plan.Downloads = {remote("f.txt", 5, c.listed)};
        FakeTransport t;
        t.gets["f.txt"] = FakeGet{remote("f.txt", 5, c.replied), c.content};
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {seen}));
        ASSERT_EQ(got.size(), 1U);
        if (c.lands) {
            EXPECT_EQ(got["f.txt"], sync::clean("f.txt", 5, *c.lands));
            EXPECT_EQ(get("f.txt"), c.content);
        } else {
            EXPECT_EQ(got["f.txt"], sync::clean("f.txt", 2, sha("v1")));
            EXPECT_EQ(get("f.txt"), "v1");
        }
        EXPECT_EQ(names(), (std::vector<std::string>{"f.txt"}));
    }
}

struct DownloadSkipCase {
    std::string name;
    std::function<void(Tree&)> prepare;  // lays out the tree as it is when the download runs
    bool scannedAsClean;                 // the scan saw x/f.txt with content "v1"
    std::optional<FakeGet> reply;        // nullopt: the get is refused
    std::function<void(Tree&)> verify;   // the tree afterwards
};

TEST_F(Tree, DownloadThatMustNotLandChangesNothing) {
    const std::string path = "x/f.txt";
    auto good = FakeGet{remote(path, 5, sha("v2")), "v2"};
    auto untouched = [](const char* content) { return [content](Tree& tr) { EXPECT_EQ(tr.get("x/f.txt"), content); }; };
    const std::vector<DownloadSkipCase> cases = {
        {"get refused", [](Tree& tr) { tr.put("x/f.txt", "v1"); }, true, std::nullopt, untouched("v1")},
        {"get fails", [](Tree& tr) { tr.put("x/f.txt", "v1"); }, true,
         FakeGet{base::fail(base::ErrorKind::Network, "reset"), ""}, untouched("v1")},
        {"content does not match its digest", [](Tree& tr) { tr.put("x/f.txt", "v1"); }, true,
         FakeGet{remote(path, 5, sha("v2")), "v2 but corrupted"}, untouched("v1")},
        {"edited since the scan", [](Tree& tr) { tr.put("x/f.txt", "v1 edited"); }, true, good, untouched("v1 edited")},
        {"removed since the scan", [](Tree& tr) { fs::create_directories(fs::path(tr.root) / "x"); }, true, good,
         [](Tree& tr) { EXPECT_FALSE(fs::exists(fs::path(tr.root) / "x/f.txt")); }},
        {"created since the scan", [](Tree& tr) { tr.put("x/f.txt", "mine"); }, false, good, untouched("mine")},
        {"a link stands at the target",
         [](Tree& tr) {
             std::ofstream(fs::path(tr.outside) / "f.txt") << "outside";
             fs::create_directories(fs::path(tr.root) / "x");
             tr.link(fs::path(tr.outside) / "f.txt", fs::path(tr.root) / "x/f.txt", false);
         },
         false, good,
         [](Tree& tr) {
             EXPECT_TRUE(fs::is_symlink(fs::path(tr.root) / "x/f.txt"));
             EXPECT_EQ(readRegularFile(fs::path(tr.outside) / "f.txt"), "outside");
         }},
        {"the parent is a link out of the root", [](Tree& tr) { tr.link(tr.outside, fs::path(tr.root) / "x", true); },
         false, good, [](Tree& tr) { EXPECT_TRUE(fs::is_empty(tr.outside)); }},
        {"the parent is a file", [](Tree& tr) { tr.put("x", "plain"); }, false, good,
         [](Tree& tr) { EXPECT_EQ(tr.get("x"), "plain"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        if (!unsupported.empty()) {
            std::cout << "skipped: " << unsupported << "\n";
            continue;
        }
        const auto before = names();
        std::vector<LocalEntry> local;
        if (c.scannedAsClean) {
            local.push_back(entry(path, "clean", 2, sha("v1"), sha("v1")));
        }
        sync::Plan plan;
        plan.Downloads = {remote(path, 5, sha("v2"))};
        FakeTransport t;
        if (c.reply) {
            t.gets.emplace(path, *c.reply);
        }
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, local));
        if (c.scannedAsClean) {
            ASSERT_EQ(got.size(), 1U);
            EXPECT_EQ(got[path], sync::clean(path, 2, sha("v1")));
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(names(), before) << "leftover or missing files";
        c.verify(*this);
    }
}

TEST_F(Tree, APathOutsideTheRootOrExcludedIsNeverRequestedNorRemoved) {
    put("keep.txt", "k");
    std::ofstream(fs::path(outside) / "victim") << "v";
    ASSERT_TRUE(sync::LocalIndex{root}.Save({sync::clean("keep.txt", 1, sha("k"))}));
    FakeTransport t;
    t.manifest = {remote("keep.txt", 1, sha("k")),
                  remote("../escape.txt", 1, sha("x")),
                  remote("/etc/x", 1, sha("x")),
                  remote("C:/x", 1, sha("x")),
                  remote("a/../../x", 1, sha("x")),
                  remote(".git/hooks/pre-commit", 1, sha("x")),
                  remote("../outside/victim", 2, sha("v"), true)};
    for (const auto& r : t.manifest) {
        t.gets[r.Path] = FakeGet{remote(r.Path, 1, sha("x")), "x"};
    }
    auto got = engine.Round({}, t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest"}));
    EXPECT_EQ(byPath(got->Index), byPath({sync::clean("keep.txt", 1, sha("k"))}));
    EXPECT_EQ(names(), (std::vector<std::string>{".vornlet", ".vornlet/index.json", "keep.txt"}));
    EXPECT_EQ(readRegularFile(fs::path(outside) / "victim"), "v");
}

// ---------------------------------------------------------------- deletes

TEST_F(Tree, RemoteDeleteIsRetriedUnlessTheServiceAnswered) {
    // An acceptance, or a refusal with a reason, drops the entry (a refused
    // delete brings the file back next round, and says so). An unknown
    // outcome keeps the base, so the next round deletes again instead of
    // downloading the file.
    const std::vector<std::tuple<std::string, base::Result<WriteReply>, bool, std::vector<std::string>>> outcomes = {
        {"accepted", WriteReply{12, ""}, false, {}},
        {"rejected",
         WriteReply{0, "conflict"},
         false,
         {"删除远端的 d.txt 被拒绝：conflict；它会重新下载到这里，如仍要删除，请之后再删一次"}},
        {"failed", base::fail(base::ErrorKind::Network, "reset"), true, {}},
        {"answered without a revision", WriteReply{0, ""}, true, {}},
    };
    for (const auto& [name, reply, kept, told] : outcomes) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        const LocalEntry del = entry("d.txt", "deleted", 4, sha("d"), "");
        sync::Plan plan;
        plan.RemoteDeletes = {del};
        FakeTransport t;
        t.deleteReplies.emplace("d.txt", reply);
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {del}));
        EXPECT_EQ(t.calls, (std::vector<std::string>{"delete d.txt"}));
        EXPECT_EQ(t.deleteEntries["d.txt"], del);
        if (kept) {
            ASSERT_EQ(got.size(), 1U);
            EXPECT_EQ(got["d.txt"], sync::clean("d.txt", 4, sha("d")));
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(notes, told);
    }
}

struct LocalDeleteCase {
    std::string name;
    std::function<void(Tree&)> prepare;
    bool expectEntryKept;
    std::function<void(Tree&)> verify;
};

TEST_F(Tree, LocalDeleteRemovesOnlyWhatTheScanSaw) {
    const std::vector<LocalDeleteCase> cases = {
        // The folder it leaves empty goes too, so that a file of its name
        // can come.
        {"unchanged file is removed", [](Tree& tr) { tr.put("d/f.txt", "v1"); }, false,
         [](Tree& tr) { EXPECT_EQ(tr.names(), std::vector<std::string>{}); }},
        {"a folder that holds anything else stays",
         [](Tree& tr) {
             tr.put("d/f.txt", "v1");
             tr.put("d/.vornlet.tmp.notes", "never synced, still the user's");
         },
         false,
         [](Tree& tr) {
             EXPECT_EQ(tr.names(), (std::vector<std::string>{"d", "d/.vornlet.tmp.notes"}));
         }},
        {"a folder that holds an empty folder stays",
         [](Tree& tr) {
             tr.put("d/f.txt", "v1");
             fs::create_directories(fs::path(tr.root) / "d/empty");
         },
         false,
         [](Tree& tr) {
             EXPECT_EQ(tr.names(), (std::vector<std::string>{"d", "d/empty"}));
         }},
        {"already gone", [](Tree&) {}, false, [](Tree&) {}},
        {"edited since the scan", [](Tree& tr) { tr.put("d/f.txt", "v1 edited"); }, true,
         [](Tree& tr) { EXPECT_EQ(tr.get("d/f.txt"), "v1 edited"); }},
        {"replaced by a directory", [](Tree& tr) { fs::create_directories(fs::path(tr.root) / "d/f.txt"); }, true,
         [](Tree& tr) { EXPECT_TRUE(fs::is_directory(fs::path(tr.root) / "d/f.txt")); }},
        {"parent replaced by a link out of the root",
         [](Tree& tr) {
             std::ofstream(fs::path(tr.outside) / "f.txt") << "v1";
             tr.link(tr.outside, fs::path(tr.root) / "d", true);
         },
         true, [](Tree& tr) { EXPECT_EQ(readRegularFile(fs::path(tr.outside) / "f.txt"), "v1"); }},
        // Held open elsewhere, or not permitted: the deletion is tried again
        // next round rather than undone by an upload.
        {"cannot be removed",
         [](Tree& tr) {
             tr.put("d/f.txt", "v1");
             tr.immutable("d/f.txt");
         },
         true, [](Tree& tr) { EXPECT_EQ(tr.get("d/f.txt"), "v1"); }},
        // Windows refuses to remove a file that another program holds open
        // without sharing its deletion; POSIX has no such thing.
        {"held open by a program that does not share its deletion",
         [](Tree& tr) {
             tr.put("d/f.txt", "v1");
             tr.hold("d/f.txt", vornlet::testing::Share::Read);
         },
         vornlet::testing::onWindowsHost(),
         [](Tree& tr) { EXPECT_EQ(tr.get("d/f.txt") == "v1", vornlet::testing::onWindowsHost()); }},
        {"read-only, or held open by a program that shares its deletion, is removed",
         [](Tree& tr) {
             tr.put("d/f.txt", "v1");
             fs::permissions(fs::path(tr.root) / "d/f.txt", fs::perms::owner_read | fs::perms::group_read);
             tr.hold("d/f.txt", vornlet::testing::Share::ReadAndDelete);
         },
         false,
         [](Tree& tr) {
             tr.held.clear();
             // Where the system removes a file that is still open only once
             // it is closed (wine, older Windows), its folder is not empty
             // yet and stays.
             const auto left = tr.names();
             if (vornlet::testing::onWindowsHost()) {
                 EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"d"}) << ::testing::PrintToString(left);
             } else {
                 EXPECT_EQ(left, std::vector<std::string>{});
             }
         }},
        {"file replaced by a link with the same content",
         [](Tree& tr) {
             std::ofstream(fs::path(tr.outside) / "f.txt") << "v1";
             fs::create_directories(fs::path(tr.root) / "d");
             tr.link(fs::path(tr.outside) / "f.txt", fs::path(tr.root) / "d/f.txt", false);
         },
         true, [](Tree& tr) { EXPECT_TRUE(fs::is_symlink(fs::path(tr.root) / "d/f.txt")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        unsupported.clear();
        c.prepare(*this);
        if (!unsupported.empty()) {
            std::cout << "skipped: " << unsupported << "\n";
            continue;
        }
        const LocalEntry seen = entry("d/f.txt", "clean", 2, sha("v1"), sha("v1"));
        sync::Plan plan;
        plan.LocalDeletes = {remote("d/f.txt", 3, sha("v1"), true)};
        FakeTransport t;
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {seen}));
        EXPECT_TRUE(t.calls.empty());
        if (c.expectEntryKept) {
            ASSERT_EQ(got.size(), 1U);
            EXPECT_EQ(got["d/f.txt"], sync::clean("d/f.txt", 2, sha("v1")));
        } else {
            EXPECT_TRUE(got.empty());
        }
        c.verify(*this);
    }
}

// -------------------------------------------------------------- conflicts

TEST_F(Tree, PlannedConflicts) {
    put("c.txt", "mine");
    sync::Plan plan;
    plan.Conflicts = {sync::Conflict{"c.txt", sha("mine"), sha("theirs")}, sync::Conflict{"refused.txt", "", sha("x")}};
    FakeTransport t;
    t.gets["c.txt"] = FakeGet{remote("c.txt", 11, sha("theirs")), "theirs"};
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {}));
    EXPECT_EQ(t.calls, (std::vector<std::string>{"get c.txt", "get refused.txt"}));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got["c.txt"], sync::clean("c.txt", 11, sha("theirs")));
    EXPECT_EQ(get("c.txt"), "mine");
    ASSERT_EQ(notes.size(), 1U);
    const auto all = names();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_TRUE(all[1].starts_with("c.txt.conflict-remote-")) << all[1];
    EXPECT_EQ(get(all[1]), "theirs");
    EXPECT_EQ(notes[0], "冲突：c.txt 的远端版本已另存为 " + all[1] + "，请手动合并");
}

// The stamp has one-second steps, and a file of the copy's name can stand
// already (a clock set back, a machine restored from an image, a copy made
// elsewhere and synced here): replacing it would lose that earlier copy on
// every side once the next round uploads the new one over it.
TEST_F(Tree, AConflictCopyNeverReplacesWhatStandsAtItsName) {
    using namespace std::chrono;
    // The copy is named within this many seconds of the case's start.
    constexpr int kWindow = 5;
    struct Case {
        std::string name;
        unsigned taken;  // names of each second that stand already: the plain one, "-02", ...
        bool folders;    // they are folders rather than files
    };
    const std::vector<Case> cases = {
        {"the name is free", 0, false},
        {"an earlier copy of the same second", 1, false},
        {"two earlier copies", 2, false},
        {"a folder of that name", 1, true},
        {"every name taken", sync::kConflictAttempts, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        put("c.txt", "mine");
        const auto start = floor<seconds>(system_clock::now());
        std::set<std::string> earlier;
        for (int second = 0; second < kWindow; ++second) {
            for (unsigned attempt = 0; attempt < c.taken; ++attempt) {
                const std::string name = sync::ConflictName("c.txt", "remote", start + seconds(second), attempt);
                if (c.folders) {
                    fs::create_directories(fs::path(root) / name);
                } else {
                    put(name, "earlier " + name);
                }
                earlier.insert(name);
            }
        }
        const LocalEntry mine = entry("c.txt", "modified", 1, sha("base"), sha("mine"));
        sync::Plan plan;
        plan.Conflicts = {sync::Conflict{"c.txt", sha("mine"), sha("theirs")}};
        FakeTransport t;
        t.gets["c.txt"] = FakeGet{remote("c.txt", 11, sha("theirs")), "theirs"};
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {mine}));

        for (const auto& name : earlier) {
            if (c.folders) {
                EXPECT_TRUE(fs::is_directory(fs::path(root) / name) && fs::is_empty(fs::path(root) / name)) << name;
            } else {
                EXPECT_EQ(get(name), "earlier " + name);
            }
        }
        std::vector<std::string> made;
        for (const auto& n : names()) {
            if (n != "c.txt" && !earlier.contains(n)) {
                made.push_back(n);
            }
        }
        EXPECT_EQ(get("c.txt"), "mine");
        if (c.taken == sync::kConflictAttempts) {
            EXPECT_EQ(made, std::vector<std::string>{}) << "a copy replaced something, or a temporary is left";
            EXPECT_TRUE(notes.empty());
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(made.size(), 1U) << ::testing::PrintToString(made);
        bool named = false;
        for (int second = 0; second < kWindow; ++second) {
            named = named || made[0] == sync::ConflictName("c.txt", "remote", start + seconds(second), c.taken);
        }
        EXPECT_TRUE(named) << made[0];
        EXPECT_EQ(get(made[0]), "theirs");
        EXPECT_EQ(notes, (std::vector<std::string>{"冲突：c.txt 的远端版本已另存为 " + made[0] + "，请手动合并"}));
        EXPECT_EQ(got["c.txt"], sync::clean("c.txt", 11, sha("theirs")));
    }
}

// A name near the file system's limit: its copy's name is cut to fit rather
// than failing, which left the path without an entry so that the user's edit
// was never uploaded.
TEST_F(Tree, AConflictOnALongNameSavesACopyUnderAShortenedName) {
    std::string name;  // 240 bytes of two-byte characters, then ".txt"
    for (int i = 0; i < 120; ++i) {
        name += "\xc3\xa9";
    }
    name += ".txt";
    const std::string path = "docs/" + name;
    put(path, "mine");
    const LocalEntry up = entry(path, "modified", 2, sha("base"), sha("mine"));
    sync::Plan plan;
    plan.Uploads = {up};
    FakeTransport t;
    t.putReplies.emplace(path, WriteReply{0, "conflict"});
    t.gets[path] = FakeGet{remote(path, 9, sha("theirs")), "theirs"};
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {up}));

    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[path], sync::clean(path, 9, sha("theirs")));
    const auto all = names();
    ASSERT_EQ(all.size(), 3U) << ::testing::PrintToString(all);
    const std::string& copy = all[0] == path ? all[2] : all[1];
    const std::string copyName = copy.substr(std::string("docs/").size());
    EXPECT_LE(copyName.size(), sync::kNameMax);
    // Cut before the character that would not fit whole.
    EXPECT_TRUE(copyName.starts_with(name.substr(0, 218) + ".conflict-remote-")) << copyName;
    EXPECT_EQ(get(copy), "theirs");
    EXPECT_EQ(get(path), "mine");
    EXPECT_EQ(notes, (std::vector<std::string>{"冲突：" + path + " 的远端版本已另存为 " + copy + "，请手动合并"}));
}

// Two machines that make the same content at the same moment (the same
// pull, generated output) agree: no copy, no message, the remote revision
// recorded.
TEST_F(Tree, IdenticalContentIsNeverAConflict) {
    struct Case {
        std::string name;
        bool upload;                       // refused as a conflict; else planned as one
        std::optional<std::string> local;  // nullopt: deleted locally
        std::string theirs;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"an upload refused over the same content", true, "same", "same", false},
        // The manifest named another digest; the content fetched is ours.
        {"a planned conflict whose content is ours", false, "same", "same", false},
        {"an upload refused over other content", true, "mine", "theirs", true},
        {"a planned conflict over other content", false, "mine", "theirs", true},
        {"a conflict with a local deletion", false, std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const LocalEntry l = c.local ? entry("a.txt", "modified", 2, sha("base"), sha(*c.local))
                                     : entry("a.txt", "deleted", 2, sha("base"), "");
        if (c.local) {
            put("a.txt", *c.local);
        }
        sync::Plan plan;
        FakeTransport t;
        if (c.upload) {
            plan.Uploads = {l};
            t.putReplies.emplace("a.txt", WriteReply{0, "conflict"});
        } else {
            plan.Conflicts = {sync::Conflict{"a.txt", l.CurrentSHA256, sha("listed")}};
        }
        t.gets["a.txt"] = FakeGet{remote("a.txt", 9, sha(c.theirs)), c.theirs};
        auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {l}));

        EXPECT_EQ(t.calls, c.upload ? (std::vector<std::string>{"put a.txt", "get a.txt"})
                                    : (std::vector<std::string>{"get a.txt"}));
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got["a.txt"], sync::clean("a.txt", 9, sha(c.theirs)));
        EXPECT_EQ(get("a.txt"), c.local);
        const auto all = names();
        if (c.copied) {
            ASSERT_EQ(notes.size(), 1U);
            const std::string copy = all.back();
            EXPECT_TRUE(copy.starts_with("a.txt.conflict-remote-")) << copy;
            EXPECT_EQ(get(copy), c.theirs);
        } else {
            EXPECT_EQ(notes, std::vector<std::string>{});
            EXPECT_EQ(all, (std::vector<std::string>{"a.txt"})) << "a copy or a temporary is left";
        }
    }
}

// ------------------------------------------------------------ whole round

TEST_F(Tree, StepsRunInFixedOrder) {
    put("up.txt", "u");
    put("gone-remote.txt", "g");
    put("c.txt", "mine");
    const LocalEntry up = entry("up.txt", "modified", 0, "", sha("u"));
    const LocalEntry del = entry("del.txt", "deleted", 3, sha("d"), "");
    const LocalEntry gone = entry("gone-remote.txt", "clean", 4, sha("g"), sha("g"));
    const LocalEntry conflicted = entry("c.txt", "modified", 1, sha("b"), sha("mine"));
    sync::Plan plan;
    plan.Conflicts = {sync::Conflict{"c.txt", sha("mine"), sha("r")}};
    plan.LocalDeletes = {remote("gone-remote.txt", 5, sha("g"), true)};
    plan.RemoteDeletes = {del};
    plan.Downloads = {remote("down.txt", 2, sha("dn"))};
    plan.Uploads = {up};
    FakeTransport t;
    t.gets["down.txt"] = FakeGet{remote("down.txt", 2, sha("dn")), "dn"};
    t.gets["c.txt"] = FakeGet{remote("c.txt", 6, sha("r")), "r"};
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {up, del, gone, conflicted}));
    EXPECT_EQ(t.calls, (std::vector<std::string>{"put up.txt", "get down.txt", "delete del.txt", "get c.txt"}));
    EXPECT_FALSE(fs::exists(fs::path(root) / "gone-remote.txt"));
    std::vector<std::string> paths;
    for (const auto& [p, e] : got) {
        paths.push_back(p);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"c.txt", "down.txt", "up.txt"}));
}

TEST_F(Tree, SyncOnceRunsARoundOverTheTree) {
    put("a.txt", "local");
    FakeTransport t;
    t.mode = "normal";
    t.manifest = {remote("b.txt", 3, sha("remote"))};
    t.gets["b.txt"] = FakeGet{remote("b.txt", 3, sha("remote")), "remote"};
    t.putReplies.emplace("a.txt", WriteReply{1, ""});
    auto got = sync::ExecuteSeam::SyncOnce(engine, {}, t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest", "put a.txt", "get b.txt"}));
    auto m = byPath(*got);
    EXPECT_EQ(m["a.txt"], sync::clean("a.txt", 1, sha("local")));
    EXPECT_EQ(m["b.txt"], sync::clean("b.txt", 3, sha("remote")));
    EXPECT_EQ(get("b.txt"), "remote");

    // Stored, the next round has nothing to do.
    ASSERT_TRUE(sync::LocalIndex{root}.Save(*got));
    FakeTransport again;
    again.manifest = {remote("a.txt", 1, sha("local")), remote("b.txt", 3, sha("remote"))};
    auto second = sync::ExecuteSeam::SyncOnce(engine, {}, again);
    ASSERT_TRUE(second);
    EXPECT_EQ(again.calls, (std::vector<std::string>{"hello dev-1", "manifest"}));
    EXPECT_EQ(byPath(*second), m);
}

TEST_F(Tree, TheNewIndexListsPathsAsTheNextScanMeetsThem) {
    // The scan takes each folder's names in byte order and a folder's
    // contents where its name falls: "a/y" before "a.txt", although '.'
    // sorts before '/'. Kept in that order, the stored index is walked in
    // step with the next scan. Paths the round fetched come last.
    for (const char* p : {"c", "b/x", "a.txt", "a/y", "a/b/z"}) {
        put(p, p);
    }
    FakeTransport t;
    t.manifest = {remote("0-new", 1, sha("n"))};
    t.gets["0-new"] = FakeGet{remote("0-new", 1, sha("n")), "n"};
    std::int64_t rev = 10;
    for (const char* p : {"c", "b/x", "a.txt", "a/y", "a/b/z"}) {
        t.putReplies.emplace(p, WriteReply{++rev, ""});
    }
    auto got = sync::ExecuteSeam::SyncOnce(engine, {}, t);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> order;
    for (const LocalEntry& e : *got) {
        order.push_back(e.Path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a/b/z", "a/y", "a.txt", "b/x", "c", "0-new"}));
}

// Once the session ends, downloads already fetched are not put in place (a
// batch's flush can wait long on a busy disk while the user waits for the
// exit): their temporaries go, and the paths keep what they had, so the
// next round fetches them again.
TEST_F(Tree, DownloadsFetchedWhenTheSessionEndsAreNotPutInPlace) {
    put("b.txt", "old");
    FakeTransport t;
    t.mode = "normal";
    t.manifest = {remote("a.txt", 3, sha("new a")), remote("b.txt", 4, sha("new b"))};
    t.gets["a.txt"] = FakeGet{remote("a.txt", 3, sha("new a")), "new a"};
    t.gets["b.txt"] = FakeGet{remote("b.txt", 4, sha("new b")), "new b"};
    std::stop_source session;
    t.afterGet = [&session](std::string_view path) {
        if (path == "b.txt") {
            session.request_stop();
        }
    };
    const std::vector<LocalEntry> stored = {sync::clean("b.txt", 2, sha("old"))};
    ASSERT_TRUE(sync::LocalIndex{root}.Save(stored));

    auto got = sync::ExecuteSeam::SyncOnce(engine, session.get_token(), t);
    ASSERT_TRUE(got) << got.error().message();
    // Nothing is fetched after the end either.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest", "get b.txt"}));
    EXPECT_EQ(get("a.txt"), std::nullopt);
    EXPECT_EQ(get("b.txt"), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{".vornlet", ".vornlet/index.json", "b.txt"}));
    const auto m = byPath(*got);
    EXPECT_FALSE(m.contains("a.txt"));
    EXPECT_EQ(m.at("b.txt"), sync::clean("b.txt", 2, sha("old")));
}

// Once the session ends nothing more is asked for, uploads and remote
// deletions alike: the paths not asked for keep their stored state, as
// after a failed request, and are tried again next time.
TEST_F(Tree, NothingMoreIsAskedForOnceTheSessionEnds) {
    put("a.txt", "new a");
    put("b.txt", "new b");
    FakeTransport t;
    t.mode = "normal";
    t.manifest = {remote("a.txt", 2, sha("old a")), remote("b.txt", 2, sha("old b")), remote("r.txt", 2, sha("r"))};
    std::stop_source session;
    t.afterPut = [&session](std::string_view path) {
        if (path == "a.txt") {
            session.request_stop();
        }
    };
    const std::vector<LocalEntry> stored = {sync::clean("a.txt", 2, sha("old a")),
                                            sync::clean("b.txt", 2, sha("old b")), sync::clean("r.txt", 2, sha("r"))};
    ASSERT_TRUE(sync::LocalIndex{root}.Save(stored));

    auto got = sync::ExecuteSeam::SyncOnce(engine, session.get_token(), t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest", "put a.txt"}));
    const auto m = byPath(*got);
    EXPECT_EQ(m.at("a.txt"), sync::clean("a.txt", 100, sha("new a")));
    EXPECT_EQ(m.at("b.txt"), sync::clean("b.txt", 2, sha("old b")));
    EXPECT_EQ(m.at("r.txt"), sync::clean("r.txt", 2, sha("r")));
    EXPECT_TRUE(notes.empty());
}

TEST_F(Tree, SyncOnceStopsBeforeAnyTransferOnEarlyFailure) {
    put("a.txt", "local");
    {
        FakeTransport t;
        t.helloError = base::Error(base::ErrorKind::Network, "broken pipe");
        auto got = sync::ExecuteSeam::SyncOnce(engine, {}, t);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "broken pipe");
        EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1"}));
    }
    {
        FakeTransport t;
        t.manifestError = base::Error(base::ErrorKind::Decode, "bad manifest");
        auto got = sync::ExecuteSeam::SyncOnce(engine, {}, t);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "bad manifest");
        EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest"}));
    }
    {
        fs::create_directories(fs::path(root) / ".vornlet");
        std::ofstream(fs::path(root) / ".vornlet/index.json") << "";  // cut short
        FakeTransport t;
        auto got = sync::ExecuteSeam::SyncOnce(engine, {}, t);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(base::ErrorKind::Decode)) << got.error().message();
        EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest"}));
    }
    EXPECT_TRUE(notes.empty());
}

// ------------------------------------------------- rounds that keep files

// One whole round over a real tree, a stored index and a scripted service.
// Why the index keeps no entry for a name that is not a relative path on
// every system.
constexpr std::string_view kNotACommonPath =
    "名称不是各系统通用的相对路径（以盘符开头，或以斜杠或反斜杠分开后有空的、“.” 或 “..” 部分）";

struct RoundCase {
    std::string name;
    std::function<void(Tree&)> prepare;             // the tree before the round
    std::optional<std::vector<LocalEntry>> stored;  // the index file; nullopt: none
    std::vector<FileEntry> manifest;
    std::function<void(FakeTransport&)> script;  // replies beyond the defaults; may be empty
    std::vector<std::string> calls;              // after hello and manifest
    // The new index; nullopt when the round must halt and change nothing.
    std::optional<std::vector<LocalEntry>> index;
    std::vector<std::string> notes;
    std::string problem;                // part of the round's problem; empty: none
    std::function<void(Tree&)> verify;  // the tree afterwards; may be empty
};

TEST_F(Tree, RoundsNeitherRevertNorDeleteWhatTheUserKeeps) {
    const std::string same = sha("same");
    auto file = [](const char* rel, const char* content) { return [=](Tree& tr) { tr.put(rel, content); }; };
    auto holds = [](const char* rel, std::optional<std::string> content) {
        return [=](Tree& tr) { EXPECT_EQ(tr.get(rel), content) << rel; };
    };
    const std::vector<RoundCase> cases = {
        // A folder that already holds the project, or a round stopped between
        // a transfer and the index save: the same content on both sides is an
        // agreement, recorded as such, so that a later local deletion goes out
        // and a later remote edit comes in.
        {"identical content without a base is an agreement",
         file("a.txt", "same"),
         std::nullopt,
         {remote("a.txt", 5, same)},
         nullptr,
         {},
         std::vector<LocalEntry>{sync::clean("a.txt", 5, same)},
         {},
         "",
         nullptr},
        {"identical content over an older base is an agreement",
         file("a.txt", "same"),
         std::vector<LocalEntry>{sync::clean("a.txt", 3, sha("older"))},
         {remote("a.txt", 4, same)},
         nullptr,
         {},
         std::vector<LocalEntry>{sync::clean("a.txt", 4, same)},
         {},
         "",
         nullptr},
        // An index written by an older client, or by hand, may name paths no
        // scan can meet: they are dropped, never deleted remotely.
        {"stale entries are not deletions",
         file("keep.txt", "k"),
         std::vector<LocalEntry>{sync::clean("build/x.o", 2, sha("x")), sync::clean("build", 2, sha("x")),
                                 sync::clean(".git/config", 2, sha("x")), sync::clean(".env.local", 2, sha("x")),
                                 sync::clean("docs/.vornlet.tmp.dl.7.1", 2, sha("x")), sync::clean("a//b", 2, sha("x")),
                                 sync::clean("./c", 2, sha("x")), sync::clean("d/../e", 2, sha("x")),
                                 sync::clean("/abs", 2, sha("x")), sync::clean("keep.txt", 1, sha("k"))},
         {remote("build/x.o", 2, sha("x")), remote(".git/config", 2, sha("x")), remote("keep.txt", 1, sha("k"))},
         nullptr,
         {},
         std::vector<LocalEntry>{sync::clean("keep.txt", 1, sha("k"))},
         {},
         "",
         nullptr},
        // Moved away and linked back: what lies behind the link is out of
        // reach, not gone. Nothing is deleted or fetched there, and the index
        // keeps its entries until the folder is back.
        {"a folder that became a link is not a deletion",
         [](Tree& tr) {
             fs::create_directories(fs::path(tr.outside) / "proj");
             std::ofstream(fs::path(tr.outside) / "proj/a.txt") << "a";
             tr.link(fs::path(tr.outside) / "proj", fs::path(tr.root) / "proj", true);
             std::ofstream(fs::path(tr.outside) / "l.txt") << "l";
             tr.link(fs::path(tr.outside) / "l.txt", fs::path(tr.root) / "l.txt", false);
             tr.put("other.txt", "o");
         },
         std::vector<LocalEntry>{sync::clean("proj/a.txt", 2, sha("a")), sync::clean("proj/sub/b.txt", 3, sha("b")),
                                 sync::clean("l.txt", 4, sha("l")), sync::clean("other.txt", 1, sha("o"))},
         {remote("proj/a.txt", 2, sha("a")), remote("proj/sub/b.txt", 5, sha("b2")),
          remote("proj/new.txt", 1, sha("n")), remote("l.txt", 6, sha("l2"), true), remote("other.txt", 1, sha("o"))},
         nullptr,
         {},
         std::vector<LocalEntry>{sync::clean("proj/a.txt", 2, sha("a")), sync::clean("proj/sub/b.txt", 3, sha("b")),
                                 sync::clean("l.txt", 4, sha("l")), sync::clean("other.txt", 1, sha("o"))},
         {},
         "",
         [](Tree& tr) {
             EXPECT_TRUE(fs::is_symlink(fs::path(tr.root) / "proj"));
             EXPECT_EQ(readRegularFile(fs::path(tr.outside) / "proj/a.txt"), "a");
             EXPECT_FALSE(fs::exists(fs::path(tr.outside) / "proj/new.txt"));
             EXPECT_EQ(readRegularFile(fs::path(tr.outside) / "l.txt"), "l");
         }},
        // An unmounted disk, a folder emptied by another program: nothing on
        // either side changes, and the index stays.
        {"an emptied root halts",
         nullptr,
         std::vector<LocalEntry>{sync::clean("a.txt", 1, sha("a")), sync::clean("d/b.txt", 2, sha("b"))},
         {remote("a.txt", 1, sha("a")), remote("d/b.txt", 2, sha("b")), remote("c.txt", 3, sha("c"))},
         nullptr,
         {},
         std::nullopt,
         {},
         "",
         [](Tree& tr) {
             EXPECT_EQ(tr.names(), (std::vector<std::string>{".vornlet", ".vornlet/index.json"}));
         }},
        {"an empty root whose index knows nothing live goes on",
         nullptr,
         std::vector<LocalEntry>{entry("gone.txt", "deleted", 1, sha("g"), "")},
         {remote("c.txt", 3, sha("c"))},
         [](FakeTransport& t) {
             t.gets["c.txt"] = FakeGet{remote("c.txt", 3, sha("c")), "c"};
         },
         {"get c.txt"},
         std::vector<LocalEntry>{sync::clean("c.txt", 3, sha("c"))},
         {},
         "",
         holds("c.txt", "c")},
        // A name the index would drop (a drive, an empty, "." or ".." part
        // where a backslash separates) is never uploaded: the next round
        // would forget it and upload it again as new, refused as a conflict,
        // copied, and the copies again. What an older client stored and
        // sent for it is left alone on both sides.
        {"names the index would not keep are skipped and told",
         [](Tree& tr) {
             if (vornlet::testing::onWindowsHost()) {
                 tr.unsupported = "a colon or a backslash cannot be part of a Windows name";
                 return;
             }
             tr.put("C:notes.txt", "c");
             tr.put("trail\\", "t");
             tr.put("a\\..\\b", "b");
             tr.put("D:dir/in.txt", "i");
             tr.put("ok\\fine.txt", "o");
             tr.put("sub/C:inner.txt", "s");
         },
         std::vector<LocalEntry>{sync::clean("C:notes.txt", 2, sha("c"))},
         {remote("C:notes.txt", 2, sha("c")), remote("C:notes.txt.conflict-remote-20250101T000000Z", 3, sha("c"))},
         nullptr,
         {"put ok\\fine.txt", "put sub/C:inner.txt"},
         std::vector<LocalEntry>{sync::clean("ok\\fine.txt", 100, sha("o")),
                                 sync::clean("sub/C:inner.txt", 100, sha("s"))},
         {"跳过 \"C:notes.txt\"：" + std::string(kNotACommonPath) + "，无法同步；改名后会照常同步",
          "跳过 \"D:dir\"：" + std::string(kNotACommonPath) + "，无法同步；改名后会照常同步",
          "跳过 \"a\\\\..\\\\b\"：" + std::string(kNotACommonPath) + "，无法同步；改名后会照常同步",
          "跳过 \"trail\\\\\"：" + std::string(kNotACommonPath) + "，无法同步；改名后会照常同步"},
         "",
         [](Tree& tr) {
             EXPECT_EQ(tr.get("C:notes.txt"), "c");
             EXPECT_EQ(tr.get("D:dir/in.txt"), "i");
         }},
        // Not UTF-8: never sent, renamed or copied; reported once.
        {"names that cannot travel are left alone",
         [](Tree& tr) {
             if (vornlet::testing::onWindowsHost()) {
                 tr.unsupported = "Windows names are UTF-16: every byte string is text there";
                 return;
             }
             tr.put("good.txt", "g");
             tr.put("bad\xff.txt", "b");
             tr.put("dir\xfe/in.txt", "i");
         },
         std::nullopt,
         {},
         nullptr,
         {"put good.txt"},
         std::vector<LocalEntry>{sync::clean("good.txt", 100, sha("g"))},
         {"跳过 \"bad\\xff.txt\"：名称不是有效的 UTF-8，无法同步", "跳过 \"dir\\xfe\"：名称不是有效的 UTF-8，无法同步"},
         "",
         [](Tree& tr) {
             EXPECT_EQ(tr.get("bad\xff.txt"), "b");
             EXPECT_EQ(tr.get("dir\xfe/in.txt"), "i");
         }},
        // Our temporaries carry the marker and a name of their own: leftovers
        // go, and a user's file named like a temporary is an ordinary file.
        {"leftovers of ours go, look-alikes of the user's stay",
         [](Tree& tr) {
             tr.put(".vornlet.tmp.dl.4242.7", "partial");
             tr.put("d/.vornlet.tmp.rm.1.2", "held");
             tr.put(".vornlet/.vornlet.tmp.index-abc", "[");
             tr.put("x.vornlet.dl.tmp", "user data");
             tr.put(".vornlet.tmp.notes", "the user's own");
         },
         std::nullopt,
         {remote("x", 2, sha("remote x"))},
         [](FakeTransport& t) {
             t.gets["x"] = FakeGet{remote("x", 2, sha("remote x")), "remote x"};
         },
         {"put x.vornlet.dl.tmp", "get x"},
         std::vector<LocalEntry>{sync::clean("x.vornlet.dl.tmp", 100, sha("user data")),
                                 sync::clean("x", 2, sha("remote x"))},
         {},
         "",
         [](Tree& tr) {
             EXPECT_EQ(tr.names(),
                       (std::vector<std::string>{".vornlet", ".vornlet.tmp.notes", "d", "x", "x.vornlet.dl.tmp"}));
             EXPECT_EQ(tr.get("x.vornlet.dl.tmp"), "user data");
             EXPECT_EQ(tr.get("x"), "remote x");
         }},
        // A reply that names no revision confirmed nothing.
        {"an unconfirmed upload is tried again",
         file("a.txt", "v2"),
         std::vector<LocalEntry>{sync::clean("a.txt", 3, sha("v1"))},
         {remote("a.txt", 3, sha("v1"))},
         [](FakeTransport& t) {
             t.putReplies.emplace("a.txt", WriteReply{0, ""});
         },
         {"put a.txt"},
         std::vector<LocalEntry>{sync::clean("a.txt", 3, sha("v1"))},
         {},
         "服务没有确认上传 a.txt（回复里没有新的版本号），下一轮再试",
         holds("a.txt", "v2")},
        {"an unconfirmed delete is tried again",
         file("here.txt", "h"),
         std::vector<LocalEntry>{sync::clean("gone.txt", 4, sha("g")), sync::clean("here.txt", 1, sha("h"))},
         {remote("gone.txt", 4, sha("g")), remote("here.txt", 1, sha("h"))},
         [](FakeTransport& t) {
             t.deleteReplies.emplace("gone.txt", WriteReply{0, ""});
         },
         {"delete gone.txt"},
         std::vector<LocalEntry>{sync::clean("gone.txt", 4, sha("g")), sync::clean("here.txt", 1, sha("h"))},
         {},
         "服务没有确认删除 gone.txt",
         nullptr},
        {"a connection that breaks is the round's problem",
         file("a.txt", "v2"),
         std::vector<LocalEntry>{sync::clean("a.txt", 3, sha("v1"))},
         {remote("a.txt", 3, sha("v1"))},
         [](FakeTransport& t) {
             t.putReplies.emplace("a.txt", base::fail(base::ErrorKind::Network, "write: Broken pipe"));
         },
         {"put a.txt"},
         std::vector<LocalEntry>{sync::clean("a.txt", 3, sha("v1"))},
         {},
         "write: Broken pipe",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.prepare) {
            c.prepare(*this);
        }
        if (!unsupported.empty()) {
            std::cout << "skipped: " << unsupported << "\n";
            continue;
        }
        if (c.stored) {
            ASSERT_TRUE(sync::LocalIndex{root}.Save(*c.stored));
        }
        FakeTransport t;
        t.manifest = c.manifest;
        if (c.script) {
            c.script(t);
        }
        auto got = engine.Round({}, t);
        ASSERT_TRUE(got) << got.error().message();
        std::vector<std::string> calls = {"hello dev-1", "manifest"};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(t.calls, calls);
        if (c.index) {
            EXPECT_TRUE(got->Halt.empty()) << got->Halt;
            EXPECT_EQ(byPath(got->Index), byPath(*c.index));
        } else {
            EXPECT_NE(got->Halt.find("同步已暂停"), std::string::npos) << got->Halt;
            EXPECT_NE(got->Halt.find(".vornlet/index.json"), std::string::npos) << got->Halt;
            EXPECT_TRUE(got->Index.empty());
        }
        EXPECT_EQ(notes, c.notes);
        if (c.problem.empty()) {
            EXPECT_FALSE(got->Problem) << got->Problem->message();
        } else {
            ASSERT_TRUE(got->Problem);
            EXPECT_NE(got->Problem->message().find(c.problem), std::string::npos) << got->Problem->message();
        }
        if (c.verify) {
            c.verify(*this);
        }
    }
}

TEST_F(Tree, ANameThatCannotTravelIsReportedOncePerRun) {
    if (vornlet::testing::onWindowsHost()) {
        GTEST_SKIP() << "Windows names are UTF-16: every byte string is text there";
    }
    put("bad\xff.txt", "b");
    for (int round = 0; round < 3; ++round) {
        FakeTransport t;
        ASSERT_TRUE(engine.Round({}, t));
        EXPECT_EQ(t.calls, (std::vector<std::string>{"hello dev-1", "manifest"}));
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"跳过 \"bad\\xff.txt\"：名称不是有效的 UTF-8，无法同步"}));
}

// ------------------------------------------------- problems with single paths

// Rounds one after another, each storing its index for the next as the loop
// does. What goes wrong with one path is told once, stands while it lasts
// without a word more, and is told over once; nothing else stops for it.
// "Permission denied" needs a child without privileges (root reads and
// writes past permission bits), a full disk a child whose files may not
// grow.
struct ProblemRound {
    // Changes to the tree (made in the child, as its user) and the service
    // of this round.
    std::function<void(Tree&, FakeTransport&)> setup;
    // "<calls after hello and manifest> | <notes> | <new index as path@revision>".
    std::string transcript;
};

struct ProblemCase {
    std::string name;
    vornlet::testing::ChildLimits limits;  // none: in this process
    std::function<void(Tree&)> prepare;    // as root, before the rounds
    std::vector<LocalEntry> stored;
    std::vector<ProblemRound> rounds;
};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : std::string(sep)) + p;
    }
    return out;
}

// Hands the whole tree to the unprivileged user, so that the child can
// write where a test wants it to and take rights away from itself.
void giveToNobody(const std::string& root) {
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root + "'").c_str()), 0);
}

TEST_F(Tree, ProblemsAreToldOnceAndOnceMoreWhenOver) {
    if (vornlet::testing::onWindowsHost()) {
        GTEST_SKIP() << "POSIX permission bits, error texts and file-size limits";
    }
    const std::string serviceFile = R"(0123456789abcdef)";
    const std::string longName(300, 'n');
    auto remoteFile = [](FakeTransport& t, const std::string& path, std::int64_t rev, const std::string& content) {
        t.manifest.push_back(remote(path, rev, sha(content)));
        t.gets[path] = FakeGet{remote(path, rev, sha(content)), content};
    };
    auto chmod = [](const char* rel, fs::perms perms) {
        return [=](Tree& tr, FakeTransport&) { fs::permissions(fs::path(tr.root) / rel, perms); };
    };
    const std::string unreadable =
        "跳过 locked.txt：无法读取（Permission denied），这次不同步它，索引里的记录保持不变；"
        "请检查它的权限，能读取后自动继续";
    const std::string unlistable =
        "跳过 closed/：无法读取这个目录（Permission denied），其中的一切这次都不同步，索引里的记录保持不变；"
        "请检查这个目录的权限，能读取后自动继续";
    const std::string noNewFile =
        "无法下载 ro/new.txt：它所在的目录里无法新建文件（Permission denied）；请检查目录的权限，可以写入后自动下载";
    auto writeFailed = [](const std::string& path, const std::string& why) {
        return "无法下载 " + path + "：写入失败（" + why +
               "）；远端的这个版本暂不重新下载，远端有新版本时或稍后再试。请检查磁盘空间和名称长度";
    };
    auto over = [](const std::string& path, const std::string& message) {
        return path + " 的问题已解除（先前：" + message + "）";
    };
    const std::vector<ProblemCase> cases = {
        {"a file and a folder that cannot be read",
         {.unprivileged = true},
         [](Tree& tr) {
             tr.put("locked.txt", "v1");
             tr.put("closed/in.txt", "i");
             tr.put("other.txt", "o");
             giveToNobody(tr.root);
             fs::permissions(fs::path(tr.root) / "locked.txt", fs::perms::none);
             fs::permissions(fs::path(tr.root) / "closed", fs::perms::none);
         },
         {sync::clean("locked.txt", 2, sha("v1")), sync::clean("closed/in.txt", 3, sha("i"))},
         {
             // Neither deleted nor fetched over while out of reach; the rest
             // goes on.
             {[&](Tree&, FakeTransport& t) {
                  remoteFile(t, "locked.txt", 5, "v2");
                  remoteFile(t, "closed/in.txt", 3, "i");
              },
              "put other.txt | " + unlistable + " / " + unreadable + " | closed/in.txt@3 locked.txt@2 other.txt@100"},
             {[&](Tree&, FakeTransport& t) {
                  remoteFile(t, "locked.txt", 5, "v2");
                  remoteFile(t, "closed/in.txt", 3, "i");
                  remoteFile(t, "other.txt", 100, "o");
              },
              " |  | closed/in.txt@3 locked.txt@2 other.txt@100"},
             {[&](Tree& tr, FakeTransport& t) {
                  fs::permissions(fs::path(tr.root) / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
                  fs::permissions(fs::path(tr.root) / "closed", fs::perms::owner_all);
                  remoteFile(t, "locked.txt", 5, "v2");
                  remoteFile(t, "closed/in.txt", 3, "i");
                  remoteFile(t, "other.txt", 100, "o");
              },
              // What went through is told at once, the rest once the round
              // is complete.
              "get locked.txt | " + over("locked.txt", unreadable) + " / " + over("closed", unlistable) +
                  " | closed/in.txt@3 locked.txt@5 other.txt@100"},
         }},
        {"a folder that takes no new file",
         {.unprivileged = true},
         [](Tree& tr) {
             fs::create_directories(fs::path(tr.root) / "ro");
             tr.put("keep.txt", "k");
             giveToNobody(tr.root);
             fs::permissions(fs::path(tr.root) / "ro", fs::perms::owner_read | fs::perms::owner_exec);
         },
         {sync::clean("keep.txt", 1, sha("k"))},
         {
             {[&](Tree&, FakeTransport& t) {
                  remoteFile(t, "keep.txt", 1, "k");
                  remoteFile(t, "ro/new.txt", 3, "n");
              },
              "get ro/new.txt | " + noNewFile + " | keep.txt@1"},
             // Not fetched again while the folder still refuses.
             {[&](Tree&, FakeTransport& t) {
                  remoteFile(t, "keep.txt", 1, "k");
                  remoteFile(t, "ro/new.txt", 3, "n");
              },
              " |  | keep.txt@1"},
             {[&](Tree& tr, FakeTransport& t) {
                  chmod("ro", fs::perms::owner_all)(tr, t);
                  remoteFile(t, "keep.txt", 1, "k");
                  remoteFile(t, "ro/new.txt", 3, "n");
              },
              "get ro/new.txt | " + over("ro/new.txt", noNewFile) + " | keep.txt@1 ro/new.txt@3"},
         }},
        {"a full disk",
         {.fileSizeLimit = 8},
         nullptr,
         {},
         {
             {[&](Tree&, FakeTransport& t) { remoteFile(t, "big.txt", 3, serviceFile); },
              "get big.txt | " + writeFailed("big.txt", "File too large") + " | "},
             // The same version waits; a new one is fetched at once.
             {[&](Tree&, FakeTransport& t) { remoteFile(t, "big.txt", 3, serviceFile); }, " |  | "},
             {[&](Tree&, FakeTransport& t) { remoteFile(t, "big.txt", 4, "small"); },
              "get big.txt | " + over("big.txt", writeFailed("big.txt", "File too large")) + " | big.txt@4"},
         }},
        {"a name longer than the file system allows",
         {},
         nullptr,
         {},
         {
             {[&](Tree&, FakeTransport& t) { remoteFile(t, longName, 3, "x"); },
              "get " + longName + " | " + writeFailed(longName, "File name too long") + " | "},
             {[&](Tree&, FakeTransport& t) { remoteFile(t, longName, 3, "x"); }, " |  | "},
             {[&](Tree&, FakeTransport& t) { remoteFile(t, longName, 4, "y"); }, "get " + longName + " |  | "},
             // Gone on the service: nothing stands in its way any more.
             {[&](Tree&, FakeTransport&) {},
              " | " + over(longName, writeFailed(longName, "File name too long")) + " | "},
         }},
        {"an upload the service refuses",
         {},
         [](Tree& tr) { tr.put("a.txt", "mine"); },
         {},
         {
             {[](Tree&, FakeTransport& t) {
                  t.putReplies.emplace("a.txt", WriteReply{0, "quota exceeded"});
              },
              "put a.txt | 上传 a.txt 被拒绝：quota exceeded | "},
             {[](Tree&, FakeTransport& t) {
                  t.putReplies.emplace("a.txt", WriteReply{0, "quota exceeded"});
              },
              "put a.txt |  | "},
             {[](Tree&, FakeTransport&) {},
              "put a.txt | " + over("a.txt", "上传 a.txt 被拒绝：quota exceeded") + " | a.txt@100"},
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.prepare) {
            c.prepare(*this);
        }
        if (!c.stored.empty()) {
            ASSERT_TRUE(sync::LocalIndex{root}.Save(c.stored));
        }
        if (c.limits.unprivileged) {
            giveToNobody(root);
        }
        auto rounds = [&]() -> std::string {
            std::string out;
            for (const ProblemRound& r : c.rounds) {
                const bool last = &r == &c.rounds.back();
                notes.clear();
                FakeTransport t;
                r.setup(*this, t);
                auto got = engine.Round({}, t);
                if (!got) {
                    out += "round failed: " + got.error().message() + "\n";
                    continue;
                }
                if (auto st = last ? base::Status{} : sync::LocalIndex{root}.Save(got->Index); !st) {
                    out += "index not saved: " + st.error().message() + "\n";
                }
                std::vector<std::string> calls(t.calls.begin() + std::min<std::size_t>(2, t.calls.size()),
                                               t.calls.end());
                std::vector<std::string> index;
                for (const auto& [path, e] : byPath(got->Index)) {
                    index.push_back(path + "@" + std::to_string(e.BaseRevision));
                }
                out += joined(calls, ", ") + " | " + joined(notes, " / ") + " | " + joined(index, " ") + "\n";
            }
            return out;
        };
        std::string want;
        for (const ProblemRound& r : c.rounds) {
            want += r.transcript + "\n";
        }
        if (c.limits.unprivileged || c.limits.fileSizeLimit != 0) {
            auto got = vornlet::testing::runInChild(c.limits, rounds);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, want);
        } else {
            EXPECT_EQ(rounds(), want);
        }
    }
}

TEST_F(Tree, ADownloadKeepsTheReplacedFilesPermissions) {
    if (vornlet::testing::onWindowsHost()) {
        GTEST_SKIP() << "no POSIX permission bits here";
    }
    put("run.sh", "v1");
    fs::permissions(fs::path(root) / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const LocalEntry seen = entry("run.sh", "clean", 2, sha("v1"), sha("v1"));
    sync::Plan plan;
    plan.Downloads = {remote("run.sh", 3, sha("v2"))};
    FakeTransport t;
    t.gets["run.sh"] = FakeGet{remote("run.sh", 3, sha("v2")), "v2"};
    auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {seen}));
    EXPECT_EQ(got["run.sh"], sync::clean("run.sh", 3, sha("v2")));
    EXPECT_EQ(get("run.sh"), "v2");
    EXPECT_EQ(fs::status(fs::path(root) / "run.sh").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// ------------------------------------------------- names and files in the way

// Two rounds against a service that keeps names byte for byte, as a Linux
// workspace does. Where the file system folds letter case and refuses some
// names (Windows), what it cannot hold under the service's name is never
// fetched, reported once, and never becomes a deletion on either side;
// elsewhere the same names are ordinary files.
struct NameCase {
    std::string name;
    std::function<void(Tree&)> prepare;  // the tree before the first round
    std::vector<LocalEntry> stored;      // the index before the first round
    std::vector<std::string> remote;     // live remote paths, content "r"
    // Windows: the paths skipped and reported (each once, in this order),
    // and the paths excluded silently; every other remote path is fetched.
    std::vector<std::string> skipped;
    std::vector<std::string> excluded;
};

TEST_F(Tree, NamesTheFileSystemCannotHoldAreSkippedNeverDeleted) {
    const bool windows = vornlet::testing::onWindowsHost();
    const std::string r = sha("r");
    const std::vector<NameCase> cases = {
        {"excluded folders in another letter case",
         [](Tree& tr) { tr.put("build/x.o", "obj"); },
         {},
         {"Build/notes.md", "Build/x.o", ".Git/hooks/post-checkout", ".VORNLET/index.json", "Node_Modules/m.js",
          "d/.Vornlet.tmp.dl.1.2"},
         {},
         {"Build/notes.md", "Build/x.o", ".Git/hooks/post-checkout", ".VORNLET/index.json", "Node_Modules/m.js",
          "d/.Vornlet.tmp.dl.1.2"}},
        {"a folder the disk spells otherwise",
         [](Tree& tr) { tr.put("docs/b.txt", "b"); },
         {sync::clean("docs/b.txt", 1, sha("b"))},
         {"docs/b.txt", "Docs/a.txt"},
         {"Docs/a.txt"},
         {}},
        {"an empty folder the disk spells otherwise",
         [](Tree& tr) {
             tr.put("keep.txt", "k");
             fs::create_directories(fs::path(tr.root) / "notes/sub");
         },
         {},
         {"Notes/a.txt", "notes/Sub/b.txt", "notes/sub/c.txt"},
         {"Notes/a.txt", "notes/Sub/b.txt"},
         {}},
        {"a file the disk spells otherwise",
         [](Tree& tr) { tr.put("readme.md", "mine"); },
         {},
         {"README.md"},
         {"README.md"},
         {}},
        {"remote paths that differ only in letter case",
         [](Tree& tr) { tr.put("keep.txt", "k"); },
         {},
         {"A.txt", "a.txt", "Dir/x", "dir/y", "same/z"},
         {"A.txt", "a.txt", "Dir/x", "dir/y"},
         {}},
        {"names Windows refuses",
         [](Tree& tr) { tr.put("keep.txt", "k"); },
         {},
         {"notes\\todo.txt", "CON",     "con.txt",   "Aux.tar.gz", "NUL",     "prn",     "COM1", "lpt9.log", "d/LPT1",
          "trail.",          "trail ",  "dir./x",    "a<b",        "a>b",     "ab:c",    "a\"b", "a|b",      "q?",
          "star*",           "ctl\x01", "tab\tname", "COM10",      "CONSOLE", "nul-ish", "x.con"},
         {"notes\\todo.txt", "CON",     "con.txt",  "Aux.tar.gz", "NUL", "prn",  "COM1", "lpt9.log", "d/LPT1",
          "trail.",          "trail ",  "dir./x",   "a<b",        "a>b", "ab:c", "a\"b", "a|b",      "q?",
          "star*",           "ctl\x01", "tab\tname"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        auto before = names();
        if (!c.stored.empty()) {
            ASSERT_TRUE(sync::LocalIndex{root}.Save(c.stored));
        }
        auto service = [&](FakeTransport& t) {
            for (const auto& p : c.remote) {
                const std::int64_t rev = c.stored.empty() ? 7 : 1;
                t.manifest.push_back(remote(p, rev, p == "docs/b.txt" ? sha("b") : r));
                t.gets[p] = FakeGet{remote(p, rev, r), "r"};
            }
        };
        std::vector<std::string> calls;
        for (int round = 0; round < 2; ++round) {
            FakeTransport t;
            service(t);
            auto got = engine.Round({}, t);
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_TRUE(got->Halt.empty()) << got->Halt;
            ASSERT_TRUE(sync::LocalIndex{root}.Save(got->Index));
            calls.insert(calls.end(), t.calls.begin() + 2, t.calls.end());
        }
        std::vector<std::string> fetched;
        for (const auto& call : calls) {
            EXPECT_FALSE(call.starts_with("delete ")) << call;
            if (call.starts_with("get ")) {
                fetched.push_back(call.substr(4));
            }
        }
        std::vector<std::string> wantFetched;
        std::vector<std::string> wantNotes;
        for (const auto& p : c.remote) {
            const bool skipped = std::find(c.skipped.begin(), c.skipped.end(), p) != c.skipped.end();
            const bool excluded = std::find(c.excluded.begin(), c.excluded.end(), p) != c.excluded.end();
            if (p == "docs/b.txt" || (windows && (skipped || excluded))) {
                continue;
            }
            wantFetched.push_back(p);
        }
        if (windows) {
            for (const auto& p : c.skipped) {
                wantNotes.push_back(p);
            }
        }
        std::sort(fetched.begin(), fetched.end());
        std::sort(wantFetched.begin(), wantFetched.end());
        EXPECT_EQ(fetched, wantFetched) << "each fetched once, in the first round";
        ASSERT_EQ(notes.size(), wantNotes.size()) << ::testing::PrintToString(notes);
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_TRUE(notes[i].starts_with("跳过 " + wantNotes[i] + "："))
                << notes[i] << " should report " << wantNotes[i];
            EXPECT_TRUE(notes[i].ends_with("，无法同步")) << notes[i];
        }
        if (windows && wantFetched.empty()) {
            auto after = names();
            std::erase(after, ".vornlet");
            std::erase(after, ".vornlet/index.json");
            EXPECT_EQ(after, before) << "nothing written where the service's name would not be found";
        }
        for (const auto& e : c.stored) {
            EXPECT_TRUE(get(e.Path)) << e.Path << " kept";
        }
    }
}

TEST_F(Tree, NamesTheSystemRefusesSayWhy) {
    if (!vornlet::testing::onWindowsHost()) {
        GTEST_SKIP() << "every name here is an ordinary file name";
    }
    put("keep.txt", "k");
    FakeTransport t;
    for (const std::string p : {"CON.txt", "ab:c", "x.", "Docs/a.txt", "docs/b.txt"}) {
        t.manifest.push_back(remote(p, 3, sha("r")));
    }
    ASSERT_TRUE(engine.Round({}, t));
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "跳过 CON.txt：名称是 Windows 保留的设备名，无法同步",
                         "跳过 ab:c：名称含有 Windows 文件名不允许的字符（< > : \" | ? * \\），无法同步",
                         "跳过 x.：名称以点或空格结尾，Windows 无法保存，无法同步",
                         "跳过 Docs/a.txt：与远端的 docs 只差字母大小写，在这里无法并存，无法同步",
                         "跳过 docs/b.txt：与远端的 Docs 只差字母大小写，在这里无法并存，无法同步",
                     }));
}

// A download onto a file that is in the way: read-only, or open in another
// program. Replaced as rename() replaces on Linux, unless the program shares
// no deletion (Windows): then it is left, reported once, not fetched again
// while the program holds it, and lands at the first round after the
// program let go.
TEST_F(Tree, ADownloadOntoAFileInTheWay) {
    struct Case {
        std::string name;
        bool readOnly;
        std::optional<vornlet::testing::Share> heldAs;
        bool replaced;  // at once, on this system
    };
    const bool windows = vornlet::testing::onWindowsHost();
    const std::vector<Case> cases = {
        {.name = "read-only", .readOnly = true, .heldAs = std::nullopt, .replaced = true},
        {.name = "open, sharing its deletion",
         .readOnly = false,
         .heldAs = vornlet::testing::Share::ReadAndDelete,
         .replaced = true},
        {.name = "read-only and open, sharing its deletion",
         .readOnly = true,
         .heldAs = vornlet::testing::Share::ReadAndDelete,
         .replaced = true},
        {.name = "open, not sharing its deletion",
         .readOnly = false,
         .heldAs = vornlet::testing::Share::Read,
         .replaced = !windows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        put("f.txt", "v1");
        if (c.readOnly) {
            fs::permissions(fs::path(root) / "f.txt", fs::perms::owner_read | fs::perms::group_read);
        }
        if (c.heldAs) {
            hold("f.txt", *c.heldAs);
        }
        auto runRound = [&] {
            const LocalEntry seen = entry("f.txt", "clean", 2, sha("v1"), sha("v1"));
            sync::Plan plan;
            plan.Downloads = {remote("f.txt", 3, sha("v2"))};
            FakeTransport t;
            t.gets["f.txt"] = FakeGet{remote("f.txt", 3, sha("v2")), "v2"};
            auto got = byPath(sync::ExecuteSeam::execute(engine, t, "", plan, {seen}));
            return std::pair{got["f.txt"], t.calls};
        };
        for (int round = 0; round < 2; ++round) {
            const auto [got, calls] = runRound();
            EXPECT_EQ(got, c.replaced ? sync::clean("f.txt", 3, sha("v2")) : sync::clean("f.txt", 2, sha("v1")));
            // Not fetched again while the program still holds the file.
            EXPECT_EQ(calls, round == 0 ? std::vector<std::string>{"get f.txt"} : std::vector<std::string>{});
            if (c.replaced) {
                break;
            }
        }
        if (c.replaced) {
            held.clear();
            EXPECT_EQ(get("f.txt"), "v2");
            EXPECT_EQ(names(), (std::vector<std::string>{"f.txt"})) << "nothing held aside is left";
            EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
            continue;
        }
        EXPECT_EQ(get("f.txt"), "v1");
        EXPECT_EQ(notes, (std::vector<std::string>{"无法更新 f.txt：正被其他程序占用，关闭后再同步"}));
        // The program lets go: the next round fetches it and it lands.
        held.clear();
        const auto [got, calls] = runRound();
        EXPECT_EQ(calls, std::vector<std::string>{"get f.txt"});
        EXPECT_EQ(got, sync::clean("f.txt", 3, sha("v2")));
        EXPECT_EQ(get("f.txt"), "v2");
        EXPECT_EQ(names(), (std::vector<std::string>{"f.txt"})) << "nothing held aside is left";
        // Said once, and said to be over once it is.
        const std::string busy = "无法更新 f.txt：正被其他程序占用，关闭后再同步";
        EXPECT_EQ(notes, (std::vector<std::string>{busy, "f.txt 的问题已解除（先前：" + busy + "）"}));
    }
}

#ifndef _WIN32
// A disk that refuses to flush, in a child whose calls to it fail with EIO
// (POSIX: a seccomp filter). Downloads land in a batch flushed together
// (syncfs here); when that fails, each file is flushed on its own as it is
// put in place, and a file that cannot be flushed is not put there. The
// folders a round placed names in are flushed before its index may record
// them: when that fails the round fails, so the loop keeps the stored index.
TEST_F(Tree, FlushFailuresNeverLetTheIndexRecordWhatMayBeLost) {
    struct Row {
        std::string what;
        std::vector<long> failing;
        // What the child saw: the round's error ("<root>" the root), or the
        // files and the entries of the round's index for them.
        std::string expect;
    };
    const std::vector<Row> rows = {
        {.what = "the batch flush fails: each file is flushed as it lands",
         .failing = {SYS_syncfs},
         .expect = "round ok; d/one.txt=one@3 d/two.txt=two@3 old.txt=old@2"},
        {.what = "each flush fails: nothing lands unflushed",
         .failing = {SYS_syncfs, SYS_fsync},
         .expect = "round ok; d/one.txt=(none)@- d/two.txt=(none)@- old.txt=old@2"},
        {.what = "a folder's flush fails: the round fails",
         .failing = {SYS_fsync},
         .expect = "round failed: sync <root>/d: Input/output error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        put("old.txt", "old");
        const std::vector<LocalEntry> stored = {sync::clean("old.txt", 2, sha("old"))};
        ASSERT_TRUE(sync::LocalIndex{root}.Save(stored));
        auto seen = vornlet::testing::runInChild({.failingCalls = row.failing}, [&] {
            FakeTransport t;
            t.manifest = {remote("old.txt", 2, sha("old")), remote("d/one.txt", 3, sha("one")),
                          remote("d/two.txt", 3, sha("two"))};
            t.gets["d/one.txt"] = FakeGet{remote("d/one.txt", 3, sha("one")), "one"};
            t.gets["d/two.txt"] = FakeGet{remote("d/two.txt", 3, sha("two")), "two"};
            auto round = engine.Round({}, t);
            if (!round) {
                return "round failed: " + round.error().message();
            }
            auto index = byPath(round->Index);
            std::string out = "round ok;";
            for (const std::string p : {"d/one.txt", "d/two.txt", "old.txt"}) {
                const auto it = index.find(p);
                out += " " + p + "=" + get(p).value_or("(none)") + "@" +
                       (it == index.end() ? "-" : std::to_string(it->second.BaseRevision));
            }
            return out;
        });
        ASSERT_TRUE(seen) << seen.error();
        std::string expect = row.expect;
        if (const auto at = expect.find("<root>"); at != std::string::npos) {
            expect.replace(at, 6, root);
        }
        EXPECT_EQ(*seen, expect);
        // The round stores no index itself: the stored one is as it was.
        auto kept = sync::LocalIndex{root}.Load();
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(*kept, stored);
    }
}
#endif

// A file another program holds without sharing even its reading (Windows):
// the scan cannot read it, reports it once and carries what the index knows
// about it, and the rest of the tree syncs. Elsewhere it is read as usual.
TEST_F(Tree, AFileAnotherProgramHoldsIsReportedAndOutOfReach) {
    put("locked.txt", "v1");
    put("other.txt", "o");
    ASSERT_TRUE(sync::LocalIndex{root}.Save({sync::clean("locked.txt", 2, sha("v1"))}));
    hold("locked.txt", vornlet::testing::Share::Nothing);
    for (int round = 0; round < 2; ++round) {
        FakeTransport t;
        t.manifest = {remote("locked.txt", 5, sha("v2"))};
        t.gets["locked.txt"] = FakeGet{remote("locked.txt", 5, sha("v2")), "v2"};
        auto got = engine.Round({}, t);
        ASSERT_TRUE(got) << got.error().message();
        if (!vornlet::testing::onWindowsHost()) {
            EXPECT_EQ(t.calls,
                      (std::vector<std::string>{"hello dev-1", "manifest", "put other.txt", "get locked.txt"}));
            break;
        }
        EXPECT_EQ(t.calls, round == 0 ? (std::vector<std::string>{"hello dev-1", "manifest", "put other.txt"})
                                      : (std::vector<std::string>{"hello dev-1", "manifest"}));
        EXPECT_EQ(byPath(got->Index)["locked.txt"], sync::clean("locked.txt", 2, sha("v1")));
        std::vector<LocalEntry> next = got->Index;
        ASSERT_TRUE(sync::LocalIndex{root}.Save(next));
    }
    if (vornlet::testing::onWindowsHost()) {
        EXPECT_EQ(notes, (std::vector<std::string>{"跳过 locked.txt：正被其他程序占用，无法读取，关闭后再同步"}));
    }
    held.clear();
    EXPECT_EQ(get("locked.txt"), vornlet::testing::onWindowsHost() ? "v1" : "v2");
}

// Windows refuses paths past 260 characters to the classic calls; a sync
// root a few folders deep in a project tree passes that with its state
// files. The round, its downloads and the index must work there too.
TEST_F(Tree, ADeepRootStillSavesItsIndex) {
    std::string deep = root;
    while (deep.size() < 300) {
        deep = platform::joinPath(deep, "a-rather-long-folder-name-" + std::to_string(deep.size()));
    }
    ASSERT_TRUE(platform::makeDirs(deep, 0755));
    engine.Root = deep;
    StringSource local("local");
    ASSERT_TRUE(sync::writeLocal(deep, "up.txt", local));
    FakeTransport t;
    t.manifest = {remote("sub/down.txt", 3, sha("remote"))};
    t.gets["sub/down.txt"] = FakeGet{remote("sub/down.txt", 3, sha("remote")), "remote"};
    auto got = sync::ExecuteSeam::SyncOnce(engine, {}, t);
    ASSERT_TRUE(got) << got.error().message();
    const sync::LocalIndex index{deep};
    ASSERT_GT(index.path().size(), 260U);
    auto saved = index.Save(*got);
    ASSERT_TRUE(saved) << saved.error().message();
    auto back = index.Load();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(byPath(*back), byPath(*got));
    EXPECT_EQ(byPath(*back).size(), 2U);
}

// ------------------------------------------- a folder and a file of one name

// One side replaced folder d/ by a file d, or the reverse. What stands in the
// way goes first and a folder the round emptied goes with it, so that the
// replacement comes through in the same round and no empty folder blocks it
// for ever.
TEST_F(Tree, AFolderAndAFileOfOneNameReplaceEachOther) {
    struct Case {
        std::string name;
        std::function<void(Tree&)> prepare;
        std::vector<LocalEntry> stored;
        std::vector<FileEntry> manifest;
        std::map<std::string, std::string> gets;  // content by path, at the manifest's record
        std::vector<std::string> calls;           // after hello and manifest
        std::vector<LocalEntry> index;
        std::vector<std::string> tree;  // every name under the root but the index's
    };
    auto file = [](const char* rel, const char* content) { return [=](Tree& tr) { tr.put(rel, content); }; };
    const std::vector<Case> cases = {
        {"the other side replaced a folder by a file",
         [](Tree& tr) {
             tr.put("d/x", "x");
             tr.put("d/e/y", "y");
         },
         {sync::clean("d/x", 2, sha("x")), sync::clean("d/e/y", 3, sha("y"))},
         {remote("d/x", 5, sha("x"), true), remote("d/e/y", 6, sha("y"), true), remote("d", 7, sha("file d"))},
         {{"d", "file d"}},
         {"get d"},
         {sync::clean("d", 7, sha("file d"))},
         {"d"}},
        {"the other side replaced a file by a folder",
         file("d", "file d"),
         {sync::clean("d", 2, sha("file d"))},
         {remote("d", 5, sha("file d"), true), remote("d/x", 6, sha("x"))},
         {{"d/x", "x"}},
         {"get d/x"},
         {sync::clean("d/x", 6, sha("x"))},
         {"d", "d/x"}},
        // What the round does not remove keeps the folder, and with it the
        // file out: nothing of the user's goes.
        {"a folder that holds a name that never travels stays",
         [](Tree& tr) {
             tr.put("d/x", "x");
             tr.put("d/.vornlet.tmp.notes", "the user's");
         },
         {sync::clean("d/x", 2, sha("x"))},
         {remote("d/x", 5, sha("x"), true), remote("d", 7, sha("file d"))},
         {{"d", "file d"}},
         {"get d"},
         {},
         {"d", "d/.vornlet.tmp.notes"}},
        {"the user replaced a folder by a file",
         file("d", "mine"),
         {sync::clean("d/x", 2, sha("x")), sync::clean("d/e/y", 3, sha("y"))},
         {remote("d/x", 2, sha("x")), remote("d/e/y", 3, sha("y"))},
         {},
         {"delete d/x", "delete d/e/y", "put d"},
         {sync::clean("d", 100, sha("mine"))},
         {"d"}},
        {"the user replaced a file by a folder",
         file("d/x", "mine"),
         {sync::clean("d", 2, sha("file d"))},
         {remote("d", 2, sha("file d"))},
         {},
         {"delete d", "put d/x"},
         {sync::clean("d/x", 100, sha("mine"))},
         {"d", "d/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        ASSERT_TRUE(sync::LocalIndex{root}.Save(c.stored));
        FakeTransport t;
        t.manifest = c.manifest;
        for (const auto& [path, content] : c.gets) {
            for (const auto& r : c.manifest) {
                if (r.Path == path) {
                    t.gets[path] = FakeGet{r, content};
                }
            }
        }
        auto got = engine.Round({}, t);
        ASSERT_TRUE(got) << got.error().message();
        std::vector<std::string> calls = {"hello dev-1", "manifest"};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(t.calls, calls);
        EXPECT_EQ(byPath(got->Index), byPath(c.index));
        std::vector<std::string> tree;
        for (const auto& n : names()) {
            if (!n.starts_with(".vornlet")) {
                tree.push_back(n);
            }
        }
        EXPECT_EQ(tree, c.tree);
        for (const auto& [path, content] : c.gets) {
            if (!c.index.empty()) {
                EXPECT_EQ(get(path), content);
            }
        }
        EXPECT_FALSE(got->Problem) << got->Problem->message();
    }
}

// ------------------------------------------------------------- writeLocal

TEST_F(Tree, WriteLocalReplacesTheTargetAtOnce) {
    StringSource first("one");
    ASSERT_TRUE(sync::writeLocal(root, "a/b/c.txt", first));
    EXPECT_EQ(get("a/b/c.txt"), "one");
    StringSource second("two, longer");
    ASSERT_TRUE(sync::writeLocal(root, "a/b/c.txt", second));
    EXPECT_EQ(get("a/b/c.txt"), "two, longer");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "a/b", "a/b/c.txt"}));
    EXPECT_EQ(fs::status(fs::path(root) / "a").permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST_F(Tree, WriteLocalFailuresLeaveNoTemporary) {
    put("keep.txt", "old");
    StringSource broken("new", /*failAtEnd=*/true);
    auto st = sync::writeLocal(root, "keep.txt", broken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "source broke");
    EXPECT_EQ(get("keep.txt"), "old");

    // Rename onto a non-empty directory fails.
    put("dir/inner", "x");
    StringSource data("new");
    st = sync::writeLocal(root, "dir", data);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
    EXPECT_EQ(names(), (std::vector<std::string>{"dir", "dir/inner", "keep.txt"}));
}

TEST_F(Tree, WriteLocalNeverFollowsLinks) {
    link(outside, fs::path(root) / "out", true);
    if (!unsupported.empty()) {
        GTEST_SKIP() << unsupported;
    }
    StringSource data("x");
    auto st = sync::writeLocal(root, "out/f.txt", data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::Invalid) << st.error().message();
    EXPECT_TRUE(fs::is_empty(outside));

    // A link at the target is replaced itself; what it pointed to stays.
    std::ofstream(fs::path(outside) / "t") << "outside";
    link(fs::path(outside) / "t", fs::path(root) / "t", false);
    ASSERT_TRUE(unsupported.empty()) << unsupported;
    StringSource inside("inside");
    ASSERT_TRUE(sync::writeLocal(root, "t", inside));
    EXPECT_EQ(get("t"), "inside");
    EXPECT_EQ(readRegularFile(fs::path(outside) / "t"), "outside");

    StringSource dotdot("x");
    st = sync::writeLocal(root, "a/../../x", dotdot);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::Invalid);
}

}  // namespace
