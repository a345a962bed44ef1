// The background sync loop in process, against a scripted sync endpoint and
// a small control API server, both on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vornlet/sync_loop.h"
#include "internal/platform/process.h"
#include "internal/sync/status_board.h"
#include "internal/sync/transport.h"
#include "tests/httpserver/server.h"
#include "tests/support/rounds.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"
#include "tests/wspeer/ws_peer.h"

using namespace vornlet;
namespace vt = vornlet::testing;
using vornlet::testing::TempDir;
using vornlet::testing::WsPeer;
using vornlet::testing::WsPeerOptions;
using vornlet::testing::WsPeerSession;

namespace {

// Waits for `done` for up to 20 s; a test that needs longer has failed.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A sync endpoint that answers like a service with an empty store: the
// manifest is `manifest`, puts are answered with `putReply`, gets are
// refused, deletes accepted.
std::function<void(WsPeerSession&)> service(std::string manifest,
                                            std::string putReply = R"({"op":"ok","revision":1})") {
    return [manifest = std::move(manifest), putReply = std::move(putReply)](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok","mode":"normal"})");
        while (auto msg = s.receive()) {
            if (msg->data.starts_with(R"({"op":"manifest")")) {
                s.sendText(manifest);
            } else if (msg->data.starts_with(R"({"op":"put")")) {
                if (!s.receive()) {
                    return;
                }
                s.sendText(putReply);
            } else if (msg->data.starts_with(R"({"op":"get")")) {
                s.sendText(R"({"op":"error"})");
            } else if (msg->data.starts_with(R"({"op":"delete")")) {
                s.sendText(R"({"op":"ok"})");
            }
        }
    };
}

// Runs the loop in its own thread; the destructor ends the session context
// and waits for the loop to return.
class Loop {
public:
    Loop(std::string root, control::Client client, control::ConnectionResponse conn, std::string token = "sess-1")
        : thread_([this, root = std::move(root), client = std::move(client), conn = std::move(conn),
                   token = std::move(token)]() mutable {
              cmd::runSync(stop_.get_token(), root, client, "the-cdk", token, conn);
              returned_ = true;
          }) {}
    ~Loop() { stop(); }
    void stop() {
        stop_.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    [[nodiscard]] bool returned() const { return returned_; }

private:
    std::stop_source stop_;
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

control::ConnectionResponse record(std::string url, std::string token) {
    control::ConnectionResponse r;
    r.SyncURL = std::move(url);
    r.SyncToken = std::move(token);
    return r;
}

TEST(SyncLoop, FirstRoundRunsAtOnceAndStoresTheIndex) {
    TempDir root;
    vt::writeAll(root.sub("a.txt"), "abc");
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer sync-tok";
    opt.handler = service(R"({"entries":[]})", R"({"op":"ok","revision":5})");
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });

    const std::string index = root.sub(".vornlet/index.json");
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "sync-tok"));
        ASSERT_TRUE(eventually([&] { return vt::exists(index); }));
        loop.stop();
        EXPECT_TRUE(loop.returned());
    }
    EXPECT_EQ(vt::readAll(index),
              "[\n {\n  \"path\": \"a.txt\",\n  \"size\": 0,\n  \"base_revision\": 5,\n"
              "  \"base_sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
              "  \"current_sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
              "  \"state\": \"clean\"\n }\n]");
    EXPECT_EQ(control.requestCount(), 0U);

    auto c = peer.waitConnection(0);
    ASSERT_TRUE(c);
    ASSERT_GE(c->received.size(), 1U);
    sync::wsReq hello;
    hello.Op = "hello";
    hello.Device = cmd::deviceName();
    EXPECT_EQ(c->received[0].data, sync::encodeRequest(hello));
    EXPECT_FALSE(cmd::deviceName().empty());
}

TEST(SyncLoop, EngineMessagesGoToStandardErrorWithPrefix) {
    TempDir root;
    vt::writeAll(root.sub("a.txt"), "abc");
    WsPeerOptions opt;
    opt.handler = service(R"({"entries":[]})", R"({"op":"reject","reason":"over quota"})");
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });

    ::testing::internal::CaptureStderr();
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
        ASSERT_TRUE(eventually([&] { return vt::exists(root.sub(".vornlet/index.json")); }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[sync] 上传 a.txt 被拒绝：over quota\n")) << err;
    // A rejected new file has no entry.
    EXPECT_EQ(vt::readAll(root.sub(".vornlet/index.json")), "[]");
}

TEST(SyncLoop, FailedDialRefreshesTheCredentials) {
    TempDir root;
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer fresh";
    opt.handler = service(R"({"entries":[]})");
    WsPeer peer(opt);

    // Round 1: the record's sync token is refused; the session token too, so
    // the key is exchanged, but the query with the new token fails.
    // Round 2: the dial still fails; the query uses the new token and gives
    // a fresh record. Round 3: the dial with it succeeds.
    std::mutex mu;
    int connectionQueries = 0;
    testhttp::Server control([&](const testhttp::Request& req) {
        std::lock_guard lock(mu);
        if (req.method == "POST" && req.target == "/v1/auth/exchange") {
            return testhttp::Response{200, {}, R"({"session_token":"sess-2"})", {}};
        }
        if (req.method == "GET" && req.target == "/v1/connection") {
            ++connectionQueries;
            if (connectionQueries == 1) {
                return testhttp::Response{401, {}, "", {}};
            }
            if (connectionQueries == 2) {
                return testhttp::Response{500, {}, "", {}};
            }
            return testhttp::Response{
                200, {}, R"({"sync_url":")" + peer.url("/sync") + R"(","sync_token":"fresh"})", {}};
        }
        return testhttp::Response{404, {}, "", {}};
    });

    const std::string index = root.sub(".vornlet/index.json");
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "stale"));
        ASSERT_TRUE(eventually([&] { return vt::exists(index); }));
    }
    const auto reqs = control.requests();
    ASSERT_EQ(reqs.size(), 4U);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target + " " + reqs[0].header("Authorization"),
              "GET /v1/connection Bearer sess-1");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /v1/auth/exchange");
    EXPECT_EQ(reqs[1].body, R"({"cdk":"the-cdk"})");
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer sess-2");
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target + " " + reqs[3].header("Authorization"),
              "GET /v1/connection Bearer sess-2");
    // Two refused upgrades, then the round that stored the index.
    auto third = peer.waitConnection(2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->header("Authorization"), "Bearer fresh");
    EXPECT_TRUE(third->upgraded);
}

TEST(SyncLoop, FailedRoundLeavesTheIndexAlone) {
    TempDir root;
    vt::writeAll(root.sub("a.txt"), "abc");
    vt::writeAll(root.sub(".vornlet/index.json"), "[ ]");
    WsPeerOptions opt;
    opt.handler = service("no json here");
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
        ASSERT_TRUE(peer.waitConnection(0));
    }
    EXPECT_EQ(vt::readAll(root.sub(".vornlet/index.json")), "[ ]");
    auto c = peer.waitConnection(0);
    ASSERT_TRUE(c);
    // Hello and manifest only: nothing was uploaded.
    EXPECT_EQ(c->received.size(), 2U);
}

TEST(SyncLoop, StatusRecordsEachRoundAndTheEnd) {
    TempDir root;
    vt::writeAll(root.sub("a.txt"), "abc");
    WsPeerOptions opt;
    opt.handler = service("no json here");
    WsPeer peer(opt);
    // Refused at once, not retried.
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{401, {}, "", {}}; });
    auto stored = [&root]() -> std::optional<sync::StatusRecord> {
        auto r = sync::decodeStatus(vt::readAll(sync::statusFilePath(root.str())));
        return r ? std::optional(*r) : std::nullopt;
    };
    {
        // The sync endpoint does not answer; the refresh fails too.
        Loop loop(root.str(), control::Client{control.url(), {}}, record("ws://127.0.0.1:1/sync", "t"));
        // Written while the round runs, and again when it ended.
        ASSERT_TRUE(eventually([&] {
            auto r = stored();
            return r && r->LastOutcome != sync::RoundOutcome::None;
        }));
        const sync::StatusRecord r = *stored();
        EXPECT_EQ(r.Pid, static_cast<std::int64_t>(platform::processId()));
        EXPECT_FALSE(r.Stopped);
        EXPECT_EQ(r.LastOutcome, sync::RoundOutcome::Failed);
        EXPECT_EQ(r.LastMessage, "无法连接同步服务（网络不通，或连接凭据已过期），下一轮自动重试");
    }
    const sync::StatusRecord ended = stored().value_or(sync::StatusRecord{});
    EXPECT_TRUE(ended.Stopped);
    EXPECT_FALSE(ended.RoundUnderWay);
    {
        // Connected, but the service answers nonsense.
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
        ASSERT_TRUE(eventually([&] {
            auto r = stored();
            return r && !r->Stopped && r->LastMessage.starts_with("同步出错：");
        }));
        EXPECT_EQ(stored()->LastOutcome, sync::RoundOutcome::Failed);
    }
    const std::string log = vt::readAll(sync::syncLogPath(root.str()));
    EXPECT_NE(log.find(" 本轮同步失败：无法连接同步服务"), std::string::npos) << log;
    EXPECT_NE(log.find(" 本轮同步失败：同步出错："), std::string::npos) << log;
}

// How many lines of `text` start with `prefix`.
std::size_t linesStartingWith(const std::string& text, std::string_view prefix) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        if (std::string_view(text).substr(start).starts_with(prefix)) {
            ++n;
        }
        const auto lf = text.find('\n', start);
        if (lf == std::string::npos) {
            break;
        }
        start = lf + 1;
    }
    return n;
}

TEST(FailureReport, EachCauseOnceUntilItChangesOrARoundGoesWell) {
    struct Step {
        std::string cause;  // "" for a round that went well
        std::string message;
        std::optional<std::string> printed;
    };
    // The key decides, not the text: a message that names a new temporary
    // file each time is still the same cause.
    const std::vector<Step> steps = {
        {"", "", std::nullopt},
        {"disk gone", "disk gone", "disk gone"},
        {"disk gone", "disk gone", std::nullopt},
        {"disk gone", "disk gone", std::nullopt},
        {"index bad", "index bad", "index bad"},
        {"", "", std::nullopt},
        {"", "", std::nullopt},
        {"index bad", "index bad", "index bad"},
        {"index-save:EACCES", "create .vornlet.tmp.index-1a2b", "create .vornlet.tmp.index-1a2b"},
        {"index-save:EACCES", "create .vornlet.tmp.index-9f8e", std::nullopt},
        {"index-save:ENOSPC", "write .vornlet.tmp.index-7c6d", "write .vornlet.tmp.index-7c6d"},
    };
    cmd::FailureReport report;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.next(steps[i].cause, steps[i].message), steps[i].printed);
    }
}

// Holds each connection before the service's first frame while closed, so
// that a test can change the root while no round runs: rounds never
// overlap, so one parked at its dial means none is reading or writing.
class Gate {
public:
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    void open() {
        std::lock_guard lk(mu_);
        closed_ = false;
        cv_.notify_all();
    }
    // Called by the service for each connection.
    void pass() {
        std::unique_lock lk(mu_);
        parked_ += closed_ ? 1 : 0;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !closed_; });
    }
    // Waits until a connection is parked; false after 20 s.
    [[nodiscard]] bool parked() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return parked_ > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::size_t parked_ = 0;
};

TEST(SyncLoop, AStoppedSyncSaysWhyOncePerCause) {
    TempDir root;
    vt::writeAll(root.sub("a.txt"), "abc");
    vt::writeAll(root.sub(".vornlet/index.json"), "{ not an index");
    auto gate = std::make_shared<Gate>();
    WsPeerOptions opt;
    opt.handler = [serve = service(R"({"entries":[]})", R"({"op":"ok","revision":5})"), gate](WsPeerSession& s) {
        gate->pass();
        serve(s);
    };
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });

    ::testing::internal::CaptureStderr();
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
        // Three rounds on the unreadable index: one line.
        ASSERT_TRUE(eventually([&] { return peer.accepted() >= 3; }));
        // Another cause: one more line. Swapped while no round runs: one
        // that read the index between the two steps would store its own.
        gate->close();
        ASSERT_TRUE(gate->parked());
        std::filesystem::remove(root.sub(".vornlet/index.json"));
        std::filesystem::create_directories(root.sub(".vornlet/index.json"));
        gate->open();
        const std::size_t seen = peer.accepted();
        ASSERT_TRUE(eventually([&] { return peer.accepted() >= seen + 3; }));
        // Mended: the round goes through and stores its index, silently.
        std::filesystem::remove(root.sub(".vornlet/index.json"));
        ASSERT_TRUE(eventually([&] { return vt::exists(root.sub(".vornlet/index.json")); }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "[sync] "), 2U) << err;
    EXPECT_EQ(linesStartingWith(err, "[sync] 同步出错："), 2U) << err;
    // Each names what went wrong where.
    EXPECT_NE(err.find(".vornlet/index.json: json: "), std::string::npos) << err;
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

// An index that cannot be saved (the stored one made immutable, so that
// nothing may replace it) stops every further round: a round judges the tree
// against the stored index, so one run after a lost save would take its own
// changes for the user's and make them again, conflict copies included. The
// loop keeps the index, tries the save at every tick instead of a round, says
// so once by a stable cause (the failed save's text names a new temporary
// file each time), and goes on once the save succeeds. The immutable flag
// stops root too; the folder stays writable, so status.json tells each tick.
TEST(SyncLoop, AnIndexThatCannotBeSavedStopsTheRoundsUntilItCan) {
    TempDir root;
    vt::writeAll(root.sub("a.txt"), "abc");
    const std::string index = root.sub(".vornlet/index.json");
    vt::writeAll(index, "[]");
    if (!vt::setImmutable(index, true)) {
        GTEST_SKIP() << "cannot mark a file immutable here (not root, or the file system has no such flag)";
    }
    struct Unmark {
        std::string path;
        ~Unmark() { (void)vt::setImmutable(path, false); }
    } unmark{index};
    WsPeerOptions opt;
    opt.handler = service(R"({"entries":[]})", R"({"op":"ok","revision":5})");
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });

    ::testing::internal::CaptureStderr();
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
        // The first round uploads a.txt (hello, manifest, put and its
        // content), and its index cannot be stored.
        auto first = peer.waitConnection(0);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->received.size(), 4U);
        // Two more ticks, each of which only tried the save again.
        ASSERT_TRUE(vt::waitForRounds(vt::hostPath(root.str()), 2));
        EXPECT_EQ(peer.accepted(), 1U);
        EXPECT_EQ(vt::readAll(index), "[]");
        // Replaceable again: the kept index is stored at the next tick, and
        // rounds go on.
        ASSERT_TRUE(vt::setImmutable(index, false));
        ASSERT_TRUE(eventually([&] { return vt::readAll(index) != "[]"; }));
        EXPECT_NE(vt::readAll(index).find("\"base_revision\": 5"), std::string::npos) << vt::readAll(index);
        ASSERT_TRUE(eventually([&] { return peer.accepted() >= 2; }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "[sync] "), 2U) << err;
    EXPECT_EQ(
        linesStartingWith(err, "[sync] 同步已暂停：无法保存索引 " + index + "（Operation not permitted，EPERM）。"), 1U)
        << err;
    EXPECT_EQ(err.find(".vornlet.tmp."), std::string::npos) << err;
    EXPECT_EQ(linesStartingWith(err, "[sync] 索引 " + index + " 已保存，同步继续"), 1U) << err;
}

TEST(SyncLoop, AConnectionThatFailsAfterTheDialIsReported) {
    TempDir root;
    WsPeerOptions opt;
    // Authenticates, takes hello and manifest, and hangs up.
    opt.script = {vornlet::testing::WsStep::text(R"({"op":"auth_ok"})"), vornlet::testing::WsStep::receive(2)};
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });
    ::testing::internal::CaptureStderr();
    {
        Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
        ASSERT_TRUE(eventually([&] { return peer.accepted() >= 3; }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "[sync] 同步出错："), 1U) << err;
    EXPECT_EQ(linesStartingWith(err, "[sync] "), 1U) << err;
    EXPECT_FALSE(vt::exists(root.sub(".vornlet/index.json")));
    EXPECT_NE(err.find("websocket: receive"), std::string::npos) << err;
}

TEST(SyncLoop, EndOfSessionEndsAStalledRound) {
    TempDir root;
    WsPeerOptions opt;
    // Takes hello and manifest, then never answers.
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    opt.handler = [stalled](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok"})");
        if (s.receive() && s.receive()) {
            *stalled = true;
        }
        while (s.receive()) {
        }
    };
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });
    Loop loop(root.str(), control::Client{control.url(), {}}, record(peer.url("/sync"), "t"));
    // Once the peer has seen the manifest request, the round waits for its
    // reply.
    ASSERT_TRUE(eventually([&] { return stalled->load(); }));
    EXPECT_FALSE(loop.returned());
    ::testing::internal::CaptureStderr();
    loop.stop();  // would hang here if the stalled read were not cut
    EXPECT_TRUE(loop.returned());
    EXPECT_FALSE(vt::exists(root.sub(".vornlet/index.json")));
    // Cut short by the interrupt: nothing to report.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SyncLoop, EndedSessionOnEntryReturnsAfterOneRound) {
    TempDir root;
    WsPeerOptions opt;
    opt.handler = service(R"({"entries":[]})");
    WsPeer peer(opt);
    testhttp::Server control([](const testhttp::Request&) { return testhttp::Response{500, {}, "", {}}; });
    std::stop_source ended;
    ended.request_stop();
    cmd::runSync(ended.get_token(), root.str(), control::Client{control.url(), {}}, "cdk", "sess",
                 record(peer.url("/sync"), "t"));
    // The dial was cut short by the ended context: nothing was synchronised.
    EXPECT_FALSE(vt::exists(root.sub(".vornlet/index.json")));
}

}  // namespace
