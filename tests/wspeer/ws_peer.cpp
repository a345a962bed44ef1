#include "tests/wspeer/ws_peer.h"

// Asio's scheduler trips GCC's flow-based null check from inside its own headers.
#pragma GCC diagnostic ignored "-Wnull-dereference"
// Asio fences its reference counts; ThreadSanitizer builds only note that fences are not modelled.
#pragma GCC diagnostic ignored "-Wtsan"
// Sanitizer builds make GCC guess at uninitialised optionals inside Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vornlet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string describe(const PeerMessage& m) {
    std::string s = (m.binary ? "binary(" : "text(") + std::to_string(m.data.size()) + ")";
    if (m.data.size() <= 64) {
        s += " \"" + m.data + "\"";
    }
    return s;
}

std::string serverFrame(bool fin, unsigned opcode, std::uint64_t length, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
    if (length < 126) {
        f.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(length >> 8));
        f.push_back(static_cast<char>(length));
    } else {
        f.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) {
            f.push_back(static_cast<char>(length >> (8 * i)));
        }
    }
    f.append(payload);
    return f;
}

std::optional<std::string> WsPeerConnection::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, beast::string_view(name.data(), name.size()))) {
            return v;
        }
    }
    return std::nullopt;
}

namespace {

struct ConnRecord {
    WsPeerConnection seen;
    bool done = false;
    tcp::socket* socket = nullptr;  // valid while the connection's thread lives; guarded by Impl::mu
    std::thread thread;
};

}  // namespace

struct WsPeer::Impl {
    WsPeerOptions options;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::optional<ssl::context> tls;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    std::condition_variable cv;
    std::list<ConnRecord> conns;  // list: records keep their address

    void acceptLoop();
    void serve(ConnRecord& rec, tcp::socket sock);
    template <class Ws>
    void serveWs(ConnRecord& rec, Ws& ws);

    void record(ConnRecord& rec, const std::function<void(WsPeerConnection&)>& f) {
        std::lock_guard lk(mu);
        f(rec.seen);
    }

    void pause(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, d, [&] { return stopping.load(); });
    }
};

namespace {

template <class Ws>
class Session final : public WsPeerSession {
public:
    Session(Ws& ws, std::function<void(PeerMessage)> onMessage, std::function<void(std::chrono::milliseconds)> pause)
        : ws_(ws), onMessage_(std::move(onMessage)), pause_(std::move(pause)) {}

    bool sendText(std::string_view data) override { return write(false, data); }
    bool sendBinary(std::string_view data) override { return write(true, data); }
    bool ping(std::string_view data) override {
        beast::error_code ec;
        ws_.ping(websocket::ping_data(beast::string_view(data.data(), data.size())), ec);
        return !ec;
    }
    bool close(std::uint16_t code) override {
        beast::error_code ec;
        ws_.close(websocket::close_reason(code), ec);
        return !ec;
    }
    bool sendRaw(std::string_view bytes) override {
        beast::error_code ec;
        asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) {
            lastError = ec.message();
        }
        return !ec;
    }
    std::optional<PeerMessage> receive() override {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) {
            lastError = ec.message();
            return std::nullopt;
        }
        PeerMessage m{ws_.got_binary(), beast::buffers_to_string(buf.data())};
        onMessage_(m);
        return m;
    }
    void closeTcp() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }
    void shutdownSend() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
    }
    std::size_t readRaw(std::size_t max) override {
        std::string sink(max, '\0');
        beast::error_code ec;
        const std::size_t n = ws_.next_layer().read_some(asio::buffer(sink.data(), sink.size()), ec);
        if (ec) {
            lastError = ec.message();
            return 0;
        }
        return n;
    }
    void pause(std::chrono::milliseconds d) override { pause_(d); }

    std::string lastError;

private:
    bool write(bool binary, std::string_view data) {
        beast::error_code ec;
        ws_.binary(binary);
        ws_.write(asio::buffer(data.data(), data.size()), ec);
        if (ec) {
            lastError = ec.message();
        }
        return !ec;
    }

    Ws& ws_;
    std::function<void(PeerMessage)> onMessage_;
    std::function<void(std::chrono::milliseconds)> pause_;
};

}  // namespace

void WsPeer::Impl::acceptLoop() {
    for (;;) {
        tcp::socket sock(ioc);
        beast::error_code ec;
        acceptor.accept(sock, ec);
        if (stopping.load()) {
            return;
        }
        if (ec) {
            continue;
        }
        std::lock_guard lk(mu);
        ConnRecord& rec = conns.emplace_back();
        rec.thread = std::thread([this, &rec, s = std::move(sock)]() mutable { serve(rec, std::move(s)); });
    }
}

namespace {

// Makes a connection's socket reachable for shutdown by ~WsPeer while the
// stream that owns it lives (declared after the stream, so it goes first).
struct SocketEntry {
    std::mutex& mu;
    ConnRecord& rec;
    template <class Impl>
    SocketEntry(Impl& impl, ConnRecord& r, tcp::socket& s) : mu(impl.mu), rec(r) {
        std::lock_guard lk(mu);
        rec.socket = &s;
    }
    ~SocketEntry() {
        std::lock_guard lk(mu);
        rec.socket = nullptr;
    }
    SocketEntry(const SocketEntry&) = delete;
    SocketEntry& operator=(const SocketEntry&) = delete;
};

}  // namespace

void WsPeer::Impl::serve(ConnRecord& rec, tcp::socket sock) {
    auto finish = [&](std::string error) {
        std::lock_guard lk(mu);
        if (rec.seen.error.empty()) {
            rec.seen.error = std::move(error);
        }
        rec.done = true;
        cv.notify_all();
    };
    try {
        if (tls) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *tls);
            SocketEntry entry(*this, rec, beast::get_lowest_layer(ws));
            if (stopping.load()) {
                finish("peer stopping");
                return;
            }
            beast::error_code ec;
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            if (ec) {
                finish("tls handshake: " + ec.message());
                return;
            }
            if (const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
                record(rec, [&](WsPeerConnection& c) { c.serverName = sni; });
            }
            serveWs(rec, ws);
        } else {
            websocket::stream<tcp::socket> ws(std::move(sock));
            SocketEntry entry(*this, rec, beast::get_lowest_layer(ws));
            if (stopping.load()) {
                finish("peer stopping");
                return;
            }
            serveWs(rec, ws);
        }
        finish("");
    } catch (const std::exception& e) {
        finish(std::string("exception: ") + e.what());
    }
}

template <class Ws>
void WsPeer::Impl::serveWs(ConnRecord& rec, Ws& ws) {
    auto fail = [&](const std::string& what) { record(rec, [&](WsPeerConnection& c) { c.error = what; }); };

    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) {
        fail("read upgrade request: " + ec.message());
        return;
    }
    record(rec, [&](WsPeerConnection& c) {
        c.target = std::string(req.target());
        for (const auto& f : req) {
            c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
    });

    if (options.stallUpgrade) {
        char sink[512];
        while (!ec) {
            ws.next_layer().read_some(asio::buffer(sink), ec);
        }
        fail("stalled upgrade ended: " + ec.message());
        return;
    }

    int refuse = options.refuseStatus;
    if (refuse == 0 && !options.expectAuthorization.empty() &&
        req[http::field::authorization] != options.expectAuthorization) {
        refuse = 401;
    }
    if (refuse != 0 || !websocket::is_upgrade(req)) {
        http::response<http::string_body> res{static_cast<http::status>(refuse != 0 ? refuse : 400), 11};
        res.set(http::field::content_type, "text/plain");
        res.body() = "refused\n";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(ws.next_layer(), res, ec);
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
        fail("refused with " + std::to_string(refuse));
        return;
    }

    ws.read_message_max(0);
    ws.accept(req, ec);
    if (ec) {
        fail("accept: " + ec.message());
        return;
    }
    record(rec, [&](WsPeerConnection& c) { c.upgraded = true; });
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            record(rec, [&](WsPeerConnection& c) { c.pongs.emplace_back(payload); });
        } else if (kind == websocket::frame_type::ping) {
            record(rec, [&](WsPeerConnection& c) { c.pings.emplace_back(payload); });
        }
    });

    Session<Ws> session(
        ws, [&](PeerMessage m) { record(rec, [&](WsPeerConnection& c) { c.received.push_back(std::move(m)); }); },
        [this](std::chrono::milliseconds d) { pause(d); });
    auto noteClose = [&] {
        if (ws.reason().code != websocket::close_code::none) {
            record(rec, [&](WsPeerConnection& c) { c.closeCode = static_cast<std::uint16_t>(ws.reason().code); });
        }
    };

    if (options.handler) {
        options.handler(session);
        noteClose();
        return;
    }
    for (const WsStep& step : options.script) {
        bool ok = true;
        switch (step.kind) {
            case WsStep::Kind::SendText:
                ok = session.sendText(step.data);
                break;
            case WsStep::Kind::SendBinary:
                ok = session.sendBinary(step.data);
                break;
            case WsStep::Kind::SendPing:
                ok = session.ping(step.data);
                break;
            case WsStep::Kind::SendRaw:
                ok = session.sendRaw(step.data);
                break;
            case WsStep::Kind::SendClose:
                ok = session.close(step.code);
                noteClose();
                break;
            case WsStep::Kind::Receive:
                for (int i = 0; i < step.count && ok; ++i) {
                    ok = session.receive().has_value();
                }
                break;
            case WsStep::Kind::Drain:
                while (session.receive()) {
                }
                noteClose();
                break;
            case WsStep::Kind::CloseTcp:
                session.closeTcp();
                break;
            case WsStep::Kind::Sleep:
                session.pause(std::chrono::milliseconds(step.millis));
                break;
        }
        if (!ok) {
            noteClose();
            fail("step " + std::to_string(static_cast<int>(step.kind)) + ": " + session.lastError);
            return;
        }
    }
}

WsPeer::WsPeer(WsPeerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(impl_->options.tls->certChainPem));
        ctx.use_private_key(asio::buffer(impl_->options.tls->keyPem), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (impl_->options.receiveBuffer > 0) {
        // Set before listening, so that accepted connections take it from the start.
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(impl_->options.receiveBuffer));
    }
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

WsPeer::~WsPeer() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping.store(true);
    }
    impl_->cv.notify_all();
    {
        // Wake the blocking accept with a connection of our own.
        asio::io_context ioc;
        tcp::socket s(ioc);
        beast::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
        impl_->acceptThread.join();
    }
    std::list<ConnRecord>* conns = nullptr;
    {
        std::lock_guard lk(impl_->mu);
        for (ConnRecord& rec : impl_->conns) {
            if (rec.socket != nullptr) {
                beast::error_code ec;
                // Only reads the descriptor: safe beside a blocked read in the connection's thread.
                rec.socket->shutdown(tcp::socket::shutdown_both, ec);
            }
        }
        conns = &impl_->conns;
    }
    for (ConnRecord& rec : *conns) {
        rec.thread.join();
    }
}

std::uint16_t WsPeer::port() const { return impl_->port; }

std::string WsPeer::url(std::string_view path, std::string_view host) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
           std::string(path);
}

std::optional<WsPeerConnection> WsPeer::waitConnection(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    const ConnRecord* found = nullptr;
    bool ok = impl_->cv.wait_for(lk, timeout, [&] {
        if (impl_->conns.size() <= index) {
            return false;
        }
        auto it = impl_->conns.begin();
        std::advance(it, static_cast<long>(index));
        found = &*it;
        return found->done;
    });
    if (!ok) {
        return std::nullopt;
    }
    return found->seen;
}

std::size_t WsPeer::accepted() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}

// ---- test PKI ----

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test pki: ") + what);
    }
}

std::string toPem(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && write(bio) == 1, "pem write");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "x509 new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExt(cert.get(), signer, NID_subject_alt_name, ("DNS:" + cn).c_str());
        addExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

}  // namespace

TestPki makeTestPki(const std::string& hostName) {
    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr key(EVP_EC_gen("P-256"));
    check(caKey != nullptr && key != nullptr, "key generation");
    CertPtr ca = makeCert(caKey.get(), "vornlet test CA", nullptr, nullptr, 1);
    CertPtr cert = makeCert(key.get(), hostName, ca.get(), caKey.get(), 2);
    TestPki pki;
    pki.caPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    pki.certPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    pki.keyPem =
        toPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return pki;
}

std::uint16_t freeLoopbackPort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::io_context ioc;
    for (;;) {
        tcp::socket s(ioc);
        beast::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- CONNECT proxy ----

struct ConnectProxy::Impl {
    std::string requiredAuthorization;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    std::vector<Request> requests;
    std::list<tcp::socket> sockets;  // every socket a tunnel uses; shut down at the end
    std::list<std::thread> threads;

    tcp::socket& keep(tcp::socket s) {
        std::lock_guard lk(mu);
        return sockets.emplace_back(std::move(s));
    }

    void acceptLoop() {
        for (;;) {
            tcp::socket sock(ioc);
            beast::error_code ec;
            acceptor.accept(sock, ec);
            if (stopping.load()) {
                return;
            }
            if (ec) {
                continue;
            }
            tcp::socket& client = keep(std::move(sock));
            std::lock_guard lk(mu);
            threads.emplace_back([this, &client] { serve(client); });
        }
    }

    static void pipe(tcp::socket& from, tcp::socket& to) {
        char buf[16384];
        beast::error_code ec;
        for (;;) {
            std::size_t n = from.read_some(asio::buffer(buf), ec);
            if (ec) {
                break;
            }
            asio::write(to, asio::buffer(buf, n), ec);
            if (ec) {
                break;
            }
        }
        to.shutdown(tcp::socket::shutdown_send, ec);
    }

    void serve(tcp::socket& client) {
        beast::flat_buffer buf;
        http::request_parser<http::empty_body> parser;
        beast::error_code ec;
        http::read_header(client, buf, parser, ec);
        if (ec) {
            return;
        }
        const auto& req = parser.get();
        Request seen;
        seen.requestLine = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1";
        if (auto it = req.find(http::field::proxy_authorization); it != req.end()) {
            seen.proxyAuthorization = std::string(it->value());
        }
        {
            std::lock_guard lk(mu);
            requests.push_back(seen);
        }
        auto reply = [&](std::string_view text) { asio::write(client, asio::buffer(text.data(), text.size()), ec); };
        if (!requiredAuthorization.empty() && seen.proxyAuthorization != requiredAuthorization) {
            reply(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\n\r\n");
            client.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        std::string target(req.target());
        auto colon = target.rfind(':');
        if (req.method() != http::verb::connect || colon == std::string::npos) {
            reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            client.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        auto targetPort = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
        tcp::socket& upstream = keep(tcp::socket(ioc));
        upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort), ec);
        if (ec) {
            reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            client.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        reply("HTTP/1.1 200 Connection established\r\n\r\n");
        if (buf.size() != 0) {
            asio::write(upstream, buf.data(), ec);
        }
        std::thread back([&] { pipe(upstream, client); });
        pipe(client, upstream);
        back.join();
    }
};

ConnectProxy::ConnectProxy(std::string requiredAuthorization) : impl_(std::make_shared<Impl>()) {
    impl_->requiredAuthorization = std::move(requiredAuthorization);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
    impl_->stopping.store(true);
    {
        asio::io_context ioc;
        tcp::socket s(ioc);
        beast::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
        impl_->acceptThread.join();
    }
    {
        std::lock_guard lk(impl_->mu);
        for (tcp::socket& s : impl_->sockets) {
            beast::error_code ec;
            s.shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    // No new threads start once the accept loop has ended.
    for (std::thread& t : impl_->threads) {
        t.join();
    }
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

}  // namespace vornlet::testing
