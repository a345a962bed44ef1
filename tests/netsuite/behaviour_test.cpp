// HTTP and WebSocket behaviour both systems' transports must share, against
// the peers of tests/netsuite/peers.h: on POSIX (OpenSSL and Beast) this
// program starts them itself; on Windows (WinHTTP) these tests are built
// into net_windows_test.exe, run under wine against peers started natively.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/http.h"
#include "internal/net/proxy.h"
#include "internal/net/websocket.h"
#include "tests/netsuite/helpers.h"

namespace vornlet::net {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;
using suite::allBytes;
using suite::EnvGuard;
using suite::noProxy;
using suite::pattern;
using suite::underWine;

base::Result<HttpResponse> get(const std::string& url, const BodyWanted& wanted = {}) {
    return httpDo(std::stop_token{}, HttpRequest{"GET", url, {}, {}}, wanted);
}

// The text each system's transport gives where their libraries word a
// fault differently (libcurl and OpenSSL here, WinHTTP there).
std::string bySystem(std::string posix, std::string windows) {
#ifdef _WIN32
    (void)posix;
    return windows;
#else
    (void)windows;
    return posix;
#endif
}

// How many requests the HTTP peer has had, its own questions not counted.
int requestsSeen(const std::string& base) {
    auto n = get(base + "/requests");
    EXPECT_TRUE(n) << n.error().message();
    return n ? std::stoi(n->body) : -1;
}

// The value of header `name` in the request head the peer echoed, or
// nullopt when it is not there.
std::optional<std::string> headerIn(const std::string& head, const std::string& name) {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// ---- HTTP ----

TEST(NetHttp, PostSendsMethodHeadersAndBody) {
    REQUIRE_PEER(base, http);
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
    EXPECT_EQ(seen.find("\r\nExpect:"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"a\":1}")) << seen;

    auto empty = httpDo(std::stop_token{}, HttpRequest{"POST", base + "/echo", {}, {}});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_NE(empty->body.find("\r\nContent-Length: 0\r\n"), std::string::npos) << empty->body;
}

TEST(NetHttp, GzipRepliesAreDecompressed) {
    REQUIRE_PEER(base, http);
    auto env = noProxy();
    auto echo = get(base + "/echo");
    ASSERT_TRUE(echo) << echo.error().message();
    if (!underWine()) {  // wine's WinHTTP ignores WINHTTP_OPTION_DECOMPRESSION
        EXPECT_NE(headerIn(echo->body, "Accept-Encoding").value_or("").find("gzip"), std::string::npos) << echo->body;
    }
    auto res = get(base + "/big");
    ASSERT_TRUE(res) << res.error().message();
    std::string text;  // what the peer sends, compressed when asked
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i % 17) + " of a compressible reply\n";
    }
    EXPECT_TRUE(res->body == text) << res->body.substr(0, 80);
}

TEST(NetHttp, FollowsTenRedirectsButNotElevenNorToOtherSchemes) {
    REQUIRE_PEER(base, http);
    auto env = noProxy();
    const int before = requestsSeen(base);
    auto ten = get(base + "/hop/10");
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");  // no redirect bodies mixed in
    EXPECT_EQ(requestsSeen(base), before + 11);

    auto eleven = get(base + "/hop/11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), ErrorKind::Network) << eleven.error().message();
    EXPECT_EQ(requestsSeen(base), before + 11 + 11);

    auto file = get(base + "/file");
    ASSERT_FALSE(file) << file->status << " " << file->body;
    EXPECT_EQ(file.error().kind(), ErrorKind::Network) << file.error().message();
}

TEST(NetHttp, UnwantedBodyIsNotRead) {
    REQUIRE_PEER(base, http);
    auto env = noProxy();
    // The headers promise a body that never comes.
    auto res = get(base + "/hangheaders", [](int status) { return status == 200; });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
}

TEST(NetHttp, StopEndsAHangingRequest) {
    REQUIRE_PEER(base, http);
    auto env = noProxy();
    std::stop_source source;
    const int before = requestsSeen(base);
    std::jthread stopper([&] {
        // Stopped once the peer holds the request.
        for (int i = 0; i < 2000 && requestsSeen(base) == before; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto res = httpDo(source.get_token(), HttpRequest{"GET", base + "/hang", {}, {}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::Canceled);
    EXPECT_EQ(res.error().message(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Stopped before it began: nothing is sent.
    const int sent = requestsSeen(base);
    std::stop_source already;
    already.request_stop();
    auto none = httpDo(already.get_token(), HttpRequest{"GET", base + "/echo", {}, {}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::Canceled);
    EXPECT_EQ(requestsSeen(base), sent);
}

TEST(NetHttp, NoReplyIsANetworkError) {
    REQUIRE_PEER(base, http);
    REQUIRE_PEER(unused, unusedPort);
    auto env = noProxy();
    auto dropped = get(base + "/drop");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Network) << dropped.error().message();

    // The message names the address, never its query.
    auto refused = get("http://127.0.0.1:" + unused + "/v1/connection?token=secret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
    const std::string& message = refused.error().message();
    const std::string head = "GET \"http://127.0.0.1:" + unused + "/v1/connection\": ";
    EXPECT_TRUE(message.starts_with(head)) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
#ifdef _WIN32
    EXPECT_EQ(message, head + "cannot connect");
#else
    // libcurl's own words, which tell how long it tried.
    EXPECT_TRUE(message.starts_with(head + "Failed to connect to 127.0.0.1 port " + unused + " after ")) << message;
#endif
}

TEST(NetHttp, UnusableAddressesAndFieldsAreInvalid) {
    REQUIRE_PEER(base, http);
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

    const int before = requestsSeen(base);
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
    // Refused before anything was sent.
    EXPECT_EQ(requestsSeen(base), before);
}

TEST(NetHttp, UntrustedCertificateIsRefused) {
    REQUIRE_PEER(url, https);
    auto env = noProxy();
    auto res = get(url + "/");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::Network);
    // Windows names the certificate's fault; wine's WinHTTP reports only a
    // failed TLS handshake; here libcurl words what OpenSSL found.
    const std::string& m = res.error().message();
    EXPECT_TRUE(m.ends_with(bySystem(": SSL certificate problem: unable to get local issuer certificate",
                                     ": certificate verify failed (unknown authority)")) ||
                (underWine() && m.ends_with(": tls error")))
        << m;
}

TEST(NetHttp, UsesTheProxyOurRulesChoose) {
    REQUIRE_PEER(base, http);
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
    EXPECT_EQ(headerIn(proxied->body, "Host"), "proxied.invalid") << proxied->body;

    // Loopback goes direct, whatever the variables say (curl's own rules
    // would take http_proxy).
    EnvGuard lower{{"http_proxy", ("http://" + hostPort).c_str()}};
    auto direct = get(base + "/echo");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_TRUE(direct->body.starts_with("GET /echo HTTP/1.1\r\n")) << direct->body;
}

TEST(NetHttp, ConnectionsAreReused) {
    REQUIRE_PEER(base, http);
    auto env = noProxy();
    const int requests = requestsSeen(base);
    auto before = get(base + "/stats");
    ASSERT_TRUE(before) << before.error().message();
    for (int i = 0; i < 3; ++i) {
        auto res = get(base + "/echo");
        ASSERT_TRUE(res) << res.error().message();
    }
    auto after = get(base + "/stats");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(std::stoi(after->body), std::stoi(before->body));
    EXPECT_EQ(requestsSeen(base), requests + 5);  // the two /stats and the three
}

// ---- WebSocket ----

std::shared_ptr<WebSocket> mustDial(const std::string& url) {
    auto ws = WebSocket::dial(std::stop_token{}, url, {{"Authorization", "Bearer winnet"}});
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message());
    return ws ? *ws : nullptr;
}

TEST(NetWebSocket, SendsTheCallersHeaderAndRefusalNamesTheStatus) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, RefusesBadAddressesBeforeAnyTraffic) {
    auto env = noProxy();
    struct Case {
        const char* url;
        const char* message;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/x", "websocket: dial http://127.0.0.1:1/x: unsupported scheme \"http\" (want ws or wss)"},
        {"ftp://h/", "websocket: dial ftp://h/: unsupported scheme \"ftp\" (want ws or wss)"},
        {"ws://user:hunter2@127.0.0.1:1/x",
         "websocket: dial ws://127.0.0.1:1/x: user information in the address is not allowed"},
        {"wss://tok@example.test/",
         "websocket: dial wss://example.test/: user information in the address is not allowed"},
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

TEST(NetWebSocket, ConnectionRefusedIsANetworkError) {
    REQUIRE_PEER(unused, unusedPort);
    auto env = noProxy();
    auto ws = WebSocket::dial(std::stop_token{}, "ws://127.0.0.1:" + unused + "/", {});
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Network);
    EXPECT_EQ(ws.error().message(), "websocket: dial ws://127.0.0.1:" + unused +
                                        "/: connect: " + bySystem("Connection refused", "cannot connect"));
}

TEST(NetWebSocket, StopTokenAndTimeOutEndAStalledUpgrade) {
    REQUIRE_PEER(url, wsStall);
    REQUIRE_PEER(base, http);
    auto env = noProxy();
    // Connections the stalling peer has taken, as the HTTP peer tells.
    auto held = [&base] {
        auto n = get(base + "/upgrades-held");
        return n ? std::stoi(n->body) : -1;
    };
    const int before = held();
    std::stop_source stop;
    std::jthread stopper([&] {
        // Stopped once the peer holds the connection, so that the upgrade
        // is the step cut short.
        for (int i = 0; i < 2000 && held() == before; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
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

TEST(NetWebSocket, TextAndBinaryRoundTripByteExact) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, PiecewiseReceiveAndSinkErrors) {
    REQUIRE_PEER(url, ws);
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
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(calls, 1);
    auto next = ws->receive();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->type, MessageType::Text);
    EXPECT_EQ(next->data, "next");
    sender.join();
    EXPECT_EQ(sent.load(), 1);
}

TEST(NetWebSocket, StreamingWriterSendsOneMessage) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, CloseFrameFromThePeerEndsReceiving) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, PingIsAnsweredWhileReceiving) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, CloseFromAnotherThreadUnblocksReceiveAndLaterCallsFail) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, CloseReleasesASenderWaitingForAnOpenWriter) {
    REQUIRE_PEER(url, ws);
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

TEST(NetWebSocket, SendsFromManyThreadsNeverInterleave) {
    REQUIRE_PEER(url, ws);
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
TEST(NetWebSocket, TunnelsThroughTheProxyOurRulesChoose) {
    REQUIRE_PEER(base, http);
    REQUIRE_PEER(url, wss);
    REQUIRE_PEER(plainProxy, connectProxy);
    REQUIRE_PEER(authProxy, authProxy);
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

TEST(NetWebSocket, UntrustedCertificateIsRefused) {
    REQUIRE_PEER(url, wss);
    auto env = noProxy();
    auto ws = WebSocket::dial(std::stop_token{}, url, {{"Authorization", "Bearer winnet"}});
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Network);
    const std::string& m = ws.error().message();
    EXPECT_TRUE(
        m.ends_with(bySystem(": tls handshake: certificate verify failed (unable to get local issuer certificate)",
                             ": certificate verify failed (unknown authority)")) ||
        (underWine() && m.ends_with(": tls error")))
        << m;
}

}  // namespace
}  // namespace vornlet::net
