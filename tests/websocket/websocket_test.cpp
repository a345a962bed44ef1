// The WebSocket client against real peers on 127.0.0.1: the scripted test
// peer (plain and TLS), a tiny CONNECT proxy and tinyproxy. The cases here
// need a peer scripted for them, or what only this system's client does;
// what both systems' clients must do alike is the network behaviour suite
// (tests/netsuite).
#include "internal/net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/wspeer/ws_peer.h"

namespace vornlet::net {
namespace {

using base::ErrorKind;
using testing::ConnectProxy;
using testing::makeTestPki;
using testing::PeerMessage;
using testing::WsPeer;
using testing::WsPeerOptions;
using testing::WsPeerSession;
using testing::WsPeerTls;
using testing::WsStep;
using namespace std::chrono_literals;

// Sets (or with nullptr unsets) environment variables for one test and
// puts the old values back afterwards.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            set(name.c_str(), value ? value->c_str() : nullptr);
        }
    }

private:
    static void set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy from the surroundings may get in the way of a test.
EnvGuard noProxy() {
    return EnvGuard{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                    {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr}};
}

class TempDir {
public:
    TempDir() {
        static std::atomic<int> n{0};
        path_ =
            std::filesystem::temp_directory_path() /
            ("vornlet-ws-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::shared_ptr<WebSocket> mustDial(const std::string& url, const Headers& headers = {}) {
    auto ws = WebSocket::dial(std::stop_token{}, url, headers);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message());
    return ws ? *ws : nullptr;
}

std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

TEST(WebSocketDial, SendsTheCallersHeadersAndNothingExtra) {
    auto env = noProxy();
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer x";
    opt.script = {WsStep::drain()};
    WsPeer peer(opt);

    auto ws = mustDial(peer.url("/term?a=1"), {{"Authorization", "Bearer x"}, {"X-Device", "laptop"}});
    ASSERT_TRUE(ws);
    ws->close();

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->upgraded);
    EXPECT_EQ(c->target, "/term?a=1");
    EXPECT_EQ(c->header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(c->header("Authorization"), "Bearer x");
    EXPECT_EQ(c->header("X-Device"), "laptop");
    for (const char* absent : {"Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "Cookie", "User-Agent"}) {
        EXPECT_FALSE(c->header(absent)) << absent << ": " << c->header(absent).value_or("");
    }
    // Only the handshake's own headers besides the two we gave.
    EXPECT_EQ(c->headers.size(), 7u);
}

TEST(WebSocketDial, RefusedUpgradeNamesTheStatus) {
    auto env = noProxy();
    for (int status : {401, 403, 503}) {
        WsPeerOptions opt;
        opt.refuseStatus = status;
        WsPeer peer(opt);
        auto ws = WebSocket::dial(std::stop_token{}, peer.url("/t?token=secret"), {});
        ASSERT_FALSE(ws.has_value());
        EXPECT_EQ(ws.error().kind(), ErrorKind::Rejected);
        EXPECT_EQ(ws.error().message(), "websocket: dial ws://127.0.0.1:" + std::to_string(peer.port()) +
                                            "/t: upgrade: bad status " + std::to_string(status));
    }
}

TEST(WebSocketMessages, TextIsPassedOnUncheckedWithItsType) {
    // Terminal output may split a character between two text messages; it
    // must come through unchanged, with each message's type kept. The first
    // message follows the 101 reply at once, likely in the same packet.
    auto env = noProxy();
    const std::vector<PeerMessage> sent = {PeerMessage::text("\xe4\xb8"), PeerMessage::text("\x96 ok \xff"),
                                           PeerMessage::bin("\xe4"),
                                           PeerMessage::text(std::string(70000, 'x') + "\xc3"), PeerMessage::text("")};
    WsPeerOptions opt;
    for (const PeerMessage& m : sent) {
        opt.script.push_back(m.binary ? WsStep::binary(m.data) : WsStep::text(m.data));
    }
    opt.script.push_back(WsStep::drain());
    WsPeer peer(opt);
    auto ws = mustDial(peer.url());
    ASSERT_TRUE(ws);
    for (const PeerMessage& want : sent) {
        auto m = ws->receive();
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->type, want.binary ? MessageType::Binary : MessageType::Text);
        EXPECT_EQ(m->data, want.data);
    }
}

// The caller's limit counts the whole message, fragments included, and a
// message over it fails as soon as a frame header shows it, before its
// payload arrives; the connection is closed then.
TEST(WebSocketMessages, MessageOverTheLimitFailsAtItsHeader) {
    auto env = noProxy();
    using testing::serverFrame;
    const std::string six(600, '6');
    const std::string four(400, '4');
    struct Case {
        std::string name;
        std::string frames;
        bool fits;
    };
    const Case cases[] = {
        {"one frame at the limit", serverFrame(true, 2, 1000, six + four), true},
        {"one frame over", serverFrame(true, 2, 1001), false},
        {"fragments at the limit", serverFrame(false, 1, 600, six) + serverFrame(true, 0, 400, four), true},
        {"fragments over", serverFrame(false, 1, 600, six) + serverFrame(true, 0, 401), false},
        {"ping between fragments",
         serverFrame(false, 2, 600, six) + serverFrame(true, 9, 2, "hi") + serverFrame(true, 0, 400, four), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeerOptions opt;
        // Only headers for the oversized cases: a client that waited for the
        // payload would wait for ever.
        opt.script = {WsStep::raw(c.frames), WsStep::drain()};
        WsPeer peer(opt);
        auto ws = mustDial(peer.url());
        ASSERT_TRUE(ws);
        auto m = ws->receive(1000);
        if (c.fits) {
            ASSERT_TRUE(m.has_value()) << m.error().message();
            EXPECT_EQ(m->data, six + four);
            continue;
        }
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(m.error().message(), "websocket: receive: message longer than 1000 bytes");
        auto next = ws->receive();
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().message(), "websocket: receive: use of closed connection");
    }
}

// The text given to beginBinary goes out whole and first, however the
// binary message is then cut into frames.
TEST(WebSocketMessages, LeadingTextPrecedesTheBinaryMessage) {
    auto env = noProxy();
    const std::vector<std::string> contents = {"", "small", pattern(70 * 1024, 5), pattern((3 << 20) + 5, 6)};
    WsPeerOptions opt;
    opt.script = {WsStep::receive(static_cast<int>(2 * contents.size()))};
    WsPeer peer(opt);
    auto ws = mustDial(peer.url());
    ASSERT_TRUE(ws);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        auto w = ws->beginBinary("{\"op\":\"put\",\"n\":" + std::to_string(i) + "}");
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->write(contents[i]));
        ASSERT_TRUE(w->end());
    }
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->error, "");
    ASSERT_EQ(c->received.size(), 2 * contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(c->received[2 * i], PeerMessage::text("{\"op\":\"put\",\"n\":" + std::to_string(i) + "}"));
        EXPECT_TRUE(c->received[2 * i + 1] == PeerMessage::bin(contents[i]))
            << testing::describe(c->received[2 * i + 1]);
    }
}

// Messages that may wait go out in the order sent, among those sent at once,
// streamed ones too large to hold and more than one write can take; what
// waits goes out with a later write or flush(), never on its own.
TEST(WebSocketMessages, MessagesThatMayWaitKeepTheirOrderAndGoWithAFlush) {
    auto env = noProxy();
    struct Send {
        const char* what;
        std::string text;
        std::optional<std::string> content{};  // a binary message after the text, streamed
        Sending when;
    };
    std::vector<Send> sends = {
        {.what = "held text", .text = "a", .when = Sending::MayWait},
        {.what = "held put", .text = "put-1", .content = "small", .when = Sending::MayWait},
        {.what = "text at once", .text = "b", .when = Sending::Now},
        {.what = "held text before a large stream", .text = "c", .when = Sending::MayWait},
        {.what = "large stream at once", .text = "put-2", .content = pattern((1 << 20) + 3, 7), .when = Sending::Now},
    };
    for (int i = 0; i < 40; ++i) {
        // 40 x 4 KiB: more than one write holds.
        sends.push_back({.what = "one of many held puts",
                         .text = "put-many-" + std::to_string(i),
                         .content = pattern(4096, static_cast<unsigned>(10 + i)),
                         .when = Sending::MayWait});
    }
    sends.push_back(
        {.what = "held large stream", .text = "put-3", .content = pattern(3 << 20, 8), .when = Sending::MayWait});
    sends.push_back({.what = "last held text", .text = "last", .when = Sending::MayWait});
    std::vector<PeerMessage> expected;
    for (const Send& s : sends) {
        expected.push_back(PeerMessage::text(s.text));
        if (s.content) {
            expected.push_back(PeerMessage::bin(*s.content));
        }
    }
    WsPeerOptions withScript;
    withScript.script = {WsStep::receive(static_cast<int>(expected.size())), WsStep::text("ack")};
    WsPeer answering(withScript);
    auto ws = mustDial(answering.url());
    ASSERT_TRUE(ws);
    for (const Send& s : sends) {
        SCOPED_TRACE(s.what);
        if (!s.content) {
            ASSERT_TRUE(ws->send(MessageType::Text, s.text, s.when));
            continue;
        }
        auto w = ws->beginBinary(s.text, s.when);
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->write(*s.content));
        ASSERT_TRUE(w->end());
    }
    ASSERT_TRUE(ws->flush());
    // The answer comes only once the last message, held until the flush,
    // has arrived.
    auto ack = ws->receive();
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(ack->data, "ack");
    auto c = answering.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->error, "");
    ASSERT_EQ(c->received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(c->received[i] == expected[i]) << i << ": " << testing::describe(c->received[i]);
    }

    // Without a flush, a message that may wait is not written at all.
    WsPeerOptions draining;
    draining.script = {WsStep::drain()};
    WsPeer quiet(draining);
    auto held = mustDial(quiet.url());
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->send(MessageType::Text, "held", Sending::MayWait));
    held->close();
    auto q = quiet.waitConnection();
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->received.empty()) << testing::describe(q->received.front());
}

TEST(WebSocketControl, PingIsAnsweredWithItsData) {
    auto env = noProxy();
    WsPeerOptions opt;
    opt.script = {WsStep::ping("are you there"), WsStep::text("x"), WsStep::drain()};
    WsPeer peer(opt);
    auto ws = mustDial(peer.url());
    ASSERT_TRUE(ws);
    auto m = ws->receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "x");
    ws->close();
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pongs, std::vector<std::string>{"are you there"});
}

TEST(WebSocketControl, CloseFrameIsEchoedAndEndsReceiving) {
    auto env = noProxy();
    WsPeerOptions opt;
    opt.script = {WsStep::text("bye soon"), WsStep::close(4001, "done")};
    WsPeer peer(opt);
    auto ws = mustDial(peer.url());
    ASSERT_TRUE(ws);
    auto first = ws->receive();
    ASSERT_TRUE(first.has_value());
    auto m = ws->receive();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::Network);
    EXPECT_EQ(m.error().message(), "websocket: receive: closed by peer with code 4001");

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->closeCode, 4001);
    auto s = ws->send(MessageType::Binary, "late");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::Network);
}

TEST(WebSocketClose, CloseFromAnotherThreadUnblocksReceiveAndLaterCallsFail) {
    auto env = noProxy();
    WsPeerOptions opt;
    opt.script = {WsStep::drain()};
    WsPeer peer(opt);
    auto ws = mustDial(peer.url());
    ASSERT_TRUE(ws);

    std::atomic<bool> receiving{false};
    std::optional<base::Result<Message>> got;
    std::thread reader([&] {
        receiving = true;
        got = ws->receive();
    });
    while (!receiving) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);  // let the receive block (either way it must end)
    ws->close();
    reader.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().message(), "websocket: receive: use of closed connection");

    ws->close();  // idempotent
    auto s = ws->send(MessageType::Text, "x");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "websocket: send: use of closed connection");
    auto r = ws->receive();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "websocket: receive: use of closed connection");
    auto w = ws->beginBinary();
    ASSERT_FALSE(w.has_value());

    // The peer sees the TCP connection end without a close frame.
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->closeCode.has_value());
}

// A send the peer never takes blocks in the socket; close() from another
// thread must end it at once, for a whole message and a streamed one alike.
TEST(WebSocketClose, CloseEndsASendBlockedByAPeerThatDoesNotRead) {
    auto env = noProxy();
    const std::string big(64 << 20, 'x');
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        WsPeerOptions opt;
        opt.script = {WsStep::sleep(1500)};  // reads nothing
        WsPeer peer(opt);
        auto ws = mustDial(peer.url());
        ASSERT_TRUE(ws);
        std::atomic<bool> done{false};
        std::optional<base::Status> sent;
        std::thread sender([&] {
            if (streamed) {
                auto w = ws->beginBinary();
                sent = w ? w->write(big) : base::Status(std::unexpected(w.error()));
            } else {
                sent = ws->send(MessageType::Binary, big);
            }
            done = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(done.load());  // the socket is full: the send waits
        const auto closed = std::chrono::steady_clock::now();
        ws->close();
        sender.join();
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
        ASSERT_TRUE(sent.has_value());
        ASSERT_FALSE(sent->has_value());
        EXPECT_EQ(sent->error().message(),
                  std::string("websocket: ") + (streamed ? "write" : "send") + ": use of closed connection");
    }
}

// The watch over a silent peer, with bounds short enough for a test (the
// defaults are a ping after 15 s and the end after 30 s).
DialOptions shortWatch() {
    DialOptions o;
    o.pingAfter = 300ms;
    o.silenceLimit = 600ms;
    return o;
}

std::shared_ptr<WebSocket> dialWatched(const std::string& url) {
    auto ws = WebSocket::dial(std::stop_token{}, url, {}, shortWatch());
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message());
    return ws ? *ws : nullptr;
}

// A peer that stops reading and answering, before or in the middle of a
// message, ends the waiting call with the time-out after the silence limit,
// and every later call with the same error. The peer's own pause is far
// longer: without the watch, the call would end only with the peer's end.
TEST(WebSocketLiveness, ASilentPeerEndsTheWaitingCall) {
    auto env = noProxy();
    enum class Call { Receive, Send, StreamedWrite };
    struct Case {
        const char* what;
        std::vector<WsStep> script;
        Call call;
        std::string error;
    };
    const std::string limit = "the peer did not answer for 600 ms";
    const Case cases[] = {
        {.what = "a receive waiting for a message",
         .script = {WsStep::sleep(20000)},
         .call = Call::Receive,
         .error = "websocket: receive: " + limit},
        {.what = "a receive in the middle of a message",
         .script = {WsStep::raw(testing::serverFrame(true, 2, 100000, "the first bytes")), WsStep::sleep(20000)},
         .call = Call::Receive,
         .error = "websocket: receive: " + limit},
        {.what = "a whole message the peer does not take",
         .script = {WsStep::sleep(20000)},
         .call = Call::Send,
         .error = "websocket: send: " + limit},
        {.what = "a streamed message the peer does not take",
         .script = {WsStep::sleep(20000)},
         .call = Call::StreamedWrite,
         .error = "websocket: write: " + limit},
    };
    const std::string big(64 << 20, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsPeerOptions opt;
        opt.script = c.script;
        WsPeer peer(opt);
        auto ws = dialWatched(peer.url());
        ASSERT_TRUE(ws);
        const auto started = std::chrono::steady_clock::now();
        std::optional<base::Error> failed;
        switch (c.call) {
            case Call::Receive:
                if (auto m = ws->receive(); !m) {
                    failed = m.error();
                }
                break;
            case Call::Send:
                if (auto st = ws->send(MessageType::Binary, big); !st) {
                    failed = st.error();
                }
                break;
            case Call::StreamedWrite: {
                auto w = ws->beginBinary();
                ASSERT_TRUE(w.has_value());
                if (auto st = w->write(big); !st) {
                    failed = st.error();
                }
                break;
            }
        }
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->kind(), ErrorKind::Timeout);
        EXPECT_EQ(failed->message(), c.error);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
        auto late = ws->send(MessageType::Text, "late");
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(late.error().message(), "websocket: send: " + limit);
    }
}

// A send that starts to wait while the watch plans its next look for a
// receive's ping, far off, is judged by its own silence all the same: the
// limit after it stopped moving, not the ping's time plus the limit.
TEST(WebSocketLiveness, ASendAfterAReceiveIsJudgedOnTime) {
    auto env = noProxy();
    WsPeerOptions opt;
    // The receive waits a moment first, so the watch plans its ping.
    opt.script = {WsStep::sleep(300), WsStep::text("hello"), WsStep::sleep(30000)};
    WsPeer peer(opt);
    DialOptions o;
    o.pingAfter = 4s;
    o.silenceLimit = 5s;
    auto ws = WebSocket::dial(std::stop_token{}, peer.url(), {}, o);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    auto m = (*ws)->receive();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const auto started = std::chrono::steady_clock::now();
    auto st = (*ws)->send(MessageType::Binary, std::string(64 << 20, 'x'));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "websocket: send: the peer did not answer for 5 s");
    EXPECT_GE(took, 5s);
    // Judged from the ping's time, it would take nearly 9 s.
    EXPECT_LT(took, 8s);
}

// What we send proves nothing of the peer while it sits in our system's
// buffer: keys typed into a terminal whose peer has gone do not keep the
// waiting receive from ending.
TEST(WebSocketLiveness, OurOwnSendsDoNotKeepASilentPeerAlive) {
    auto env = noProxy();
    WsPeerOptions opt;
    opt.script = {WsStep::sleep(20000)};
    WsPeer peer(opt);
    auto ws = dialWatched(peer.url());
    ASSERT_TRUE(ws);
    auto pending = std::async(std::launch::async, [&ws] { return ws->receive(); });
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (pending.wait_for(100ms) == std::future_status::timeout && std::chrono::steady_clock::now() < giveUp) {
        (void)ws->send(MessageType::Binary, "k");
    }
    auto m = pending.get();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(m.error().message(), "websocket: receive: the peer did not answer for 600 ms");
}

// A peer that says nothing for longer than the silence limit but answers
// the pings meanwhile keeps the connection (an idle terminal).
TEST(WebSocketLiveness, APeerThatAnswersPingsKeepsAQuietConnection) {
    auto env = noProxy();
    WsPeerOptions opt;
    // Reading, and so answering pings, until the client speaks.
    opt.script = {WsStep::receive(), WsStep::text("at last"), WsStep::drain()};
    WsPeer peer(opt);
    // Pings early and a silence limit far beyond one ping's round trip: on a
    // loaded machine the peer's answer may take a few hundred milliseconds,
    // and that must not read as a dead peer here.
    DialOptions watch;
    watch.pingAfter = 100ms;
    watch.silenceLimit = 1000ms;
    auto dialed = WebSocket::dial(std::stop_token{}, peer.url(), {}, watch);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
    auto ws = *dialed;
    auto pending = std::async(std::launch::async, [&ws] { return ws->receive(); });
    // Quiet for two and a half silence limits.
    if (pending.wait_for(2500ms) != std::future_status::timeout) {
        auto early = pending.get();
        FAIL() << "the receive ended early: " << (early ? early->data : early.error().message());
    }
    ASSERT_TRUE(ws->send(MessageType::Text, "go on"));
    auto m = pending.get();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, "at last");
    ws->close();
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    // At least one ping per silence limit went out, each answered.
    EXPECT_GE(c->pings.size(), 3U);
    EXPECT_EQ(c->received, std::vector<PeerMessage>{PeerMessage::text("go on")});
}

// A transfer that moves slower than the bounds, with pauses longer than the
// time before a ping (which the busy peer leaves unanswered), is never cut:
// each piece that moves counts.
TEST(WebSocketLiveness, ATransferThatKeepsMovingIsNeverCut) {
    auto env = noProxy();
    {
        SCOPED_TRACE("download");
        const std::string piece = pattern(1000, 3);
        std::string content;
        WsPeerOptions opt;
        opt.script.push_back(WsStep::raw(testing::serverFrame(true, 2, 5 * piece.size())));
        for (int i = 0; i < 5; ++i) {
            opt.script.push_back(WsStep::sleep(400));
            opt.script.push_back(WsStep::raw(piece));
            content += piece;
        }
        opt.script.push_back(WsStep::drain());
        WsPeer peer(opt);
        auto ws = dialWatched(peer.url());
        ASSERT_TRUE(ws);
        auto m = ws->receive();
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_TRUE(m->data == content);
        ws->close();
        auto c = peer.waitConnection();
        ASSERT_TRUE(c);
        EXPECT_GE(c->pings.size(), 1U);  // read only after the pauses: unanswered in time
    }
    {
        SCOPED_TRACE("upload");
        // More than the socket buffers hold, taken a slice at a time: one
        // write buffer of the client's (1 MiB) takes longer than the silence
        // limit to go out.
        const std::string big = pattern(6 << 20, 4);
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> sendDone{false};
        WsPeerOptions opt;
        opt.receiveBuffer = 128 << 10;
        opt.handler = [&](WsPeerSession& s) {
            while (taken < big.size()) {
                if (!sendDone) {
                    s.pause(100ms);
                }
                const std::size_t n = s.readRaw(128 << 10);
                if (n == 0) {
                    return;
                }
                taken += n;
            }
            s.receive();
        };
        WsPeer peer(opt);
        auto ws = dialWatched(peer.url());
        ASSERT_TRUE(ws);
        const auto started = std::chrono::steady_clock::now();
        auto sent = ws->send(MessageType::Binary, big);
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
        // The case holds only if the send waited past the limit.
        EXPECT_GT(std::chrono::steady_clock::now() - started, 600ms);
        sendDone = true;
        ASSERT_TRUE(ws->send(MessageType::Text, "after"));
        ws->close();
        ASSERT_TRUE(peer.waitConnection());
        EXPECT_GT(taken.load(), big.size());  // the frame's header besides
    }
}

TEST(WebSocketLiveness, BoundsThatCannotWorkAreRefused) {
    auto env = noProxy();
    WsPeerOptions opt;
    WsPeer peer(opt);
    struct Case {
        std::chrono::milliseconds pingAfter;
        std::chrono::milliseconds silenceLimit;
        std::string error;  // "" for a dial that goes through
    };
    const Case cases[] = {
        {.pingAfter = 30s, .silenceLimit = 30s, .error = "ping after 30 s is not within the 30 s silence limit"},
        {.pingAfter = 0ms, .silenceLimit = 1500ms, .error = "ping after 0 s is not within the 1500 ms silence limit"},
        {.pingAfter = 0ms, .silenceLimit = 0ms, .error = ""},  // no watch
    };
    for (const Case& c : cases) {
        DialOptions o;
        o.pingAfter = c.pingAfter;
        o.silenceLimit = c.silenceLimit;
        auto ws = WebSocket::dial(std::stop_token{}, peer.url(), {}, o);
        if (c.error.empty()) {
            EXPECT_TRUE(ws.has_value()) << ws.error().message();
            continue;
        }
        ASSERT_FALSE(ws.has_value());
        EXPECT_EQ(ws.error().kind(), ErrorKind::Invalid);
        EXPECT_EQ(ws.error().message(), "websocket: dial " + peer.url() + ": " + c.error);
    }
}

class WebSocketTls : public ::testing::Test {
protected:
    // The client trusts the test CA only through SSL_CERT_FILE.
    void trust(const std::string& caPem) {
        caFile_ = dir_.write("ca.pem", caPem);
        env_.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"SSL_CERT_FILE", caFile_.c_str()},
                                                                                {"SSL_CERT_DIR", dir_.path().c_str()}});
    }

    EnvGuard proxies_ = noProxy();
    TempDir dir_;
    std::string caFile_;
    std::optional<EnvGuard> env_;
};

TEST_F(WebSocketTls, VerifiedConnectionSendsServerName) {
    auto pki = makeTestPki("localhost");
    trust(pki.caPem);
    WsPeerOptions opt;
    opt.tls = WsPeerTls{pki.certPem, pki.keyPem};
    opt.script = {WsStep::receive(), WsStep::binary(allBytes()), WsStep::drain()};
    WsPeer peer(opt);

    auto ws = mustDial(peer.url("/s", "localhost"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(MessageType::Text, "over tls"));
    auto m = ws->receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, allBytes());
    ws->close();
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->serverName, "localhost");
    EXPECT_EQ(c->received, std::vector<PeerMessage>{PeerMessage::text("over tls")});
}

// The watch's ping goes out under TLS beside a waiting receive: answered,
// it keeps the connection; unanswered, the receive ends with the time-out.
TEST_F(WebSocketTls, TheWatchPingsUnderTls) {
    auto pki = makeTestPki("localhost");
    trust(pki.caPem);
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answered" : "unanswered");
        WsPeerOptions opt;
        opt.tls = WsPeerTls{pki.certPem, pki.keyPem};
        opt.script = answers ? std::vector<WsStep>{WsStep::receive(), WsStep::text("at last"), WsStep::drain()}
                             : std::vector<WsStep>{WsStep::sleep(20000)};
        WsPeer peer(opt);
        auto ws = dialWatched(peer.url("/s", "localhost"));
        ASSERT_TRUE(ws);
        auto pending = std::async(std::launch::async, [&ws] { return ws->receive(); });
        if (!answers) {
            auto m = pending.get();
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error().kind(), ErrorKind::Timeout);
            EXPECT_EQ(m.error().message(), "websocket: receive: the peer did not answer for 600 ms");
            continue;
        }
        EXPECT_EQ(pending.wait_for(1800ms), std::future_status::timeout);
        ASSERT_TRUE(ws->send(MessageType::Text, "go on"));
        auto m = pending.get();
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->data, "at last");
        ws->close();
        auto c = peer.waitConnection();
        ASSERT_TRUE(c);
        EXPECT_GE(c->pings.size(), 3U);
    }
}

TEST_F(WebSocketTls, RefusesAWrongHostNameOrAnUnknownAuthority) {
    auto pki = makeTestPki("vornlet.test");
    WsPeerOptions opt;
    opt.tls = WsPeerTls{pki.certPem, pki.keyPem};
    WsPeer peer(opt);

    trust(pki.caPem);
    auto wrongName = WebSocket::dial(std::stop_token{}, peer.url("/", "localhost"), {});
    ASSERT_FALSE(wrongName.has_value());
    EXPECT_EQ(wrongName.error().kind(), ErrorKind::Network);
    EXPECT_EQ(wrongName.error().message(), "websocket: dial " + peer.url("/", "localhost") +
                                               ": tls handshake: certificate verify failed (hostname mismatch)");
    auto address = WebSocket::dial(std::stop_token{}, peer.url("/", "127.0.0.1"), {});
    ASSERT_FALSE(address.has_value());
    EXPECT_NE(address.error().message().find("tls handshake: certificate verify failed (IP address mismatch)"),
              std::string::npos)
        << address.error().message();

    env_.reset();
    trust(makeTestPki("localhost").caPem);  // another CA
    auto unknown = WebSocket::dial(std::stop_token{}, peer.url("/", "localhost"), {});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().message().find("tls handshake: certificate verify failed"), std::string::npos)
        << unknown.error().message();
}

TEST(WebSocketProxy, TunnelsThroughConnectWithBasicAuth) {
    auto pki = makeTestPki("vornlet.test");
    TempDir dir;
    std::string ca = dir.write("ca.pem", pki.caPem);
    ConnectProxy proxy("Basic dXNlcjpwQHNz");  // user:p@ss
    std::string proxyUrl = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    EnvGuard env{{"HTTP_PROXY", nullptr},      {"http_proxy", nullptr}, {"HTTPS_PROXY", proxyUrl.c_str()},
                 {"https_proxy", nullptr},     {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                 {"SSL_CERT_FILE", ca.c_str()}};

    WsPeerOptions opt;
    opt.tls = WsPeerTls{pki.certPem, pki.keyPem};
    opt.script = {WsStep::text("through the tunnel"), WsStep::drain()};
    WsPeer peer(opt);

    // A made-up name: only the proxy knows where it goes.
    auto ws = mustDial(peer.url("/sync", "vornlet.test"));
    ASSERT_TRUE(ws);
    auto m = ws->receive();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, "through the tunnel");
    ws->close();

    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].requestLine, "CONNECT vornlet.test:" + std::to_string(peer.port()) + " HTTP/1.1");
    EXPECT_EQ(reqs[0].proxyAuthorization, "Basic dXNlcjpwQHNz");
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->serverName, "vornlet.test");
    EXPECT_EQ(c->header("Host"), "vornlet.test:" + std::to_string(peer.port()));
}

TEST(WebSocketProxy, RefusedConnectNamesTheStatus) {
    ConnectProxy proxy("Basic c2VjcmV0");
    struct Case {
        std::string proxyUrl;
        std::optional<std::string> sentAuthorization;
    };
    const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
    const Case cases[] = {
        {hostPort, std::nullopt},  // no scheme, no user
        {"http://a:bc@" + hostPort, "Basic YTpiYw=="},
        {"http://ab:c%3A@" + hostPort, "Basic YWI6Yzo="},
    };
    for (const Case& c : cases) {
        EnvGuard env{
            {"HTTP_PROXY", c.proxyUrl.c_str()}, {"http_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};
        auto ws = WebSocket::dial(std::stop_token{}, "ws://vornlet.test:9/t", {});
        ASSERT_FALSE(ws.has_value());
        EXPECT_EQ(ws.error().kind(), ErrorKind::Rejected);
        EXPECT_EQ(ws.error().message(), "websocket: dial ws://vornlet.test:9/t: proxy CONNECT: status 407");
        auto reqs = proxy.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().proxyAuthorization, c.sentAuthorization) << c.proxyUrl;
    }
}

// tinyproxy: a real proxy. It cannot resolve made-up names, so the dial
// names 0.0.0.0 (not loopback to the client, which would skip the proxy;
// the local host to the proxy).
TEST(WebSocketProxy, WorksThroughTinyproxy) {
    if (!std::filesystem::exists("/usr/bin/tinyproxy")) {
        GTEST_SKIP() << "tinyproxy not installed";
    }
    TempDir dir;
    std::uint16_t port = testing::freeLoopbackPort();
    std::string conf = dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                       "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\n"
                                                       "MaxClients 10\nAllow 127.0.0.1\n");
    std::string log = (dir.path() / "tinyproxy.log").string();
    std::string pidFile = (dir.path() / "pid").string();
    ASSERT_EQ(std::system(
                  ("/usr/bin/tinyproxy -d -c '" + conf + "' >'" + log + "' 2>&1 & echo $! >'" + pidFile + "'").c_str()),
              0);
    std::string pid;
    std::ifstream(pidFile) >> pid;
    ASSERT_FALSE(pid.empty());
    struct Killer {
        std::string pid;
        ~Killer() { (void)std::system(("kill " + pid + " 2>/dev/null").c_str()); }
    } killer{pid};
    ASSERT_TRUE(testing::waitForListener(port, 10s)) << "tinyproxy did not start";

    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
    EnvGuard env{
        {"HTTP_PROXY", proxyUrl.c_str()}, {"http_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};
    WsPeerOptions opt;
    opt.script = {WsStep::receive(), WsStep::text("pong"), WsStep::drain()};
    WsPeer peer(opt);
    auto ws = mustDial(peer.url("/", "0.0.0.0"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(MessageType::Text, "ping"));
    auto m = ws->receive();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, "pong");
    ws->close();

    std::stringstream logText;
    logText << std::ifstream(log).rdbuf();
    EXPECT_NE(logText.str().find("CONNECT 0.0.0.0:" + std::to_string(peer.port())), std::string::npos) << logText.str();
}

}  // namespace
}  // namespace vornlet::net
