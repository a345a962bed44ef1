#include "tests/net_windows/peer_set.h"

#include <atomic>
#include <string>

#include "tests/httpserver/server.h"
#include "tests/wspeer/ws_peer.h"

namespace vornlet::testing {

namespace {

using vornlet::testhttp::Request;
using vornlet::testhttp::Response;
using namespace std::chrono_literals;

using vornlet::testhttp::Request;
using vornlet::testhttp::Response;
using namespace std::chrono_literals;

std::string compressibleText() {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i % 17) + " of a compressible reply\n";
    }
    return text;
}

// What the Windows tests ask of the HTTP peer, by path.
Response route(const Request& req, const vornlet::testhttp::Server* self,
               const vornlet::testing::ConnectProxy* authProxyLog, std::atomic<int>* questions) {
    const std::string& t = req.target;
    auto pathIs = [&](std::string_view p) { return t == p || t.starts_with(std::string(p) + "?"); };
    if (t.starts_with("/echo") || t.starts_with("http://")) {
        // The request as it arrived: head, then body.
        return Response{201, {{"X-Reply", "1"}}, req.head + req.body};
    }
    if (t.starts_with("/hop/")) {
        const int n = std::stoi(t.substr(5));
        if (n == 0) {
            return Response{200, {}, "arrived"};
        }
        return Response{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, "redirect body"};
    }
    if (pathIs("/file")) {
        return Response{302, {{"Location", "file:///etc/passwd"}}, ""};
    }
    if (pathIs("/big")) {
        return Response{200, {}, compressibleText()};
    }
    if (pathIs("/hang")) {
        Response r;
        r.hang = true;
        return r;
    }
    if (pathIs("/hangheaders")) {
        Response r{500, {{"Content-Length", "100"}}, ""};
        r.hangAfterHeaders = true;
        return r;
    }
    if (pathIs("/drop")) {
        Response r;
        r.drop = true;
        return r;
    }
    if (pathIs("/proxylog")) {
        // The authenticating proxy's requests: request line, then the
        // Proxy-Authorization it got (or "-"), one line each.
        std::string log;
        for (const auto& r : authProxyLog->requests()) {
            log += r.requestLine + "\n" + r.proxyAuthorization.value_or("-") + "\n";
        }
        return Response{200, {}, log};
    }
    if (pathIs("/stats")) {
        return Response{200, {}, std::to_string(self->connectionCount())};
    }
    if (pathIs("/requests")) {
        // The requests served so far, these questions not counted.
        const int asked = ++*questions;
        return Response{200, {}, std::to_string(static_cast<int>(self->requestCount()) - asked)};
    }
    return Response{404, {}, "no such path"};
}

// Echoes every message with its type; a few text commands make it do
// something else.
void echo(vornlet::testing::WsPeerSession& s) {
    for (;;) {
        auto m = s.receive();
        if (!m) {
            return;
        }
        if (!m->binary && m->data.starts_with("close:")) {
            s.close(static_cast<std::uint16_t>(std::stoi(m->data.substr(6))));
            return;
        }
        if (!m->binary && m->data == "ping") {
            s.ping("are you there");
            s.sendText("after ping");
            continue;
        }
        if (!m->binary && m->data == "silence") {
            continue;
        }
        if (!(m->binary ? s.sendBinary(m->data) : s.sendText(m->data))) {
            return;
        }
    }
}

}  // namespace

struct NetPeers::Impl {
    // Tunnels to 127.0.0.1 at the requested port, whatever the host name.
    ConnectProxy proxy;
    ConnectProxy authProxy{"Basic dXNlcjpwQHNz"};  // user:p@ss
    std::atomic<int> questions{0};                 // asked of /requests
    testhttp::Server http;
    testhttp::TestCertificates certs = testhttp::makeTestCertificates();
    // Signed by a CA that no trust store has.
    testhttp::Server https;
    WsPeer ws;
    WsPeer stall;
    WsPeer silent;
    TestPki pki = makeTestPki("localhost");
    WsPeer wss;
    NetPeerAddresses addresses;

    static testhttp::ServerOptions gzipped() {
        testhttp::ServerOptions o;
        o.gzip = true;
        return o;
    }
    static WsPeerOptions echoing() {
        WsPeerOptions o;
        o.expectAuthorization = "Bearer winnet";
        o.handler = echo;
        return o;
    }
    static WsPeerOptions stalling() {
        WsPeerOptions o;
        o.stallUpgrade = true;
        return o;
    }
    // Reads nothing and answers nothing, until the peers are stopped.
    static WsPeerOptions silentOnes() {
        WsPeerOptions o;
        o.script = {WsStep::sleep(24 * 3600 * 1000)};
        return o;
    }
    static WsPeerOptions tlsEcho(const TestPki& pki) {
        WsPeerOptions o;
        o.tls = WsPeerTls{pki.certPem, pki.keyPem};
        o.handler = echo;
        return o;
    }

    Impl()
        : http(
              [this](const Request& r) {
                  if (r.target == "/upgrades-held") {
                      // Connections the stalling WebSocket peer has taken.
                      return Response{200, {}, std::to_string(stall.accepted())};
                  }
                  return route(r, &http, &authProxy, &questions);
              },
              gzipped()),
          https(
              [](const Request&) {
                  return Response{200, {}, "secure"};
              },
              testhttp::ServerOptions{certs.serverCertPem, certs.serverKeyPem, false}),
          ws(echoing()),
          stall(stalling()),
          silent(silentOnes()),
          wss(tlsEcho(pki)) {
        addresses = NetPeerAddresses{
            .http = http.url(),
            .connectProxy = "127.0.0.1:" + std::to_string(proxy.port()),
            .authProxy = "127.0.0.1:" + std::to_string(authProxy.port()),
            .https = "https://127.0.0.1:" + std::to_string(https.port()),
            .ws = ws.url("/term"),
            .wsStall = stall.url("/stall"),
            .wsSilent = silent.url("/silent"),
            .wss = wss.url("/secure", "localhost"),
            .unusedPort = std::to_string(testhttp::unusedPort()),
        };
    }
};

NetPeers::NetPeers() : impl_(std::make_unique<Impl>()) {}
NetPeers::~NetPeers() = default;

const NetPeerAddresses& NetPeers::addresses() const { return impl_->addresses; }

}  // namespace vornlet::testing
