// A scripted WebSocket server for tests, listening on 127.0.0.1 (ephemeral
// port), plain or TLS.
//
// How to use it:
//
//   using namespace vornlet::testing;
//   WsPeerOptions opt;
//   opt.expectAuthorization = "Bearer tok";        // else the upgrade gets 401
//   opt.script = {WsStep::text("{\"op\":\"auth_ok\"}\n"),
//                 WsStep::receive(2),               // hello, manifest
//                 WsStep::text("{\"entries\":[]}"),
//                 WsStep::drain()};                 // record all until the client goes
//   WsPeer peer(opt);
//   ... dial peer.url() with the client under test ...
//   WsPeerConnection c = peer.waitConnection();    // the first connection, once its script ended
//   EXPECT_EQ(c.received[0], PeerMessage::text("..."));
//
// Every connection runs the same script, in its own thread. Steps that
// receive record the messages exactly (type and bytes) in
// WsPeerConnection::received; pongs and the client's close frame are
// recorded too. For replies that depend on what arrived, give `handler`
// instead of a script: it gets a WsPeerSession to send and receive by hand.
//
// TLS: WsPeerOptions::tls with a certificate chain and key in PEM, e.g. from
// makeTestPki("vornlet.test"); the client trusts the CA through
// SSL_CERT_FILE pointing at a file holding TestPki::caPem.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornlet::testing {

struct PeerMessage {
    bool binary = false;
    std::string data;

    static PeerMessage text(std::string d) { return {false, std::move(d)}; }
    static PeerMessage bin(std::string d) { return {true, std::move(d)}; }
    bool operator==(const PeerMessage&) const = default;
};

// For readable failures in gtest: type and size, and the bytes when short.
std::string describe(const PeerMessage& m);

struct WsStep {
    enum class Kind {
        SendText,    // data: the payload, one message
        SendBinary,  // data: the payload, one message
        SendPing,    // data: the ping payload
        SendClose,   // code: the close code, data: the reason
        SendRaw,     // data: bytes written as they are, for frames no well-behaved peer would send
        Receive,     // count: messages to read and record (fails the connection on close)
        Drain,       // read and record until the client closes or the connection fails
        CloseTcp,    // shut the TCP connection down without a close frame
        Sleep,       // millis: pause, neither reading nor writing (ends early when the peer is destroyed)
    };
    Kind kind = Kind::Receive;
    std::string data;
    int count = 1;
    std::uint16_t code = 1000;
    int millis = 0;

    static WsStep make(Kind k, std::string d = {}) {
        WsStep s;
        s.kind = k;
        s.data = std::move(d);
        return s;
    }
    static WsStep text(std::string d) { return make(Kind::SendText, std::move(d)); }
    static WsStep binary(std::string d) { return make(Kind::SendBinary, std::move(d)); }
    static WsStep ping(std::string d = {}) { return make(Kind::SendPing, std::move(d)); }
    static WsStep raw(std::string bytes) { return make(Kind::SendRaw, std::move(bytes)); }
    static WsStep close(std::uint16_t code, std::string reason = {}) {
        WsStep s = make(Kind::SendClose, std::move(reason));
        s.code = code;
        return s;
    }
    static WsStep receive(int n = 1) {
        WsStep s = make(Kind::Receive);
        s.count = n;
        return s;
    }
    static WsStep drain() { return make(Kind::Drain); }
    static WsStep closeTcp() { return make(Kind::CloseTcp); }
    static WsStep sleep(int ms) {
        WsStep s = make(Kind::Sleep);
        s.millis = ms;
        return s;
    }
};

// What one connection saw. Filled in as the connection runs; read it after
// WsPeer::waitConnection.
struct WsPeerConnection {
    std::string target;                                        // request target, e.g. "/sync?x=1"
    std::string serverName;                                    // TLS: the SNI name the client sent
    std::vector<std::pair<std::string, std::string>> headers;  // the upgrade request's headers, in order
    bool upgraded = false;                                     // the server accepted the upgrade
    std::vector<PeerMessage> received;                         // data messages, in order
    std::vector<std::string> pongs;                            // payloads of pongs received
    std::vector<std::string> pings;                            // payloads of pings received (each answered)
    std::optional<std::uint16_t> closeCode;                    // the client's close frame, if one came
    std::string error;                                         // why the script stopped early ("" = ran to end)

    // The value of the first header named `name` (any letter case), or nullopt.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class WsPeerSession {
public:
    virtual ~WsPeerSession() = default;
    virtual bool sendText(std::string_view data) = 0;
    virtual bool sendBinary(std::string_view data) = 0;
    virtual bool ping(std::string_view data) = 0;
    virtual bool close(std::uint16_t code) = 0;
    // Writes bytes below the WebSocket layer, as they are.
    virtual bool sendRaw(std::string_view bytes) = 0;
    // The next data message (recorded too), or nullopt when the connection
    // ended or a close frame came.
    virtual std::optional<PeerMessage> receive() = 0;
    virtual void closeTcp() = 0;
    // Ends only the sending side (a FIN, no close frame); receive() goes on
    // reading what the client still sends.
    virtual void shutdownSend() = 0;
    // Reads up to `max` bytes below the WebSocket layer and drops them; 0
    // when the connection ended. For a peer that takes an upload slowly.
    virtual std::size_t readRaw(std::size_t max) = 0;
    // Neither reads nor writes (pings go unanswered) for `d`, or until the
    // peer is destroyed.
    virtual void pause(std::chrono::milliseconds d) = 0;
};

struct WsPeerTls {
    std::string certChainPem;
    std::string keyPem;
};

struct WsPeerOptions {
    // When set, the upgrade is refused with 401 unless the Authorization
    // header equals this exactly.
    std::string expectAuthorization;
    // When non-zero, every upgrade is refused with this HTTP status.
    int refuseStatus = 0;
    // Read the upgrade request, then never answer it (the connection stays
    // open until the client goes or the peer is destroyed).
    bool stallUpgrade = false;
    // When non-zero, the kernel's receive buffer of every connection, in
    // bytes, instead of the system's growing one: a peer that reads slowly
    // then soon makes the client's send wait.
    int receiveBuffer = 0;
    // TLS when set.
    std::optional<WsPeerTls> tls;
    std::vector<WsStep> script;
    // Used instead of `script` when set.
    std::function<void(WsPeerSession&)> handler;
};

class WsPeer {
public:
    explicit WsPeer(WsPeerOptions options);
    ~WsPeer();  // shuts every connection down and joins its thread
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "ws://127.0.0.1:PORT/path" (or wss:// with TLS); `host` replaces the address.
    [[nodiscard]] std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // Waits until connection number `index` (0-based, in order of arrival)
    // has finished its script or ended, and returns what it saw. Returns
    // nullopt when that did not happen within `timeout`.
    [[nodiscard]] std::optional<WsPeerConnection> waitConnection(
        std::size_t index = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Connections accepted so far (TCP level).
    [[nodiscard]] std::size_t accepted() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The bytes of one unmasked frame from the server: FIN bit, opcode and a
// length that need not match `payload` (which follows the header as given).
[[nodiscard]] std::string serverFrame(bool fin, unsigned opcode, std::uint64_t length, std::string_view payload = {});

// A throw-away certificate authority and one server certificate it signed,
// for `hostName` (as a DNS subject alternative name), all in PEM.
struct TestPki {
    std::string caPem;
    std::string certPem;
    std::string keyPem;
};
[[nodiscard]] TestPki makeTestPki(const std::string& hostName);

// A TCP port on 127.0.0.1 that was free a moment ago, for programs that
// need their port in a configuration file.
[[nodiscard]] std::uint16_t freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:`port`, trying
// until `timeout` has passed.
[[nodiscard]] bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout);

// A minimal HTTP CONNECT proxy on 127.0.0.1 that sends every tunnel to
// 127.0.0.1 at the requested port, whatever host was named, so clients can
// dial made-up names through it. With `requiredAuthorization` set, a request
// whose Proxy-Authorization differs gets 407.
class ConnectProxy {
public:
    struct Request {
        std::string requestLine;  // e.g. "CONNECT vornlet.test:4431 HTTP/1.1"
        std::optional<std::string> proxyAuthorization;
    };

    explicit ConnectProxy(std::string requiredAuthorization = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::vector<Request> requests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vornlet::testing
