// File synchronisation end to end: the built vornlet program (one or two
// copies, each with its own home and sync root) against the development
// server on 127.0.0.1, or against scripted peers where a misbehaving service
// is needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/http.h"
#include "internal/platform/sha256.h"
#include "internal/sync/index.h"
#include "internal/sync/status_board.h"
#include "tests/httpserver/server.h"
#include "tests/support/process.h"
#include "tests/support/random_key.h"
#include "tests/support/rounds.h"
#include "tests/support/temp_dir.h"
#include "tests/wspeer/ws_peer.h"

namespace vornlet::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kVornlet = VORNLET_BIN_DIR "/vornlet";
const std::string kDevserver = VORNLET_BIN_DIR "/vornlet-devserver";

void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Through a temporary (named so that the scan skips it) and a rename, so
    // a scan never sees half a file.
    const fs::path tmp = p.parent_path() / (".vornlet.tmp.e2e-" + p.filename().string());
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, p);
}

// Polls `cond` every 100 ms for up to `limit`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// The entry the client's stored index holds for `path` under `root`, if the
// index can be read and lists it. The index is rewritten by a rename, so a
// read never sees half of it.
std::optional<sync::LocalEntry> indexEntry(const fs::path& root, const std::string& path) {
    auto entries = sync::LocalIndex{root.string()}.Load();
    if (!entries) {
        return std::nullopt;
    }
    for (const auto& e : *entries) {
        if (e.Path == path) {
            return e;
        }
    }
    return std::nullopt;
}

// Every regular file under `dir` (state directories left out), relative, sorted.
std::vector<std::string> filesUnder(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        if (rel == ".vornlet" || rel.starts_with(".vornlet/") || rel.find(".vornlet.tmp.") != std::string::npos) {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->is_regular_file()) {
            out.push_back(rel);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class SyncE2E : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = hostPath(tmp_.str());
        workspace_ = base_ / "workspace";
        fs::create_directories(workspace_);
        ASSERT_TRUE(fs::exists(kVornlet)) << kVornlet << " is not built";
        ASSERT_TRUE(fs::exists(kDevserver)) << kDevserver << " is not built";
    }
    void TearDown() override {
        clients_.clear();
        server_.reset();
    }

    // Starts (or restarts, on the same port) the development server.
    // The server's key comes from a key file; the admin calls are on.
    void startServer(std::vector<std::string> extra = {}, std::uint16_t port = 0) {
        std::ofstream(base_ / "cdk") << key_ << "\n";
        SpawnOptions o;
        o.argv = {kDevserver,
                  "--listen",
                  "127.0.0.1:" + std::to_string(port),
                  "--port-file",
                  (base_ / "port").string(),
                  "--workspace",
                  workspace_.string(),
                  "--state",
                  (base_ / "state").string(),
                  "--shell",
                  "cat",
                  "--cdk-file",
                  (base_ / "cdk").string(),
                  "--test-hooks"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        if (serverWithoutFileAccessOverride_ && ::geteuid() == 0) {
            // File modes hold for the server even when the tests run as root.
            o.argv.insert(o.argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"});
        }
        o.env = {{"HOME", (base_ / "server-home").string()}};
        server_ = std::make_unique<Process>(o);
        const std::string marker = "listening on http://127.0.0.1:";
        auto announced = [&marker](const std::string& out) {
            const auto at = out.find(marker);
            return at != std::string::npos && out.find('\n', at) != std::string::npos;
        };
        ASSERT_TRUE(server_->waitOut(announced, 20s)) << server_->out() << server_->err();
        const std::string out = server_->out();
        std::size_t pos = out.find(marker) + marker.size();
        std::string digits;
        while (pos < out.size() && std::isdigit(static_cast<unsigned char>(out[pos])) != 0) {
            digits.push_back(out[pos++]);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(digits));
    }

    [[nodiscard]] std::string api() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

    // Starts a client named `name` on its own root with its terminal input
    // closed at once: the terminal ends, the synchronisation goes on until
    // SIGINT.
    Process& startClient(const std::string& name, std::string apiUrl = {},
                         const std::map<std::string, std::string>& extraEnv = {}) {
        const fs::path root = rootOf(name);
        fs::create_directories(root);
        fs::create_directories(base_ / ("home-" + name));
        SpawnOptions o;
        o.argv = {kVornlet};
        o.env = {{"HOME", (base_ / ("home-" + name)).string()},
                 {"VUK_API", apiUrl.empty() ? api() : apiUrl},
                 {"VUK_CDK", key_}};
        o.env.insert(extraEnv.begin(), extraEnv.end());
        o.cwd = root.string();
        clients_.push_back(std::make_unique<Process>(o));
        clients_.back()->closeStdin();
        return *clients_.back();
    }

    [[nodiscard]] fs::path rootOf(const std::string& name) const { return base_ / ("root-" + name); }

    static void interruptAndExpectZero(Process& p) {
        p.signal(SIGINT);
        const auto status = p.wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGINT; stderr: " << p.err();
        EXPECT_EQ(*status, 0) << p.err();
    }

    void admin(const std::string& call) {
        net::HttpRequest req{"POST", "http://127.0.0.1:" + std::to_string(port_) + "/admin/" + call, {}, ""};
        auto reply = net::httpDo({}, req);
        ASSERT_TRUE(reply) << reply.error().message();
        ASSERT_EQ(reply->status, 200) << reply->body;
    }

    static auto hasText(const fs::path& p, std::string text) {
        return [p, text = std::move(text)] { return readRegularFile(p) == text; };
    }
    static auto isGone(const fs::path& p) {
        return [p] { return !fs::exists(fs::symlink_status(p)); };
    }
    // The client of `root` has stored an index that records `path` as agreed
    // at the content `text`: the round that transferred it has ended.
    static auto indexAgrees(const fs::path& root, std::string path, const std::string& text) {
        return [root, path = std::move(path), digest = platform::sha256Hex(text).value()] {
            const auto e = indexEntry(root, path);
            return e && e->State == "clean" && e->BaseSHA256 == digest && e->BaseRevision > 0;
        };
    }

    TempDir tmp_;
    fs::path base_;
    fs::path workspace_;
    const std::string key_ = randomKey();
    bool serverWithoutFileAccessOverride_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> server_;
    std::vector<std::unique_ptr<Process>> clients_;
};

TEST_F(SyncE2E, TwoClientsConverge) {
    startServer();
    Process& a = startClient("a");
    Process& b = startClient("b");
    const fs::path ra = rootOf("a"), rb = rootOf("b");

    writeText(ra / "a.txt", "first from a\n");
    writeText(ra / "dir/sub/b.bin", std::string("\0\1\2binary", 9));
    writeText(ra / "empty", "");
    ASSERT_TRUE(eventually(hasText(rb / "a.txt", "first from a\n"))) << b.err();
    ASSERT_TRUE(eventually(hasText(rb / "dir/sub/b.bin", std::string("\0\1\2binary", 9))));
    ASSERT_TRUE(eventually(hasText(rb / "empty", "")));

    // An edit on the other side travels back.
    writeText(rb / "a.txt", "edited by b\n");
    ASSERT_TRUE(eventually(hasText(ra / "a.txt", "edited by b\n"))) << a.err();

    // Deletions on either side.
    fs::remove(ra / "dir/sub/b.bin");
    ASSERT_TRUE(eventually(isGone(rb / "dir/sub/b.bin")));
    fs::remove(rb / "empty");
    ASSERT_TRUE(eventually(isGone(ra / "empty")));

    // A file the remote shell made in the workspace reaches both.
    writeText(workspace_ / "from-remote.txt", "remote\n");
    ASSERT_TRUE(eventually(hasText(ra / "from-remote.txt", "remote\n")));
    ASSERT_TRUE(eventually(hasText(rb / "from-remote.txt", "remote\n")));

    // Excluded files stay where they are.
    writeText(ra / ".env", "SECRET=1\n");
    writeText(ra / "z-last.txt", "marker\n");
    ASSERT_TRUE(eventually(hasText(rb / "z-last.txt", "marker\n")));
    EXPECT_FALSE(fs::exists(rb / ".env"));
    EXPECT_FALSE(fs::exists(workspace_ / ".env"));

    const std::vector<std::string> want = {"a.txt", "from-remote.txt", "z-last.txt"};
    EXPECT_TRUE(eventually([&] { return filesUnder(rb) == want; })) << ::testing::PrintToString(filesUnder(rb));
    std::vector<std::string> wantA = want;
    wantA.insert(wantA.begin(), ".env");
    EXPECT_EQ(filesUnder(ra), wantA);
    interruptAndExpectZero(a);
    interruptAndExpectZero(b);
    // Nothing to report in a conflict-free run.
    EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
    EXPECT_EQ(b.err().find("[sync]"), std::string::npos) << b.err();
}

TEST_F(SyncE2E, ConflictKeepsBothVersions) {
    startServer();
    Process* b = &startClient("b");
    Process& a = startClient("a");
    const fs::path ra = rootOf("a"), rb = rootOf("b");
    writeText(ra / "docs/c.txt", "base\n");
    ASSERT_TRUE(eventually(hasText(rb / "docs/c.txt", "base\n")));
    // b stops only once its index holds the agreed base.
    ASSERT_TRUE(eventually(indexAgrees(rb, "docs/c.txt", "base\n"))) << b->err();
    interruptAndExpectZero(*b);

    // Both sides change the file while b is away.
    writeText(ra / "docs/c.txt", "from a\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "docs/c.txt", "from a\n")));
    writeText(rb / "docs/c.txt", "from b\n");

    b = &startClient("b");
    const std::string prefix = "[sync] 冲突：docs/c.txt 的远端版本已另存为 ";
    const std::string suffix = "，请手动合并\n";
    ASSERT_TRUE(b->waitErr([&](const std::string& e) { return e.find(suffix) != std::string::npos; }, 30s)) << b->err();
    const std::string err = b->err();
    const auto at = err.find(prefix);
    ASSERT_NE(at, std::string::npos) << err;
    const auto end = err.find(suffix, at);
    const std::string copy = err.substr(at + prefix.size(), end - at - prefix.size());
    // docs/c.txt.conflict-remote-YYYYMMDDTHHMMSSZ
    ASSERT_EQ(copy.size(), std::string("docs/c.txt.conflict-remote-").size() + 16) << err;
    EXPECT_TRUE(copy.starts_with("docs/c.txt.conflict-remote-")) << copy;
    EXPECT_EQ(copy[copy.size() - 8], 'T') << copy;
    EXPECT_EQ(copy.back(), 'Z') << copy;
    EXPECT_EQ(readRegularFile(rb / copy), "from a\n");

    // The local version wins in a later round; the copy travels too.
    ASSERT_TRUE(eventually(hasText(workspace_ / "docs/c.txt", "from b\n")));
    ASSERT_TRUE(eventually(hasText(ra / "docs/c.txt", "from b\n"))) << a.err();
    ASSERT_TRUE(eventually(hasText(ra / copy, "from a\n")));
    EXPECT_EQ(readRegularFile(rb / "docs/c.txt"), "from b\n");
    interruptAndExpectZero(a);
    interruptAndExpectZero(*b);
}

// `vornlet status` in a root, as another terminal runs it.
struct StatusRun {
    std::optional<int> exit;
    std::string out;
    std::string err;
};
StatusRun runStatus(const fs::path& root) {
    SpawnOptions o;
    o.argv = {kVornlet, "status"};
    o.env = {{"HOME", (root / "no-home").string()}};
    o.cwd = root.string();
    Process p(o);
    p.closeStdin();
    StatusRun r;
    r.exit = p.wait(10s);
    p.collect();
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string syncLog(const fs::path& root) { return readAll(fs::path(sync::syncLogPath(root.string()))); }

TEST_F(SyncE2E, StatusTellsWhatTheClientDidAndWhenItEnded) {
    startServer();
    Process* a = &startClient("a");
    const fs::path ra = rootOf("a");
    writeText(ra / "docs/a.txt", "hello\n");
    ASSERT_TRUE(eventually(indexAgrees(ra, "docs/a.txt", "hello\n"))) << a->err();
    ASSERT_TRUE(eventually([&] { return syncLog(ra).find(" 上传 docs/a.txt（6 B）\n") != std::string::npos; }))
        << syncLog(ra);

    auto record = sync::decodeStatus(readAll(fs::path(sync::statusFilePath(ra.string()))));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->Pid, a->pid());
    EXPECT_FALSE(record->Stopped);
    StatusRun st = runStatus(ra);
    EXPECT_EQ(st.exit, 0) << st.out << st.err;
    EXPECT_TRUE(st.out.starts_with("客户端：运行中（进程 " + std::to_string(a->pid()) + "，")) << st.out;
    EXPECT_NE(st.out.find("结束，成功\n"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("\n问题：无\n冲突副本：无\n"), std::string::npos) << st.out;
    EXPECT_EQ(st.err, "");

    // Both sides change the file while the client is away: the next run
    // makes a conflict copy, and says so.
    interruptAndExpectZero(*a);
    st = runStatus(ra);
    EXPECT_EQ(st.exit, 3) << st.out << st.err;
    EXPECT_TRUE(st.out.starts_with("客户端：未运行（已于 ")) << st.out;
    writeText(workspace_ / "docs/a.txt", "from the workspace\n");
    writeText(ra / "docs/a.txt", "from here\n");
    a = &startClient("a");
    ASSERT_TRUE(eventually([&] {
        return syncLog(ra).find(" 冲突：docs/a.txt 的远端版本已另存为 ") != std::string::npos;
    })) << syncLog(ra)
        << a->err();
    ASSERT_TRUE(eventually([&] {
        auto r = sync::decodeStatus(readAll(fs::path(sync::statusFilePath(ra.string()))));
        return r && r->Pid == a->pid() && r->Conflicts.size() == 1;
    }));
    st = runStatus(ra);
    EXPECT_EQ(st.exit, 0) << st.out << st.err;
    EXPECT_NE(st.out.find("冲突副本（1，请手动合并后删除副本）：\n  docs/a.txt -> docs/a.txt.conflict-remote-"),
              std::string::npos)
        << st.out;
    interruptAndExpectZero(*a);
}

TEST_F(SyncE2E, CleanupModeUploadsNothing) {
    writeText(workspace_ / "remote.txt", "download me\n");
    startServer({"--cleanup"});
    writeText(rootOf("a") / "local.txt", "stays local\n");
    Process& a = startClient("a");
    ASSERT_TRUE(eventually(hasText(rootOf("a") / "remote.txt", "download me\n"))) << a.err();
    // Deletions still work both ways in cleanup mode.
    fs::remove(rootOf("a") / "remote.txt");
    ASSERT_TRUE(eventually(isGone(workspace_ / "remote.txt")));
    // The round that deleted it has stored its index; local.txt was there
    // for that round and the one before.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(rootOf("a") / ".vornlet/index.json") && !indexEntry(rootOf("a"), "remote.txt");
    })) << a.err();
    interruptAndExpectZero(a);
    // Not uploaded, so never agreed on either.
    EXPECT_FALSE(indexEntry(rootOf("a"), "local.txt"));
    EXPECT_FALSE(fs::exists(workspace_ / "local.txt"));
    EXPECT_EQ(server_->err().find("sync: put"), std::string::npos) << server_->err();
    // Skipping is silent.
    EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
}

TEST_F(SyncE2E, RevokedTokensAreRefreshed) {
    startServer();
    Process& a = startClient("a");
    writeText(rootOf("a") / "one.txt", "1\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "one.txt", "1\n")));

    // The sync token alone: a connection query with the session token heals it.
    admin("revoke-sync-tokens");
    writeText(rootOf("a") / "two.txt", "2\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "two.txt", "2\n"))) << a.err();

    // Both: the key is exchanged again first.
    admin("revoke-sessions");
    admin("revoke-sync-tokens");
    writeText(rootOf("a") / "three.txt", "3\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "three.txt", "3\n"))) << a.err();
    interruptAndExpectZero(a);
}

TEST_F(SyncE2E, ExpiredTokensAreRenewed) {
    // Longer than one round's interval: the client renews a token after a
    // failed dial and uses it at the next round.
    startServer({"--token-ttl", "3"});
    Process& a = startClient("a");
    for (const std::string name : {"one.txt", "two.txt", "three.txt"}) {
        writeText(rootOf("a") / name, name);
        ASSERT_TRUE(eventually(hasText(workspace_ / name, name))) << a.err();
        // Past the lifetime of every token the client holds.
        std::this_thread::sleep_for(3500ms);
    }
    interruptAndExpectZero(a);
}

TEST_F(SyncE2E, UploadsPastTheDiskLimitAreRefusedWithAReason) {
    startServer({"--counters", "0,100,0,1000,0,1"});
    Process& a = startClient("a");
    writeText(rootOf("a") / "big.bin", std::string(1536 << 10, 'b'));
    writeText(rootOf("a") / "small.txt", "fits\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "small.txt", "fits\n"))) << a.err();
    ASSERT_TRUE(eventually([&a] { return a.err().find("disk limit: ") != std::string::npos; })) << a.err();
    EXPECT_NE(a.err().find("big.bin"), std::string::npos) << a.err();
    EXPECT_FALSE(fs::exists(workspace_ / "big.bin"));
    interruptAndExpectZero(a);
}

TEST_F(SyncE2E, AWorkspaceTheServerCannotReadDeletesNothing) {
    serverWithoutFileAccessOverride_ = true;
    startServer();
    Process& a = startClient("a");
    writeText(rootOf("a") / "d/a.txt", "a\n");
    writeText(rootOf("a") / "d/sub/b.txt", "b\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "d/a.txt", "a\n"))) << a.err();
    ASSERT_TRUE(eventually(hasText(workspace_ / "d/sub/b.txt", "b\n"))) << a.err();
    // The index holds the agreed revisions.
    ASSERT_TRUE(eventually([&] {
        return indexEntry(rootOf("a"), "d/a.txt") && indexEntry(rootOf("a"), "d/sub/b.txt");
    })) << a.err();

    // Listable but not searchable: the server sees the names but cannot
    // look at the files.
    const auto mode = fs::status(workspace_ / "d").permissions();
    fs::permissions(workspace_ / "d", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(eventually([this] { return server_->err().find("sync: manifest: stat d/") != std::string::npos; }))
        << server_->err();
    // A few more rounds against the manifest that lacks the folder's files.
    ASSERT_TRUE(waitForRounds(rootOf("a"), 2)) << a.err();
    fs::permissions(workspace_ / "d", mode);

    writeText(rootOf("a") / "after.txt", "after\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "after.txt", "after\n"))) << a.err();
    interruptAndExpectZero(a);
    EXPECT_EQ(filesUnder(rootOf("a")), (std::vector<std::string>{"after.txt", "d/a.txt", "d/sub/b.txt"}));
    EXPECT_EQ(filesUnder(workspace_), (std::vector<std::string>{"after.txt", "d/a.txt", "d/sub/b.txt"}));
}

TEST_F(SyncE2E, ServerRestartWithItsStoreKept) {
    startServer();
    Process& a = startClient("a");
    writeText(rootOf("a") / "kept.txt", "v1\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "kept.txt", "v1\n")));
    ASSERT_TRUE(eventually(indexAgrees(rootOf("a"), "kept.txt", "v1\n"))) << a.err();

    const std::uint16_t port = port_;
    server_->signal(SIGTERM);
    ASSERT_TRUE(server_->wait(10s).has_value());
    writeText(workspace_ / "while-down.txt", "remote edit\n");
    startServer({}, port);

    ASSERT_TRUE(eventually(hasText(rootOf("a") / "while-down.txt", "remote edit\n"), 45s)) << a.err();
    writeText(rootOf("a") / "kept.txt", "v2\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "kept.txt", "v2\n"))) << a.err();
    interruptAndExpectZero(a);
    // The stored revisions still matched: no conflict copies, no messages.
    EXPECT_EQ(filesUnder(rootOf("a")), (std::vector<std::string>{"kept.txt", "while-down.txt"}));
    EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
}

// A folder replaced by a file of its name, and back, on one machine: the
// other machine and the server follow in both directions, and no emptied
// folder is left to block the file.
TEST_F(SyncE2E, AFolderReplacedByAFileAndBackReachesEverySide) {
    startServer();
    Process& a = startClient("a");
    Process& b = startClient("b");
    const fs::path ra = rootOf("a"), rb = rootOf("b");
    writeText(ra / "d/x", "x\n");
    writeText(ra / "d/e/y", "y\n");
    ASSERT_TRUE(eventually(hasText(rb / "d/e/y", "y\n"))) << b.err();
    ASSERT_TRUE(eventually(hasText(rb / "d/x", "x\n"))) << b.err();

    // On a: the folder goes, a file takes its name.
    fs::remove_all(ra / "d");
    writeText(ra / "d", "now a file\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "d", "now a file\n"))) << a.err();
    ASSERT_TRUE(eventually(hasText(rb / "d", "now a file\n"))) << b.err();
    ASSERT_TRUE(eventually(indexAgrees(rb, "d", "now a file\n"))) << b.err();

    // On b: the file goes, a folder takes its name.
    fs::remove(rb / "d");
    writeText(rb / "d/z", "z\n");
    ASSERT_TRUE(eventually(hasText(workspace_ / "d/z", "z\n"))) << b.err();
    ASSERT_TRUE(eventually(hasText(ra / "d/z", "z\n"))) << a.err();
    ASSERT_TRUE(eventually(indexAgrees(ra, "d/z", "z\n"))) << a.err();

    const std::vector<std::string> want = {"d/z"};
    EXPECT_EQ(filesUnder(ra), want);
    EXPECT_EQ(filesUnder(rb), want);
    EXPECT_EQ(filesUnder(workspace_), want);
    EXPECT_FALSE(fs::exists(ra / "d/e"));
    EXPECT_FALSE(fs::exists(workspace_ / "d/e"));
    interruptAndExpectZero(a);
    interruptAndExpectZero(b);
    // Neither a refusal nor a conflict on the way.
    EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
    EXPECT_EQ(b.err().find("[sync]"), std::string::npos) << b.err();
}

// The same replacements made in the workspace by the remote shell reach the
// client.
TEST_F(SyncE2E, AFolderReplacedByAFileInTheWorkspaceReachesTheClient) {
    startServer();
    Process& a = startClient("a");
    const fs::path ra = rootOf("a");
    writeText(workspace_ / "d/x", "x\n");
    ASSERT_TRUE(eventually(indexAgrees(ra, "d/x", "x\n"))) << a.err();

    fs::remove_all(workspace_ / "d");
    writeText(workspace_ / "d", "now a file\n");
    ASSERT_TRUE(eventually(indexAgrees(ra, "d", "now a file\n"))) << a.err();
    EXPECT_EQ(readRegularFile(ra / "d"), "now a file\n");

    fs::remove(workspace_ / "d");
    writeText(workspace_ / "d/z", "z\n");
    ASSERT_TRUE(eventually(indexAgrees(ra, "d/z", "z\n"))) << a.err();
    EXPECT_EQ(filesUnder(ra), (std::vector<std::string>{"d/z"}));
    interruptAndExpectZero(a);
    EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
}

TEST_F(SyncE2E, AFolderThatAlreadyHoldsTheProjectAgreesAndItsDeletionsStick) {
    // The same files on both sides before the first round: no transfer, and
    // the index records the agreement, so that what the user does next goes
    // out instead of being undone.
    writeText(workspace_ / "a.txt", "same a\n");
    writeText(workspace_ / "d/b.txt", "same b\n");
    const fs::path ra = rootOf("a");
    writeText(ra / "a.txt", "same a\n");
    writeText(ra / "d/b.txt", "same b\n");
    startServer();
    Process& a = startClient("a");
    const fs::path index = ra / ".vornlet/index.json";
    ASSERT_TRUE(eventually([&] {
        const auto text = readRegularFile(index);
        return text && text->find("\"a.txt\"") != std::string::npos && text->find("\"d/b.txt\"") != std::string::npos;
    })) << a.err();

    fs::remove(ra / "a.txt");
    ASSERT_TRUE(eventually(isGone(workspace_ / "a.txt"))) << a.err();
    writeText(workspace_ / "d/b.txt", "edited remotely\n");
    ASSERT_TRUE(eventually(hasText(ra / "d/b.txt", "edited remotely\n"))) << a.err();
    // The deletion stays: two more rounds (each replaces the index file)
    // bring nothing back.
    auto indexInode = [&index] {
        struct stat st {};
        return ::stat(index.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (int round = 0; round < 2; ++round) {
        const auto before = indexInode();
        ASSERT_TRUE(eventually([&] { return indexInode() != before; })) << a.err();
    }
    EXPECT_FALSE(fs::exists(ra / "a.txt"));
    EXPECT_FALSE(fs::exists(workspace_ / "a.txt"));
    interruptAndExpectZero(a);
    EXPECT_EQ(filesUnder(ra), (std::vector<std::string>{"d/b.txt"}));
    EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
}

// A first sync of some hundred files each way: many requests in flight at
// once (or strictly one at a time when the variable says so), and both
// sides end with exactly the same files, every one agreed in the index.
TEST_F(SyncE2E, AFirstSyncOfHundredsOfFilesEndsExactOnBothSides) {
    struct Row {
        std::string what;
        std::map<std::string, std::string> env;
    };
    const Row rows[] = {
        {.what = "pipelined", .env = {}},
        {.what = "one request at a time", .env = {{"VORNLET_SYNC_SERIAL", "1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = row.env.empty() ? "pipelined" : "serial";
        fs::remove_all(workspace_);
        fs::remove_all(base_ / "state");
        fs::create_directories(workspace_);
        const fs::path root = rootOf(name);
        std::map<std::string, std::string> want;
        for (int i = 0; i < 300; ++i) {
            // Sizes from empty to a few pieces of the upload buffer.
            const std::string up = "up/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
            want[up] = std::string(static_cast<std::size_t>(i * 37 % 1000), static_cast<char>('a' + i % 26)) + up;
            writeText(root / up, want[up]);
            const std::string down = "down/d" + std::to_string(i % 5) + "/g" + std::to_string(i) + ".bin";
            want[down] = down + std::string(static_cast<std::size_t>(i * 53 % 700), static_cast<char>(i % 256));
            writeText(workspace_ / down, want[down]);
        }
        want["big.bin"] = std::string(std::size_t{3} << 20, 'x') + "end";
        writeText(root / "big.bin", want["big.bin"]);
        startServer();
        Process& a = startClient(name, {}, row.env);
        auto exact = [&want](const fs::path& dir) {
            std::vector<std::string> names;
            for (const auto& [path, text] : want) {
                if (readRegularFile(dir / path) != text) {
                    return false;
                }
                names.push_back(path);
            }
            return filesUnder(dir) == names;
        };
        auto agreed = [&] {
            auto entries = sync::LocalIndex{root.string()}.Load();
            if (!entries || entries->size() != want.size()) {
                return false;
            }
            for (const auto& e : *entries) {
                const auto it = want.find(e.Path);
                if (it == want.end() || e.State != "clean" || e.BaseRevision <= 0 ||
                    e.BaseSHA256 != platform::sha256Hex(it->second).value()) {
                    return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(eventually(agreed, 120s)) << a.err();
        EXPECT_TRUE(exact(root));
        EXPECT_TRUE(exact(workspace_));
        interruptAndExpectZero(a);
        EXPECT_EQ(a.err().find("[sync]"), std::string::npos) << a.err();
        clients_.clear();
        server_.reset();
    }
}

TEST_F(SyncE2E, InterruptEndsARoundTheServiceStoppedAnswering) {
    // The sync endpoint takes hello and manifest and then says nothing.
    std::atomic<bool> stalled{false};
    WsPeerOptions opt;
    opt.handler = [&stalled](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok","mode":"normal"})");
        if (s.receive() && s.receive()) {
            stalled = true;
        }
        while (s.receive()) {
        }
    };
    WsPeer peer(opt);
    // A restricted project: the sync loop runs in the foreground, alone.
    const std::string record = R"({"project_id":"p","project_slug":"stall","sync_url":")" + peer.url("/sync") +
                               R"(","sync_token":"st","sync_mode":"normal","over":true,"over_reason":"x"})";
    testhttp::Server control([&record](const testhttp::Request& req) {
        if (req.target == "/api/v1/auth/exchange") {
            return testhttp::Response{200, {}, R"({"session_token":"s"})", {}};
        }
        return testhttp::Response{200, {}, record, {}};
    });
    Process& a = startClient("a", control.url() + "/api");
    ASSERT_TRUE(eventually([&] { return stalled.load(); })) << a.err();
    ASSERT_FALSE(a.wait(0ms).has_value()) << a.err();
    a.signal(SIGINT);
    const auto status = a.wait(5s);
    ASSERT_TRUE(status.has_value()) << "the stalled round held the process past Ctrl-C";
    EXPECT_EQ(*status, 0) << a.err();
    EXPECT_FALSE(fs::exists(rootOf("a") / ".vornlet/index.json"));
}

}  // namespace
}  // namespace vornlet::testing
