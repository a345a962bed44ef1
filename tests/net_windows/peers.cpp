// Native peers for the Windows network tests, which run under wine (or on
// a Windows machine that can reach this one) and cannot link the POSIX test
// servers. Starts them on 127.0.0.1, prints one NAME=value line each and
// "READY", then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "tests/httpserver/server.h"
#include "tests/wspeer/ws_peer.h"

namespace {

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

vornlet::testing::ConnectProxy* authProxyLog = nullptr;

// What the Windows tests ask of the HTTP peer, by path.
Response route(const Request& req, const vornlet::testhttp::Server* self) {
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

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Every server thread inherits the mask, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Tunnels to 127.0.0.1 at the requested port, whatever the host name.
    vornlet::testing::ConnectProxy proxy;
    vornlet::testing::ConnectProxy authProxy("Basic dXNlcjpwQHNz");  // user:p@ss
    authProxyLog = &authProxy;

    vornlet::testhttp::ServerOptions plainOptions;
    plainOptions.gzip = true;
    vornlet::testhttp::Server* httpSelf = nullptr;
    vornlet::testhttp::Server http([&](const Request& r) { return route(r, httpSelf); }, plainOptions);
    httpSelf = &http;

    // Signed by a CA that no trust store has.
    auto certs = vornlet::testhttp::makeTestCertificates();
    vornlet::testhttp::Server https(
        [](const Request&) {
            return Response{200, {}, "secure"};
        },
        vornlet::testhttp::ServerOptions{certs.serverCertPem, certs.serverKeyPem, false});

    vornlet::testing::WsPeerOptions echoOptions;
    echoOptions.expectAuthorization = "Bearer winnet";
    echoOptions.handler = echo;
    vornlet::testing::WsPeer ws(echoOptions);

    vornlet::testing::WsPeerOptions stallOptions;
    stallOptions.stallUpgrade = true;
    vornlet::testing::WsPeer stall(stallOptions);

    // Reads nothing and answers nothing, until the peers are stopped.
    vornlet::testing::WsPeerOptions silentOptions;
    silentOptions.script = {vornlet::testing::WsStep::sleep(24 * 3600 * 1000)};
    vornlet::testing::WsPeer silent(silentOptions);

    auto pki = vornlet::testing::makeTestPki("localhost");
    vornlet::testing::WsPeerOptions tlsOptions;
    tlsOptions.tls = vornlet::testing::WsPeerTls{pki.certPem, pki.keyPem};
    tlsOptions.handler = echo;
    vornlet::testing::WsPeer wss(tlsOptions);

    std::printf("VORNLET_PEER_HTTP=%s\n", http.url().c_str());
    std::printf("VORNLET_PEER_CONNECT_PROXY=127.0.0.1:%d\n", proxy.port());
    std::printf("VORNLET_PEER_AUTH_PROXY=127.0.0.1:%d\n", authProxy.port());
    std::printf("VORNLET_PEER_HTTPS=https://127.0.0.1:%d\n", https.port());
    std::printf("VORNLET_PEER_WS=%s\n", ws.url("/term").c_str());
    std::printf("VORNLET_PEER_WS_STALL=%s\n", stall.url("/stall").c_str());
    std::printf("VORNLET_PEER_WS_SILENT=%s\n", silent.url("/silent").c_str());
    std::printf("VORNLET_PEER_WSS=%s\n", wss.url("/secure", "localhost").c_str());
    std::printf("VORNLET_PEER_UNUSED_PORT=%d\n", vornlet::testhttp::unusedPort());
    std::printf("READY\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    return 0;
}
