// The development server's store against a real temporary workspace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "devserver/auth.h"
#include "devserver/store.h"
#include "internal/platform/sha256.h"
#include "tests/support/temp_dir.h"

namespace vornlet::devserver {
namespace {

namespace fs = std::filesystem;

// The digest the store records, for the expected values.
std::string sha256Hex(std::string_view data) { return platform::sha256Hex(data).value(); }

class DevserverStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = testing::hostPath(tmp_.str());
        ws_ = base_ / "ws";
        state_ = base_ / "state";
        fs::create_directories(ws_);
        reopen();
    }
    void TearDown() override { store_.reset(); }

    void reopen(std::int64_t capacity = Store::kUnlimited) {
        store_.reset();
        auto s = Store::open(ws_.string(), state_.string(), capacity);
        ASSERT_TRUE(s) << s.error().message();
        store_ = std::move(*s);
        store_->setClock([this] { return realtimeNs() + aheadNs_.load(); });
    }

    // Every file changed so far looks, to the store, older than the time a
    // file is given to settle (a second more than that).
    void ageFiles() { aheadNs_ += 3'000'000'000; }

    static std::int64_t realtimeNs() {
        struct timespec t {};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    // A put that the store must be able to carry out (accepted or refused).
    Outcome put(const std::string& path, const std::string& content, std::int64_t base) {
        return putClaiming(path, content, static_cast<std::int64_t>(content.size()), sha256Hex(content), base);
    }

    Outcome putClaiming(const std::string& path, const std::string& content, std::int64_t size, const std::string& sha,
                        std::int64_t base) {
        auto r = tryPut(path, content, size, sha, base);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : Outcome{0, "error: " + r.error().message()};
    }

    base::Result<Outcome> tryPut(const std::string& path, const std::string& content, std::int64_t size,
                                 const std::string& sha, std::int64_t base) {
        auto u = store_->beginUpload(size);
        if (!u) {
            return base::fail(u.error());
        }
        // Two pieces, as content arrives over the wire.
        const std::size_t half = content.size() / 2;
        EXPECT_TRUE((*u)->write(content.data(), half));
        EXPECT_TRUE((*u)->write(content.data() + half, content.size() - half));
        return store_->commitUpload(**u, path, size, sha, base);
    }

    Outcome remove(const std::string& path, std::int64_t base) {
        auto r = store_->remove(path, base);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : Outcome{0, "error: " + r.error().message()};
    }

    std::string readWorkspace(const std::string& path) {
        std::ifstream in(ws_ / path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void writeWorkspace(const std::string& path, const std::string& content) {
        fs::create_directories((ws_ / path).parent_path());
        std::ofstream(ws_ / path, std::ios::binary | std::ios::trunc) << content;
    }

    std::string readThrough(const std::string& path) {
        auto r = store_->openForRead(path);
        EXPECT_TRUE(r) << r.error().message();
        if (!r) {
            return {};
        }
        std::string out;
        char buf[7];  // small on purpose: the reader is used piece by piece
        for (;;) {
            auto n = (*r)->read(buf, sizeof buf);
            EXPECT_TRUE(n);
            if (!n || *n == 0) {
                return out;
            }
            out.append(buf, *n);
        }
    }

    std::map<std::string, StoredFile> manifest() {
        auto m = store_->manifest();
        EXPECT_TRUE(m) << m.error().message();
        std::map<std::string, StoredFile> out;
        if (m) {
            for (auto& f : *m) {
                out[f.path] = f;
            }
        }
        return out;
    }

    std::vector<std::string> workspaceNames() {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(ws_)) {
            names.push_back(fs::relative(e.path(), ws_).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir tmp_;
    fs::path base_, ws_, state_;
    std::atomic<std::int64_t> aheadNs_{0};
    std::unique_ptr<Store> store_;
};

TEST_F(DevserverStoreTest, PutAcceptsOnlyTheCurrentRevisionAsBase) {
    const Outcome first = put("docs/a.txt", "one", 0);
    ASSERT_EQ(first.reason, "");
    EXPECT_GT(first.revision, 0);
    EXPECT_EQ(readWorkspace("docs/a.txt"), "one");

    // A second writer that never saw the file is refused.
    EXPECT_EQ(put("docs/a.txt", "other", 0).reason, "conflict");

    const Outcome second = put("docs/a.txt", "two", first.revision);
    ASSERT_EQ(second.reason, "");
    EXPECT_GT(second.revision, first.revision);

    // The old base is stale now, also for identical content.
    const Outcome stale = put("docs/a.txt", "two", first.revision);
    EXPECT_EQ(stale.reason, "conflict");
    EXPECT_EQ(stale.revision, 0);
    EXPECT_EQ(readWorkspace("docs/a.txt"), "two");
    EXPECT_EQ(workspaceNames(), (std::vector<std::string>{"docs", "docs/a.txt"}));

    auto m = manifest();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m["docs/a.txt"].revision, second.revision);
    EXPECT_EQ(m["docs/a.txt"].sha256, sha256Hex("two"));
    EXPECT_EQ(m["docs/a.txt"].size, 3);
    EXPECT_FALSE(m["docs/a.txt"].deleted);
}

TEST_F(DevserverStoreTest, ContentMustMatchTheAnnouncedSizeAndDigest) {
    EXPECT_EQ(putClaiming("a.txt", "abc", 3, sha256Hex("abd"), 0).reason, "digest mismatch");
    EXPECT_EQ(putClaiming("a.txt", "abc", 4, sha256Hex("abc"), 0).reason, "digest mismatch");
    // Upper-case hex is not the digest format.
    std::string upper = sha256Hex("abc");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(putClaiming("a.txt", "abc", 3, upper, 0).reason, "digest mismatch");
    // Nothing was written, and no temporary file is left behind.
    EXPECT_TRUE(workspaceNames().empty());
    EXPECT_TRUE(manifest().empty());
}

TEST_F(DevserverStoreTest, DeleteLeavesAMarkerAndReCreationNeedsItsRevision) {
    const Outcome created = put("a.txt", "x", 0);
    ASSERT_EQ(created.reason, "");

    EXPECT_EQ(remove("a.txt", created.revision + 100).reason, "conflict");
    EXPECT_EQ(remove("a.txt", 0).reason, "conflict");
    EXPECT_TRUE(fs::exists(ws_ / "a.txt"));

    const Outcome del = remove("a.txt", created.revision);
    ASSERT_EQ(del.reason, "");
    EXPECT_GT(del.revision, created.revision);
    EXPECT_FALSE(fs::exists(ws_ / "a.txt"));

    auto m = manifest();
    ASSERT_EQ(m.count("a.txt"), 1u);
    EXPECT_TRUE(m["a.txt"].deleted);
    EXPECT_EQ(m["a.txt"].revision, del.revision);

    // Deleting again at the marker's revision changes nothing.
    const Outcome again = remove("a.txt", del.revision);
    EXPECT_EQ(again.reason, "");
    EXPECT_EQ(again.revision, del.revision);
    EXPECT_EQ(remove("never.txt", 0).reason, "not found");

    auto gone = store_->openForRead("a.txt");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), base::ErrorKind::NotFound);

    // Re-creation must name the marker as its base.
    EXPECT_EQ(put("a.txt", "y", 0).reason, "conflict");
    EXPECT_EQ(put("a.txt", "y", created.revision).reason, "conflict");
    const Outcome back = put("a.txt", "y", del.revision);
    ASSERT_EQ(back.reason, "");
    EXPECT_GT(back.revision, del.revision);
    EXPECT_EQ(readThrough("a.txt"), "y");
    EXPECT_FALSE(manifest()["a.txt"].deleted);
}

// A client that replaces folder d/ by a file d deletes d's files first; the
// folder they leave must not block the file, nor, in the other direction, a
// file the folder's files.
TEST_F(DevserverStoreTest, AFolderEmptiedByDeletionsMakesWayForAFileOfItsName) {
    struct Case {
        const char* name;
        std::vector<std::string> files;                 // put first, each new
        std::vector<std::string> deleted;               // then deleted at their revisions, after the shell
        std::function<void(const fs::path& ws)> shell;  // what the shell does before; may be empty
        std::string reason;                             // of the put of "d" that follows
        std::vector<std::string> workspace;             // the workspace afterwards
    };
    const std::vector<Case> cases = {
        {"the folder's only file", {"d/x"}, {"d/x"}, nullptr, "", {"d"}},
        {"folders emptied inside it too", {"d/e/x", "d/y"}, {"d/e/x", "d/y"}, nullptr, "", {"d"}},
        {"a folder that still holds a file stays",
         {"d/x", "d/keep"},
         {"d/x"},
         nullptr,
         "a folder of that name holds files",
         {"d", "d/keep"}},
        {"a folder that holds what the store never lists stays",
         {"d/x"},
         {"d/x"},
         [](const fs::path& ws) { std::ofstream(ws / "d" / (std::string(kTempPrefix) + "shell")) << "t"; },
         "a folder of that name holds files",
         {"d", "d/" + std::string(kTempPrefix) + "shell"}},
        {"a folder the shell emptied", {}, {}, [](const fs::path& ws) { fs::create_directories(ws / "d"); }, "", {"d"}},
        {"a folder emptied inside one that holds a file",
         {"d/e/x", "d/keep"},
         {"d/e/x"},
         nullptr,
         "a folder of that name holds files",
         {"d", "d/keep"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        fs::remove_all(ws_);
        fs::remove_all(state_);
        fs::create_directories(ws_);
        reopen();
        std::map<std::string, std::int64_t> rev;
        for (const auto& f : c.files) {
            const Outcome o = put(f, "content of " + f, 0);
            ASSERT_EQ(o.reason, "") << f;
            rev[f] = o.revision;
        }
        if (c.shell) {
            c.shell(ws_);
        }
        for (const auto& f : c.deleted) {
            ASSERT_EQ(remove(f, rev[f]).reason, "") << f;
        }
        const Outcome file = put("d", "now a file", 0);
        EXPECT_EQ(file.reason, c.reason);
        EXPECT_EQ(workspaceNames(), c.workspace);
        if (c.reason.empty()) {
            EXPECT_EQ(readWorkspace("d"), "now a file");
            EXPECT_EQ(manifest()["d"].revision, file.revision);
        }
    }

    // The reverse: the file goes, and a folder of its name takes its place.
    store_.reset();
    fs::remove_all(ws_);
    fs::remove_all(state_);
    fs::create_directories(ws_);
    reopen();
    const Outcome file = put("d", "a file", 0);
    ASSERT_EQ(file.reason, "");
    ASSERT_EQ(remove("d", file.revision).reason, "");
    EXPECT_EQ(put("d/x", "in a folder", 0).reason, "");
    EXPECT_EQ(workspaceNames(), (std::vector<std::string>{"d", "d/x"}));
    EXPECT_EQ(readWorkspace("d/x"), "in a folder");
}

TEST_F(DevserverStoreTest, RescanPicksUpWhatTheShellDid) {
    const Outcome kept = put("kept.txt", "same", 0);
    const Outcome edited = put("dir/edited.txt", "before", 0);
    const Outcome removed = put("dir/removed.txt", "bye", 0);
    ASSERT_EQ(kept.reason + edited.reason + removed.reason, "");

    // Rewritten with the same bytes: a new mtime but no new revision.
    writeWorkspace("kept.txt", "same");
    writeWorkspace("dir/edited.txt", "after, and longer");
    fs::remove(ws_ / "dir/removed.txt");
    writeWorkspace("new/deep/file.bin", std::string("\0\1\2", 3));
    // Our own temporaries never show up.
    writeWorkspace(std::string(kTempPrefix) + "leftover", "tmp");

    auto m = manifest();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m["kept.txt"].revision, kept.revision);
    EXPECT_GT(m["dir/edited.txt"].revision, removed.revision);
    EXPECT_EQ(m["dir/edited.txt"].sha256, sha256Hex("after, and longer"));
    EXPECT_EQ(m["dir/edited.txt"].size, 17);
    EXPECT_TRUE(m["dir/removed.txt"].deleted);
    EXPECT_GT(m["dir/removed.txt"].revision, removed.revision);
    EXPECT_EQ(m["new/deep/file.bin"].sha256, sha256Hex(std::string("\0\1\2", 3)));
    EXPECT_FALSE(m["new/deep/file.bin"].deleted);

    // A second scan with nothing changed gives the same revisions.
    auto again = manifest();
    for (const auto& [path, f] : m) {
        EXPECT_EQ(again[path].revision, f.revision) << path;
    }

    // A file the shell re-creates at a deleted path is live again.
    writeWorkspace("dir/removed.txt", "hello again");
    auto third = manifest();
    EXPECT_FALSE(third["dir/removed.txt"].deleted);
    EXPECT_GT(third["dir/removed.txt"].revision, m["dir/removed.txt"].revision);
}

TEST_F(DevserverStoreTest, ShellEditsCountBeforeTheNextManifest) {
    const Outcome created = put("a.txt", "v1", 0);
    ASSERT_EQ(created.reason, "");
    writeWorkspace("a.txt", "edited in the shell");
    // The client still holds the old revision: its put must not silently
    // replace the shell's edit.
    EXPECT_EQ(put("a.txt", "v2", created.revision).reason, "conflict");
    EXPECT_EQ(readWorkspace("a.txt"), "edited in the shell");

    // A get delivers the edit under a new revision.
    auto r = store_->openForRead("a.txt");
    ASSERT_TRUE(r);
    EXPECT_GT((*r)->entry().revision, created.revision);
    EXPECT_EQ((*r)->entry().sha256, sha256Hex("edited in the shell"));

    // The same holds for a delete of a file the shell removed meanwhile.
    const Outcome b = put("b.txt", "b", 0);
    fs::remove(ws_ / "b.txt");
    EXPECT_EQ(remove("b.txt", b.revision).reason, "conflict");

    // And for a file the shell made where the store knows none, or only a
    // deletion: a put there replaces nothing it did not see.
    const Outcome gone = remove("b.txt", manifest()["b.txt"].revision);
    ASSERT_EQ(gone.reason, "");
    writeWorkspace("b.txt", "made again in the shell");
    writeWorkspace("c.txt", "made in the shell");
    EXPECT_EQ(put("b.txt", "mine", gone.revision).reason, "conflict");
    EXPECT_EQ(put("c.txt", "mine", 0).reason, "conflict");
    EXPECT_EQ(readWorkspace("b.txt"), "made again in the shell");
    EXPECT_EQ(readWorkspace("c.txt"), "made in the shell");
    auto m = manifest();
    EXPECT_EQ(m["b.txt"].sha256, sha256Hex("made again in the shell"));
    EXPECT_GT(m["b.txt"].revision, gone.revision);
    EXPECT_EQ(m["c.txt"].sha256, sha256Hex("made in the shell"));
}

// Uploads committed together are judged one after another, exactly as
// separate commits would be: a refusal or a conflict in the middle is that
// upload's alone, and a later upload of the same path is judged against
// the earlier one's revision.
TEST_F(DevserverStoreTest, UploadsCommittedTogetherAreJudgedInTheirOrder) {
    const Outcome existing = put("d/x.txt", "old", 0);
    ASSERT_EQ(existing.reason, "");
    // A folder that the shell emptied: a file of its name takes its place.
    fs::create_directories(ws_ / "k");
    struct Row {
        std::string what;
        std::string path;
        std::string content;
        std::string claimed = {};  // the digest announced; empty: the content's own
        std::int64_t base = 0;
        std::string reason = {};  // expected refusal; empty: accepted
    };
    const std::vector<Row> rows = {
        {.what = "new file", .path = "a.txt", .content = "a1"},
        {.what = "same path, stale base", .path = "a.txt", .content = "a2", .base = 0, .reason = "conflict"},
        {.what = "wrong digest",
         .path = "b.txt",
         .content = "b",
         .claimed = sha256Hex("c"),
         .reason = "digest mismatch"},
        {.what = "replaces a file at its revision", .path = "d/x.txt", .content = "new", .base = existing.revision},
        {.what = "a new folder", .path = "e/f/g.txt", .content = "g"},
        {.what = "not canonical", .path = "e/../h", .content = "h", .reason = "invalid path"},
        {.what = "over a folder that holds files",
         .path = "d",
         .content = "d",
         .reason = "a folder of that name holds files"},
        {.what = "over an empty folder", .path = "k", .content = "k"},
    };
    std::vector<PendingUpload> batch;
    for (const Row& r : rows) {
        auto u = store_->beginUpload(static_cast<std::int64_t>(r.content.size()));
        ASSERT_TRUE(u) << u.error().message();
        ASSERT_TRUE((*u)->write(r.content.data(), r.content.size()));
        batch.push_back({std::move(*u), r.path, static_cast<std::int64_t>(r.content.size()),
                         r.claimed.empty() ? sha256Hex(r.content) : r.claimed, r.base});
    }
    const auto results = store_->commitUploads(batch);
    ASSERT_EQ(results.size(), rows.size());
    std::int64_t last = existing.revision;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        ASSERT_TRUE(results[i]) << results[i].error().message();
        EXPECT_EQ(results[i]->reason, rows[i].reason);
        if (rows[i].reason.empty()) {
            // Revisions in the order of the batch.
            EXPECT_GT(results[i]->revision, last);
            last = results[i]->revision;
        } else {
            EXPECT_EQ(results[i]->revision, 0);
        }
    }
    batch.clear();
    EXPECT_EQ(readWorkspace("a.txt"), "a1");
    EXPECT_EQ(readWorkspace("d/x.txt"), "new");
    EXPECT_EQ(readWorkspace("e/f/g.txt"), "g");
    // No temporary file of a refused upload is left.
    EXPECT_EQ(workspaceNames(), (std::vector<std::string>{"a.txt", "d", "d/x.txt", "e", "e/f", "e/f/g.txt", "k"}));
    EXPECT_EQ(readWorkspace("k"), "k");
    // What the memory holds is what the database holds.
    reopen();
    auto m = manifest();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m["a.txt"].revision, results[0]->revision);
    EXPECT_EQ(m["a.txt"].sha256, sha256Hex("a1"));
    EXPECT_EQ(m["d/x.txt"].revision, results[3]->revision);
    EXPECT_EQ(m["e/f/g.txt"].revision, results[4]->revision);
}

TEST_F(DevserverStoreTest, StateSurvivesARestart) {
    const Outcome a = put("a.txt", "a", 0);
    const Outcome b = put("b.txt", "b", 0);
    ASSERT_EQ(remove("b.txt", b.revision).reason, "");
    auto before = manifest();
    reopen();
    auto after = manifest();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after["a.txt"].revision, a.revision);
    EXPECT_EQ(after["b.txt"].revision, before["b.txt"].revision);
    EXPECT_TRUE(after["b.txt"].deleted);
    // Revisions keep growing past everything handed out before.
    const Outcome c = put("c.txt", "c", 0);
    EXPECT_GT(c.revision, before["b.txt"].revision);
    EXPECT_EQ(put("a.txt", "a2", 0).reason, "conflict");
    EXPECT_EQ(put("a.txt", "a2", a.revision).reason, "");
}

TEST_F(DevserverStoreTest, NonCanonicalPathsAreRefused) {
    const std::vector<std::string> bad = {"",
                                          "/abs",
                                          "a/../b",
                                          "..",
                                          "./a",
                                          "a/./b",
                                          "a//b",
                                          "a/",
                                          "a\\b",
                                          std::string("a\0b", 3),
                                          ".",
                                          "../x",
                                          "/",
                                          std::string(kTempPrefix) + "x",
                                          "d/" + std::string(kTempPrefix) + "x"};
    for (const auto& p : bad) {
        SCOPED_TRACE(::testing::PrintToString(p));
        EXPECT_FALSE(isCanonicalPath(p));
        EXPECT_EQ(put(p, "x", 0).reason, "invalid path");
        EXPECT_EQ(remove(p, 0).reason, "invalid path");
        auto r = store_->openForRead(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
    }
    for (const std::string good : {"a", "a/b.c", "文档/报告.txt", ".hidden/x", "a..b", "..a"}) {
        EXPECT_TRUE(isCanonicalPath(good)) << good;
    }
    EXPECT_TRUE(workspaceNames().empty());
    EXPECT_TRUE(fs::is_empty(base_ / "ws"));
}

TEST_F(DevserverStoreTest, SymbolicLinksAreNeverFollowed) {
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directory_symlink(outside, ws_ / "linkdir");
    fs::create_symlink(outside / "secret.txt", ws_ / "linkfile");

    auto m = manifest();
    EXPECT_TRUE(m.empty());

    for (const std::string p : {"linkdir/secret.txt", "linkfile"}) {
        auto r = store_->openForRead(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().kind(), base::ErrorKind::NotFound) << p;
    }
    const auto through = tryPut("linkdir/new.txt", "x", 1, sha256Hex("x"), 0);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message(), "open linkdir: Not a directory");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(remove("linkdir/secret.txt", 0).reason, "not found");
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));

    // A put at the link's own path replaces the link, not its target.
    ASSERT_EQ(put("linkfile", "mine", 0).reason, "");
    EXPECT_FALSE(fs::is_symlink(ws_ / "linkfile"));
    std::ifstream in(outside / "secret.txt");
    std::string secret;
    in >> secret;
    EXPECT_EQ(secret, "secret");
}

TEST_F(DevserverStoreTest, AnUploadDroppedUncommittedLeavesNoFile) {
    {
        auto u = store_->beginUpload(3);
        ASSERT_TRUE(u);
        ASSERT_TRUE((*u)->write("abc", 3));
        EXPECT_EQ(workspaceNames().size(), 1u);
    }
    EXPECT_TRUE(workspaceNames().empty());
}

TEST_F(DevserverStoreTest, UploadsStayWithinTheCapacity) {
    reopen(10);
    ASSERT_EQ(put("a", "123456", 0).reason, "");
    EXPECT_EQ(store_->liveBytes(), 6);
    EXPECT_EQ(store_->spaceRefusal("b", 5), "disk limit: needs 5 bytes, 4 bytes left");
    EXPECT_EQ(store_->spaceRefusal("b", 4), "");
    EXPECT_EQ(put("b", "12345", 0).reason, "disk limit: needs 5 bytes, 4 bytes left");
    EXPECT_FALSE(fs::exists(ws_ / "b"));
    // A replacement counts without the file it replaces.
    const std::int64_t rev = manifest()["a"].revision;
    EXPECT_EQ(store_->spaceRefusal("a", 10), "");
    ASSERT_EQ(put("a", "1234567890", rev).reason, "");
    EXPECT_EQ(store_->liveBytes(), 10);
    EXPECT_EQ(store_->spaceRefusal("b", 1), "disk limit: needs 1 byte, 0 bytes left");
    // Files the shell makes count once seen; deletions free their space.
    writeWorkspace("shell.txt", "xy");
    manifest();
    EXPECT_EQ(store_->liveBytes(), 12);
    ASSERT_EQ(remove("a", manifest()["a"].revision).reason, "");
    EXPECT_EQ(store_->liveBytes(), 2);
    EXPECT_EQ(put("b", "12345678", 0).reason, "");
    // The figure survives a restart.
    reopen(10);
    EXPECT_EQ(store_->liveBytes(), 10);
}

TEST_F(DevserverStoreTest, AnUploadWritesNoMoreThanItAnnounced) {
    auto u = store_->beginUpload(4);
    ASSERT_TRUE(u);
    ASSERT_TRUE((*u)->write("0123456789", 10));
    ASSERT_TRUE((*u)->write("more", 4));
    EXPECT_EQ((*u)->size(), 14);
    const auto names = workspaceNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::file_size(ws_ / names[0]), 4u);
    auto out = store_->commitUpload(**u, "a", 4, sha256Hex("0123"), 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->reason, "digest mismatch");
}

TEST_F(DevserverStoreTest, TheStateBelongsToOneStoreAndItsLeftoversAreCleared) {
    writeWorkspace(std::string(kTempPrefix) + "cut-short", "half an upload");
    writeWorkspace("sub/" + std::string(kTempPrefix) + "not-ours", "x");
    reopen();
    EXPECT_EQ(workspaceNames(), (std::vector<std::string>{"sub", "sub/" + std::string(kTempPrefix) + "not-ours"}));
    auto second = Store::open(ws_.string(), state_.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "state directory " + state_.string() + " is in use by another vornlet-devserver");
}

// Drops, for the calling thread only, the capabilities that let root read
// and search any file, so that file modes hold even when the tests run as
// root; restores them when it goes.
class FileModesHold {
public:
    FileModesHold() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        }
        EXPECT_EQ(::syscall(SYS_capset, &header_, reduced), 0);
    }
    ~FileModesHold() { ::syscall(SYS_capset, &header_, saved_); }
    FileModesHold(const FileModesHold&) = delete;
    FileModesHold& operator=(const FileModesHold&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
};

TEST_F(DevserverStoreTest, WhatCannotBeReadFailsTheManifestAndIsNeverTakenForDeleted) {
    struct Case {
        const char* what;
        const char* chmodPath;
        fs::perms mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a directory that cannot be listed", "d", fs::perms::owner_write | fs::perms::owner_exec,
         "list d: Permission denied"},
        {"a directory whose entries cannot be stat'ed", "d", fs::perms::owner_read | fs::perms::owner_write, "stat d/"},
        {"a changed file that cannot be read", "d/a.txt", fs::perms::owner_write, "open d/a.txt: Permission denied"},
    };
    ASSERT_EQ(put("d/a.txt", "a", 0).reason, "");
    ASSERT_EQ(put("d/sub/b.txt", "b", 0).reason, "");
    const auto before = manifest();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = ws_ / c.chmodPath;
        const fs::perms mode = fs::status(target).permissions();
        fs::permissions(target, c.mode);
        {
            FileModesHold modes;
            auto m = store_->manifest();
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().kind(), base::ErrorKind::Io);
            EXPECT_TRUE(m.error().message().starts_with(c.error)) << m.error().message();
        }
        fs::permissions(target, mode);
        const auto after = manifest();
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [path, f] : before) {
            EXPECT_FALSE(after.at(path).deleted) << path;
            EXPECT_EQ(after.at(path).revision, f.revision) << path;
        }
    }
    // Nor does a get take an unreadable file for a deleted one.
    fs::permissions(ws_ / "d/a.txt", fs::perms::none);
    {
        FileModesHold modes;
        auto r = store_->openForRead("d/a.txt");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "open d/a.txt: Permission denied");
    }
    fs::permissions(ws_ / "d/a.txt", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(manifest()["d/a.txt"].deleted);
}

// Bytes this process has read through read() and the like.
std::int64_t bytesReadSoFar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST_F(DevserverStoreTest, TheDigestCacheKeysOnInodeSizeAndBothTimes) {
    const std::string big(8 << 20, 'x');
    writeWorkspace("big.bin", big);
    writeWorkspace("same-size.txt", "before");
    writeWorkspace("swapped.txt", "first!");
    // Files changed just before they are read are read again next time;
    // these are to be older than that.
    ageFiles();
    auto first = manifest();
    ASSERT_EQ(first.size(), 3u);

    const std::int64_t readBefore = bytesReadSoFar();
    auto second = manifest();
    EXPECT_LT(bytesReadSoFar() - readBefore, 1 << 20) << "unchanged files were read again";
    for (const auto& [path, f] : first) {
        EXPECT_EQ(second[path].revision, f.revision) << path;
    }

    // Same size, modification time put back: only the change time tells.
    struct stat st {};
    ASSERT_EQ(::stat((ws_ / "same-size.txt").c_str(), &st), 0);
    writeWorkspace("same-size.txt", "after!");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws_ / "same-size.txt").c_str(), times, 0), 0);
    // Another file with the same size and times renamed over it: only the
    // inode tells.
    ASSERT_EQ(::stat((ws_ / "swapped.txt").c_str(), &st), 0);
    writeWorkspace("other", "second");
    const struct timespec swappedTimes[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws_ / "other").c_str(), swappedTimes, 0), 0);
    fs::rename(ws_ / "other", ws_ / "swapped.txt");

    auto third = manifest();
    EXPECT_EQ(third["same-size.txt"].sha256, sha256Hex("after!"));
    EXPECT_GT(third["same-size.txt"].revision, first["same-size.txt"].revision);
    EXPECT_EQ(third["swapped.txt"].sha256, sha256Hex("second"));
    EXPECT_GT(third["swapped.txt"].revision, first["swapped.txt"].revision);
    EXPECT_EQ(third["big.bin"].revision, first["big.bin"].revision);
}

// A file changed just before it was read may be changed again within the
// same timestamp: its digest is not trusted until its change has settled,
// and then it is, without another reading.
TEST_F(DevserverStoreTest, AFileChangedJustBeforeItWasReadIsReadAgainUntilItSettles) {
    const std::string content(4 << 20, 'r');
    writeWorkspace("fresh.bin", content);
    struct Step {
        const char* description = "";
        bool age = false;   // the files grow older than the settling time first
        bool read = false;  // the manifest reads the file
    };
    const std::vector<Step> steps = {
        {.description = "first look", .read = true},
        {.description = "changed just before that look: read again", .read = true},
        {.description = "still unsettled when last read: read once more", .age = true, .read = true},
        {.description = "settled when last read: the digest holds"},
    };
    std::int64_t revision = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.description);
        if (step.age) {
            ageFiles();
        }
        const std::int64_t before = bytesReadSoFar();
        auto m = manifest();
        const std::int64_t read = bytesReadSoFar() - before;
        EXPECT_EQ(read >= static_cast<std::int64_t>(content.size()), step.read) << read << " bytes read";
        EXPECT_EQ(m["fresh.bin"].recheck, !step.age && step.read);
        EXPECT_EQ(m["fresh.bin"].sha256, sha256Hex(content));
        // Reading it again is no change.
        if (revision != 0) {
            EXPECT_EQ(m["fresh.bin"].revision, revision);
        }
        revision = m["fresh.bin"].revision;
    }
}

TEST_F(DevserverStoreTest, HashingHoldsNoLockAgainstOtherClients) {
    // While a large file is being hashed, a put and a get of other files go
    // through; under the lock they would wait for the hash to end, here
    // for ever, since the hash waits for them.
    ASSERT_EQ(put("other.txt", "other", 0).reason, "");
    struct Case {
        const char* what;
        std::function<void(Store&)> hashing;
    };
    const std::vector<Case> cases = {
        {"manifest", [](Store& s) { EXPECT_TRUE(s.manifest()); }},
        {"get", [](Store& s) { EXPECT_TRUE(s.openForRead("large.bin")); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeWorkspace("large.bin", std::string(1 << 20, static_cast<char>('a' + round)));
        const std::string name = "during-" + std::to_string(round++) + ".txt";
        std::future<bool> meanwhile;
        store_->setHashHook([&](std::string_view path) {
            if (path != "large.bin" || meanwhile.valid()) {
                return;
            }
            meanwhile = std::async(std::launch::async, [&] {
                const Outcome o = put(name, "meanwhile", 0);
                auto r = store_->openForRead("other.txt");
                return o.reason.empty() && r.has_value();
            });
            EXPECT_EQ(meanwhile.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "a put and a get waited for the hash";
        });
        c.hashing(*store_);
        store_->setHashHook({});
        ASSERT_TRUE(meanwhile.valid()) << "large.bin was not hashed";
        const bool others = meanwhile.get();
        EXPECT_TRUE(others);
    }
}

}  // namespace
}  // namespace vornlet::devserver
