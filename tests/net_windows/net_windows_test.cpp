// The WinHTTP HTTP and WebSocket clients against native peers on
// 127.0.0.1 (tests/net_windows/peers.cpp), whose addresses come in
// VORNLET_PEER_* variables. Without them every test skips.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/http.h"
#include "internal/net/proxy.h"
#include "internal/net/websocket.h"

namespace vornlet::net {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;

std::string peer(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

#define REQUIRE_PEER(var, name)                                                                 \
    const std::string var = peer(name);                                                         \
    if (var.empty()) {                                                                          \
        GTEST_SKIP() << name " is not set: run scripts/net_windows_test.sh to start the peers"; \
    }

// wine's WinHTTP differs from Windows' in a few places this test knows.
bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Sets (or with nullptr unsets) environment variables for one test. On
// Windows names are case-insensitive: HTTP_PROXY and http_proxy are one.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            char old[4096];
            const DWORD n = ::GetEnvironmentVariableA(name, old, sizeof old);
            saved_.emplace_back(name, n > 0 && n < sizeof old ? std::optional<std::string>(old) : std::nullopt);
            ::SetEnvironmentVariableA(name, value);
        }
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            ::SetEnvironmentVariableA(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

EnvGuard noProxy() {
    return EnvGuard{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                    {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr}};
}

base::Result<HttpResponse> get(const std::string& url, const BodyWanted& wanted = {}) {
    return httpDo(std::stop_token{}, HttpRequest{"GET", url, {}, {}}, wanted);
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

std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

// ---- HTTP ----

TEST(WinHttp, PostSendsMethodHeadersAndBody) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    auto res = httpDo(std::stop_token{},
                      HttpRequest{"POST", base + "/echo?x=1", {{"Content-Type", "application/json"}}, R"({"a":1})"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    const std::string& seen = res->body;  // the peer's copy of our request
    EXPECT_TRUE(seen.starts_with("POST /echo?x=1 HTTP/1.1\r\n")) << seen;
    EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nUser-Agent: vornlet\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nHost: " + base.substr(7) + "\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\r\nCookie:"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\r\nAccept:"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"a\":1}")) << seen;

    auto empty = httpDo(std::stop_token{}, HttpRequest{"POST", base + "/echo", {}, {}});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_NE(empty->body.find("\r\nContent-Length: 0\r\n"), std::string::npos) << empty->body;
}

TEST(WinHttp, GzipRepliesAreDecompressed) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    auto echo = get(base + "/echo");
    ASSERT_TRUE(echo) << echo.error().message();
    if (!underWine()) {  // wine's WinHTTP ignores WINHTTP_OPTION_DECOMPRESSION
        EXPECT_NE(echo->body.find("\r\nAccept-Encoding: gzip"), std::string::npos) << echo->body;
    }
    auto res = get(base + "/big");
    ASSERT_TRUE(res) << res.error().message();
    std::string text;  // what the peer sends, compressed when asked
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i % 17) + " of a compressible reply\n";
    }
    EXPECT_TRUE(res->body == text) << res->body.substr(0, 80);
}

TEST(WinHttp, FollowsTenRedirectsButNotElevenNorToOtherSchemes) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    auto ten = get(base + "/hop/10");
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");

    auto eleven = get(base + "/hop/11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), ErrorKind::Network) << eleven.error().message();

    auto file = get(base + "/file");
    ASSERT_FALSE(file) << file->status << " " << file->body;
    EXPECT_EQ(file.error().kind(), ErrorKind::Network) << file.error().message();
}

TEST(WinHttp, UnwantedBodyIsNotRead) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    // The headers promise a body that never comes.
    auto res = get(base + "/hangheaders", [](int status) { return status == 200; });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
}

TEST(WinHttp, StopEndsAHangingRequest) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto res = httpDo(source.get_token(), HttpRequest{"GET", base + "/hang", {}, {}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::Canceled);
    EXPECT_EQ(res.error().message(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    std::stop_source already;
    already.request_stop();
    auto none = httpDo(already.get_token(), HttpRequest{"GET", base + "/echo", {}, {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::Canceled);
}

TEST(WinHttp, NoReplyIsANetworkError) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    REQUIRE_PEER(unused, "VORNLET_PEER_UNUSED_PORT");
    auto env = noProxy();
    auto dropped = get(base + "/drop");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Network) << dropped.error().message();

    auto refused = get("http://127.0.0.1:" + unused + "/v1/connection?token=secret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
    EXPECT_EQ(refused.error().message(), "GET \"http://127.0.0.1:" + unused + "/v1/connection\": cannot connect");
}

TEST(WinHttp, UnusableAddressesAndFieldsAreInvalid) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    const char* urls[] = {"",
                          "::",
                          "/v1/connection",
                          "ftp://127.0.0.1/x",
                          "ws://127.0.0.1/x",
                          "http://",
                          "http://exa mple.com/",
                          "http://127.0.0.1:99999/"};
    for (const char* url : urls) {
        auto checked = checkRequestUrl(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error().kind(), ErrorKind::Invalid) << url;
        auto res = get(url);
        ASSERT_FALSE(res) << url;
        EXPECT_EQ(res.error().kind(), ErrorKind::Invalid) << url;
    }
    EXPECT_EQ(checkRequestUrl("ftp://127.0.0.1/x").error().message(), "unsupported protocol scheme \"ftp\"");
    EXPECT_TRUE(checkRequestUrl("HTTPS://example.com/v1"));

    for (const char* value : {"Bearer a\r\nX: y", "a\nb", "a\rb"}) {
        auto injected = httpDo(std::stop_token{}, HttpRequest{"GET", base + "/echo", {{"Authorization", value}}, {}});
        ASSERT_FALSE(injected);
        EXPECT_EQ(injected.error().kind(), ErrorKind::Invalid);
    }
    auto nul =
        httpDo(std::stop_token{}, HttpRequest{"GET", base + "/echo", {{"Authorization", std::string("a\0b", 3)}}, {}});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "invalid header field value for \"Authorization\"");
    auto badMethod = httpDo(std::stop_token{}, HttpRequest{"GE T", base + "/echo", {}, {}});
    ASSERT_FALSE(badMethod);
    EXPECT_EQ(badMethod.error().kind(), ErrorKind::Invalid);
}

TEST(WinHttp, UntrustedCertificateIsRefused) {
    REQUIRE_PEER(url, "VORNLET_PEER_HTTPS");
    auto env = noProxy();
    auto res = get(url + "/");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::Network);
    // Windows names the certificate's fault; wine's WinHTTP reports only a
    // failed TLS handshake.
    const std::string& m = res.error().message();
    EXPECT_TRUE(m.ends_with(": certificate verify failed (unknown authority)") ||
                (underWine() && m.ends_with(": tls error")))
        << m;
}

TEST(WinHttp, UsesTheProxyOurRulesChoose) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    const std::string hostPort = base.substr(7);
    EnvGuard proxy{{"HTTP_PROXY", hostPort.c_str()}};
    ASSERT_EQ(proxyFor("http", "proxied.invalid", ""), "http://" + hostPort);
    auto proxied = get("http://proxied.invalid/echo?q=1");
    ASSERT_TRUE(proxied) << proxied.error().message();
    // The absolute form, with or without the default port.
    EXPECT_TRUE(proxied->body.starts_with("GET http://proxied.invalid/echo?q=1 HTTP/1.1\r\n") ||
                proxied->body.starts_with("GET http://proxied.invalid:80/echo?q=1 HTTP/1.1\r\n"))
        << proxied->body;

    // Loopback goes direct, whatever the variables say.
    EnvGuard lower{{"http_proxy", ("http://" + hostPort).c_str()}};
    auto direct = get(base + "/echo");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_TRUE(direct->body.starts_with("GET /echo HTTP/1.1\r\n")) << direct->body;
}

TEST(WinHttp, ConnectionsAreReused) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    auto env = noProxy();
    auto before = get(base + "/stats");
    ASSERT_TRUE(before) << before.error().message();
    for (int i = 0; i < 3; ++i) {
        auto res = get(base + "/echo");
        ASSERT_TRUE(res) << res.error().message();
    }
    auto after = get(base + "/stats");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(std::stoi(after->body), std::stoi(before->body));
}

// ---- WebSocket ----

std::shared_ptr<WebSocket> mustDial(const std::string& url) {
    auto ws = WebSocket::dial(std::stop_token{}, url, {{"Authorization", "Bearer winnet"}});
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message());
    return ws ? *ws : nullptr;
}

TEST(WinWebSocket, SendsTheCallersHeaderAndRefusalNamesTheStatus) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    // The peer refuses the upgrade with 401 unless the header came.
    auto ws = mustDial(url + "?token=secret");
    ASSERT_TRUE(ws);
    ws->close();

    auto refused = WebSocket::dial(std::stop_token{}, url + "?token=secret", {{"Authorization", "Bearer other"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Rejected);
    EXPECT_EQ(refused.error().message(), "websocket: dial " + url + ": upgrade: bad status 401");

    auto injected = WebSocket::dial(std::stop_token{}, url, {{"Authorization", "Bearer winnet\r\nX: 1"}});
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().kind(), ErrorKind::Invalid);
}

TEST(WinWebSocket, RefusesBadAddressesBeforeAnyTraffic) {
    auto env = noProxy();
    struct Case {
        const char* url;
        const char* message;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/x", "websocket: dial http://127.0.0.1:1/x: unsupported scheme \"http\" (want ws or wss)"},
        {"ws://user:hunter2@127.0.0.1:1/x",
         "websocket: dial ws://127.0.0.1:1/x: user information in the address is not allowed"},
        {"ws:///path", "websocket: dial ws:///path: missing host"},
        // The checks both systems share (tests/net/wsdial_test.cpp has them all).
        {"ws://127.0.0.1:99999/", "websocket: dial ws://127.0.0.1:99999/: invalid port \"99999\""},
        {"ws://127.0.0.1:1/a b", "websocket: dial ws://127.0.0.1:1/a b: a space in the address is not allowed"},
    };
    for (const Case& c : cases) {
        auto ws = WebSocket::dial(std::stop_token{}, c.url, {});
        ASSERT_FALSE(ws.has_value()) << c.url;
        EXPECT_EQ(ws.error().kind(), ErrorKind::Invalid) << c.url;
        EXPECT_EQ(ws.error().message(), c.message);
    }
}

TEST(WinWebSocket, ConnectionRefusedIsANetworkError) {
    REQUIRE_PEER(unused, "VORNLET_PEER_UNUSED_PORT");
    auto env = noProxy();
    auto ws = WebSocket::dial(std::stop_token{}, "ws://127.0.0.1:" + unused + "/", {});
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Network);
    EXPECT_EQ(ws.error().message(), "websocket: dial ws://127.0.0.1:" + unused + "/: connect: cannot connect");
}

TEST(WinWebSocket, StopTokenAndTimeOutEndAStalledUpgrade) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS_STALL");
    auto env = noProxy();
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto ws = WebSocket::dial(stop.get_token(), url, {});
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Canceled);
    EXPECT_EQ(ws.error().message(), "websocket: dial " + url + ": upgrade: context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    DialOptions options;
    options.handshakeTimeout = 300ms;
    auto timedOut = WebSocket::dial(std::stop_token{}, url, {}, options);
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_EQ(timedOut.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(timedOut.error().message(), "websocket: dial " + url + ": upgrade: timed out after 300 ms");

    std::stop_source already;
    already.request_stop();
    auto none = WebSocket::dial(already.get_token(), url, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), ErrorKind::Canceled);
}

TEST(WinWebSocket, TextAndBinaryRoundTripByteExact) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    const std::vector<std::pair<MessageType, std::string>> messages = {
        {MessageType::Text, "{\"cols\":120,\"rows\":30,\"type\":\"resize\"} h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c"},
        {MessageType::Binary, allBytes()},
        {MessageType::Text, ""},
        {MessageType::Binary, ""},
        {MessageType::Binary, pattern(3 * 1024 * 1024 + 5, 11)},  // more than one send piece
    };
    for (const auto& [type, data] : messages) {
        ASSERT_TRUE(ws->send(type, data));
    }
    for (const auto& [type, data] : messages) {
        auto m = ws->receive();
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->type, type);
        EXPECT_TRUE(m->data == data) << "size " << m->data.size() << " want " << data.size();
    }
}

TEST(WinWebSocket, PiecewiseReceiveAndSinkErrors) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    const std::string big = pattern(5 << 20, 7);
    // Sent while the echoes are read, as the terminal does: with 5 MiB
    // unread the peer would stop reading, and a send that has to wait on a
    // full connection is where wine's WinHTTP goes wrong (it takes a stale
    // completion of an earlier send for its own and reuses the frame buffer
    // still being sent: the peer then sees torn frames).
    std::atomic<int> sent{0};
    std::jthread sender([&] {
        if (ws->send(MessageType::Binary, big) && ws->send(MessageType::Binary, pattern(300 * 1024, 1)) &&
            ws->send(MessageType::Text, "next")) {
            sent = 1;
        } else {
            sent = -1;
        }
    });
    // Should an assertion below end the test early, the connection is
    // closed before the sender is joined, so a send the peer no longer
    // reads for fails instead of holding the join.
    struct CloseFirst {
        std::shared_ptr<WebSocket> ws;
        ~CloseFirst() { ws->close(); }
    } closeFirst{ws};

    std::size_t pieces = 0, largest = 0, offset = 0;
    bool same = true;
    std::string firstBad;
    auto type = ws->receiveInto([&](MessageType, std::string_view piece) -> base::Status {
        ++pieces;
        largest = std::max(largest, piece.size());
        const bool ok = offset + piece.size() <= big.size() && big.compare(offset, piece.size(), piece) == 0;
        if (!ok && same) {
            firstBad = "piece " + std::to_string(pieces) + " at " + std::to_string(offset) + " size " +
                       std::to_string(piece.size());
        }
        same = same && ok;
        offset += piece.size();
        return {};
    });
    ASSERT_TRUE(type.has_value()) << type.error().message();
    EXPECT_EQ(*type, MessageType::Binary);
    EXPECT_EQ(offset, big.size());
    EXPECT_TRUE(same) << firstBad;
    EXPECT_GT(pieces, 1u);
    EXPECT_LE(largest, 64u * 1024);

    int calls = 0;
    auto failed = ws->receiveInto([&](MessageType, std::string_view) -> base::Status {
        ++calls;
        return base::fail(ErrorKind::Io, "disk full");
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "disk full");
    EXPECT_EQ(calls, 1);
    auto next = ws->receive();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->type, MessageType::Text);
    EXPECT_EQ(next->data, "next");
    sender.join();
    EXPECT_EQ(sent.load(), 1);
}

TEST(WinWebSocket, StreamingWriterSendsOneMessage) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    const std::string content = pattern(3 * 1024 * 1024 + 17, 3);
    {
        auto w = ws->beginBinary();
        ASSERT_TRUE(w.has_value());
        const std::size_t sizes[] = {1, 0, 4096, 65536, 100000, 2 * 1024 * 1024};
        std::size_t off = 0;
        for (std::size_t i = 0; off < content.size(); ++i) {
            const std::size_t n = std::min(sizes[i % 6], content.size() - off);
            ASSERT_TRUE(w->write(std::string_view(content).substr(off, n)));
            off += n;
        }
        ASSERT_TRUE(w->end());
        auto again = w->end();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message(), "websocket: end: message already ended");
    }
    {
        auto w = ws->beginBinary();  // an empty streamed message is still one message
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->end());
    }
    {
        auto w = ws->beginBinary();  // left without end(): finished when destroyed
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->write("partial"));
    }
    ASSERT_TRUE(ws->send(MessageType::Text, "then"));
    const std::vector<std::pair<MessageType, std::string>> expected = {{MessageType::Binary, content},
                                                                       {MessageType::Binary, ""},
                                                                       {MessageType::Binary, "partial"},
                                                                       {MessageType::Text, "then"}};
    for (const auto& [type, data] : expected) {
        auto m = ws->receive();
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->type, type);
        EXPECT_TRUE(m->data == data) << "size " << m->data.size() << " want " << data.size();
    }
}

TEST(WinWebSocket, CloseFrameFromThePeerEndsReceiving) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(MessageType::Text, "bye soon"));
    ASSERT_TRUE(ws->send(MessageType::Text, "close:4001"));
    auto first = ws->receive();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->data, "bye soon");
    auto m = ws->receive();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::Network);
    EXPECT_EQ(m.error().message(), "websocket: receive: closed by peer with code 4001");
    auto late = ws->send(MessageType::Binary, "late");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), ErrorKind::Network);
}

TEST(WinWebSocket, PingIsAnsweredWhileReceiving) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    if (underWine()) {
        GTEST_SKIP() << "wine's WinHTTP fails a receive on a ping that carries data";
    }
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(MessageType::Text, "ping"));
    auto m = ws->receive();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, "after ping");
}

// WinHTTP cannot send a ping of ours: a send the silent peer does not take
// ends with the time-out, but a receive alone is never judged (the peer
// might rightly say nothing for long).
TEST(WinWebSocket, TheWatchJudgesOnlyAWaitingSend) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS_SILENT");
    auto env = noProxy();
    DialOptions o;
    o.pingAfter = 300ms;
    o.silenceLimit = 600ms;
    auto ws = WebSocket::dial(std::stop_token{}, url, {}, o);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    auto pending = std::async(std::launch::async, [&ws] { return (*ws)->receive(); });
    EXPECT_EQ(pending.wait_for(1800ms), std::future_status::timeout);
    auto st = (*ws)->send(MessageType::Binary, std::string(64 << 20, 'x'));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(st.error().message(), "websocket: send: the peer did not answer for 600 ms");
    auto m = pending.get();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "websocket: receive: the peer did not answer for 600 ms");
}

TEST(WinWebSocket, CloseFromAnotherThreadUnblocksReceiveAndLaterCallsFail) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    std::optional<base::Result<Message>> got;
    std::thread reader([&] { got = ws->receive(); });
    std::this_thread::sleep_for(200ms);  // let the receive block (either way it must end)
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
    EXPECT_FALSE(ws->beginBinary().has_value());
}

TEST(WinWebSocket, CloseReleasesASenderWaitingForAnOpenWriter) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    auto w = ws->beginBinary();
    ASSERT_TRUE(w.has_value());
    std::optional<base::Status> sent;
    std::thread sender([&] { sent = ws->send(MessageType::Text, "waits for the writer"); });
    std::this_thread::sleep_for(100ms);
    ws->close();
    sender.join();
    ASSERT_TRUE(sent.has_value());
    ASSERT_FALSE(sent->has_value());
    EXPECT_EQ(sent->error().message(), "websocket: send: use of closed connection");
}

TEST(WinWebSocket, SendsFromManyThreadsNeverInterleave) {
    REQUIRE_PEER(url, "VORNLET_PEER_WS");
    auto env = noProxy();
    auto ws = mustDial(url);
    ASSERT_TRUE(ws);
    constexpr int kThreads = 4;
    constexpr int kEach = 30;
    auto payload = [](int t, int i) {
        // Appended piece by piece: GCC 12 misjudges a chain of operator+ here.
        std::string p = "t";
        p += std::to_string(t);
        p += '-';
        p += std::to_string(i);
        p += ':';
        p.append(static_cast<std::size_t>((i * 997 + t * 131) % 20000), static_cast<char>('a' + t));
        return p;
    };
    // The echoes are read while the senders run, so neither side's buffers
    // can fill up and stall the other.
    std::vector<Message> echoed;
    std::thread reader([&] {
        for (int n = 0; n < kThreads * kEach + kEach; ++n) {
            auto m = ws->receive();
            if (!m) {
                return;
            }
            echoed.push_back(std::move(*m));
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (!ws->send(t % 2 ? MessageType::Text : MessageType::Binary, payload(t, i))) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {  // one streaming writer among them
        for (int i = 0; i < kEach; ++i) {
            auto w = ws->beginBinary();
            if (!w) {
                ++failures;
                continue;
            }
            const std::string p = payload(9, i);
            for (std::size_t off = 0; off < p.size(); off += 1000) {
                if (!w->write(std::string_view(p).substr(off, 1000))) {
                    ++failures;
                }
            }
            if (!w->end()) {
                ++failures;
            }
        }
    });
    for (auto& th : threads) {
        th.join();
    }
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(echoed.size(), static_cast<std::size_t>(kThreads * kEach + kEach));
    std::map<int, int> next;
    for (const Message& m : echoed) {
        const int t = std::stoi(m.data.substr(1));
        const int i = std::stoi(m.data.substr(m.data.find('-') + 1));
        EXPECT_EQ(i, next[t]) << "sender " << t;
        EXPECT_EQ(m.data, payload(t, i));
        EXPECT_EQ(m.type == MessageType::Binary, t == 9 || t % 2 == 0);
        next[t] = i + 1;
    }
}

// wss goes through an HTTP CONNECT tunnel. The TLS peer's certificate is
// trusted nowhere, so a tunnel that was opened shows as a TLS failure: the
// dial got past the proxy. (Plain ws through a proxy is sent by WinHTTP as
// an absolute-form request, which CONNECT-only proxies refuse.)
TEST(WinWebSocket, TunnelsThroughTheProxyOurRulesChoose) {
    REQUIRE_PEER(base, "VORNLET_PEER_HTTP");
    REQUIRE_PEER(url, "VORNLET_PEER_WSS");
    REQUIRE_PEER(plainProxy, "VORNLET_PEER_CONNECT_PROXY");
    REQUIRE_PEER(authProxy, "VORNLET_PEER_AUTH_PROXY");
    auto env = noProxy();
    // A made-up name: only the proxy knows where it goes.
    const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 6) - url.rfind(':') - 1);
    const std::string viaProxy = "wss://vornlet.test:" + port + "/secure";
    struct Case {
        std::string proxy;
        bool tunnel;
    };
    // Refusals first: WinHTTP may keep accepted proxy credentials for later
    // requests of the process.
    const Case cases[] = {
        {authProxy, false},  // no credentials at all
        {"http://user:wrong@" + authProxy, false},
        {"http://user:p%40ss@" + authProxy, true},
        {"http://" + plainProxy, true},
    };
    for (const Case& c : cases) {
        EnvGuard proxy{{"HTTPS_PROXY", c.proxy.c_str()}};
        auto ws = WebSocket::dial(std::stop_token{}, viaProxy, {{"Authorization", "Bearer winnet"}});
        ASSERT_FALSE(ws.has_value()) << c.proxy;
        const std::string& m = ws.error().message();
        if (c.tunnel || underWine()) {
            // wine's WinHTTP goes on to the TLS handshake after a CONNECT
            // answered with 407, so it fails the same way either way.
            EXPECT_EQ(ws.error().kind(), ErrorKind::Network) << c.proxy;
            EXPECT_TRUE(m.find("certificate verify failed") != std::string::npos ||
                        m.find("tls error") != std::string::npos)
                << c.proxy << ": " << m;
        } else {
            EXPECT_EQ(ws.error().kind(), ErrorKind::Rejected) << c.proxy << ": " << m;
            EXPECT_EQ(m, "websocket: dial " + viaProxy + ": proxy CONNECT: status 407");
        }
        EXPECT_EQ(m.find("wrong"), std::string::npos) << m;  // never the proxy's password
    }
    // What the authenticating proxy saw: the tunnel's target by name, and
    // our credentials once it had asked for them.
    auto log = get(base + "/proxylog");
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_NE(log->body.find("CONNECT vornlet.test:" + port + " HTTP/1.1\n"), std::string::npos) << log->body;
    if (underWine()) {
        GTEST_SKIP() << "wine's WinHTTP does not answer a proxy's 407 to CONNECT; the proxy saw:\n" << log->body;
    }
    EXPECT_NE(log->body.find("\nBasic dXNlcjpwQHNz\n"), std::string::npos) << log->body;
}

TEST(WinWebSocket, UntrustedCertificateIsRefused) {
    REQUIRE_PEER(url, "VORNLET_PEER_WSS");
    auto env = noProxy();
    auto ws = WebSocket::dial(std::stop_token{}, url, {{"Authorization", "Bearer winnet"}});
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Network);
    const std::string& m = ws.error().message();
    EXPECT_TRUE(m.ends_with(": certificate verify failed (unknown authority)") ||
                (underWine() && m.ends_with(": tls error")))
        << m;
}

}  // namespace
}  // namespace vornlet::net
