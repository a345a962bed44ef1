#include "internal/net/websocket.h"

// Asio's scheduler trips GCC's flow-based null check from inside its own
// headers; the warning says nothing about our code.
#pragma GCC diagnostic ignored "-Wnull-dereference"
// Asio fences its reference counts; ThreadSanitizer builds only note that fences are not modelled.
#pragma GCC diagnostic ignored "-Wtsan"
// Sanitizer builds make GCC guess at uninitialised optionals inside Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/strings.h"
#include "internal/net/proxy.h"
#include "internal/net/url.h"

namespace vornlet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::ErrorKind;

namespace wsdetail {

// Watches the bytes coming up to the WebSocket layer and turns every text
// frame into a binary one, keeping the original type aside. Beast fails the
// connection on a text message that is not valid UTF-8, but the terminal
// prints what the peer sends unchanged, even a character split between two
// messages; with this, both types arrive alike and the caller still learns
// which type each message had.
class FrameTypeKeeper {
public:
    // Scans bytes as they pass; rewrites text opcodes in place.
    void scan(char* p, std::size_t n) {
        while (n > 0) {
            auto byte = static_cast<unsigned char>(*p);
            switch (state_) {
            case State::HttpHead:
                // The 101 reply ends with an empty line; frames follow it.
                matched_ = (byte == static_cast<unsigned char>("\r\n\r\n"[matched_])) ? matched_ + 1
                                                                                         : (byte == '\r' ? 1 : 0);
                if (matched_ == 4) {
                    state_ = State::Head0;
                }
                break;
            case State::Head0: {
                unsigned opcode = byte & 0x0f;
                if (opcode == 1) {
                    *p = static_cast<char>((byte & 0xf0) | 2);
                    types_.push_back(MessageType::Text);
                } else if (opcode == 2) {
                    types_.push_back(MessageType::Binary);
                }
                state_ = State::Head1;
                break;
            }
            case State::Head1: {
                masked_ = (byte & 0x80) != 0;
                unsigned len = byte & 0x7f;
                remaining_ = len;
                if (len >= 126) {
                    need_ = len == 126 ? 2 : 8;
                    remaining_ = 0;
                    state_ = State::ExtLen;
                } else {
                    afterLength();
                }
                break;
            }
            case State::ExtLen:
                remaining_ = (remaining_ << 8) | byte;
                if (--need_ == 0) {
                    afterLength();
                }
                break;
            case State::MaskKey:
                if (--need_ == 0) {
                    state_ = remaining_ > 0 ? State::Payload : State::Head0;
                }
                break;
            case State::Payload: {
                std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
                p += skip;
                n -= skip;
                remaining_ -= skip;
                if (remaining_ == 0) {
                    state_ = State::Head0;
                }
                continue;
            }
            }
            ++p;
            --n;
        }
    }

    // The type of the next message, taken when its first piece is read.
    MessageType take() {
        if (types_.empty()) {
            return MessageType::Binary;
        }
        MessageType t = types_.front();
        types_.pop_front();
        return t;
    }

private:
    enum class State { HttpHead, Head0, Head1, ExtLen, MaskKey, Payload };

    void afterLength() {
        if (masked_) {
            need_ = 4;
            state_ = State::MaskKey;
        } else {
            state_ = remaining_ > 0 ? State::Payload : State::Head0;
        }
    }

    State state_ = State::HttpHead;
    int matched_ = 0;
    int need_ = 0;
    bool masked_ = false;
    std::uint64_t remaining_ = 0;
    std::deque<MessageType> types_;
};

// The layer under the WebSocket stream that runs every read through a
// FrameTypeKeeper. Used only on the I/O thread.
template <class Next>
class TypeKeepingStream {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit TypeKeepingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    FrameTypeKeeper& keeper() noexcept { return keeper_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        // The keeper lives beside the stream in the connection, which
        // outlives every operation on it.
        next_.async_read_some(buffers, [keeper = &keeper_, buffers, h = std::forward<Handler>(handler)](
                                           beast::error_code ec, std::size_t n) mutable {
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
                 ++it) {
                asio::mutable_buffer b = *it;
                std::size_t k = std::min(left, b.size());
                keeper->scan(static_cast<char*>(b.data()), k);
                left -= k;
            }
            h(ec, n);
        });
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    Next next_;
    FrameTypeKeeper keeper_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, TypeKeepingStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace wsdetail

namespace {

// Compression is never offered, so the deflate code is left out.
using PlainWs = websocket::stream<wsdetail::TypeKeepingStream<tcp::socket>, false>;
using TlsWs = websocket::stream<wsdetail::TypeKeepingStream<beast::ssl_stream<tcp::socket>>, false>;

// A receive hands pieces of at most this size to its sink, so a message of
// any size needs only this much memory on the way through.
constexpr std::size_t kReadPiece = 64 * 1024;

// How long a close handshake the peer started may take before the socket is
// dropped: bounds the wait for the peer to end TCP after our close reply.
constexpr auto kClosingTimeout = std::chrono::seconds(5);

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool isIpLiteral(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// host:port for a request line or Host header, brackets around IPv6.
std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

struct OpResult {
    beast::error_code ec;
    std::size_t bytes = 0;
    bool closedLocally = false;  // close() came first; nothing was done
    bool binary = false;         // receive: the message's type
    bool messageDone = false;    // receive: this piece ends the message
    std::uint16_t peerCloseCode = 0;
};

}  // namespace

namespace wsdetail {

// The connection's state. The WebSocket stream is touched only on the I/O
// thread (which thus serves as the strand); public calls post their work
// there and wait for its completion. Handlers hold a shared_ptr to this.
struct Conn : std::enable_shared_from_this<Conn> {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::optional<ssl::context> tlsContext;  // outlives the stream that uses it
    std::unique_ptr<PlainWs> plain;          // I/O thread only
    std::unique_ptr<TlsWs> tls;              // I/O thread only

    // Gate for posting work: once closed, nothing more is posted, so every
    // posted handler runs before the I/O thread can run out of work.
    std::mutex gateMu;
    bool closed = false;

    // The send side: one whole message or one streaming writer at a time.
    std::mutex sendMu;
    std::condition_variable sendCv;
    bool sending = false;

    // One receiver at a time; the piece buffer belongs to it.
    std::mutex recvMu;
    std::unique_ptr<char[]> piece = std::make_unique<char[]>(kReadPiece);

    template <class F>
    decltype(auto) visit(F&& f) {
        if (tls) {
            return f(*tls);
        }
        return f(*plain);
    }

    tcp::socket& socket() {
        if (tls) {
            return beast::get_lowest_layer(*tls);
        }
        return beast::get_lowest_layer(*plain);
    }

    // Posts `start` to the I/O thread unless closed. `start` begins async
    // work and calls its argument exactly once when done.
    template <class Start>
    OpResult call(Start start) {
        auto promise = std::make_shared<std::promise<OpResult>>();
        std::future<OpResult> done = promise->get_future();
        {
            std::lock_guard lk(gateMu);
            if (closed) {
                OpResult r;
                r.closedLocally = true;
                return r;
            }
            asio::post(ioc, [self = shared_from_this(), start = std::move(start), promise]() mutable {
                start(self, [promise](OpResult r) { promise->set_value(std::move(r)); });
            });
        }
        return done.get();
    }

    bool isClosed() {
        std::lock_guard lk(gateMu);
        return closed;
    }

    void close() {
        {
            std::lock_guard lk(gateMu);
            if (closed) {
                return;
            }
            closed = true;
            asio::post(ioc, [self = shared_from_this()] {
                beast::error_code ec;
                self->socket().close(ec);
            });
        }
        std::lock_guard lk(sendMu);
        sendCv.notify_all();
    }

    // Takes the send side; false when the connection was closed meanwhile.
    bool acquireSend() {
        std::unique_lock lk(sendMu);
        sendCv.wait(lk, [&] { return !sending || isClosed(); });
        if (sending || isClosed()) {
            return false;
        }
        sending = true;
        return true;
    }

    void releaseSend() {
        std::lock_guard lk(sendMu);
        sending = false;
        sendCv.notify_one();
    }

    Error ioError(std::string_view op, const OpResult& r) {
        auto e = [&](std::string what) {
            return Error(ErrorKind::Network, "websocket: " + std::string(op) + ": " + what, r.ec.value());
        };
        if (r.closedLocally || isClosed()) {
            return e("use of closed connection");
        }
        if (r.peerCloseCode != 0) {
            return e("closed by peer with code " + std::to_string(r.peerCloseCode));
        }
        if (r.ec == websocket::error::closed || r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated) {
            return e("connection closed by peer");
        }
        return e(r.ec.message());
    }

    base::Status writeFrame(MessageType type, std::string_view data, bool whole, bool fin, std::string_view op) {
        OpResult r = call([type, data, whole, fin](const std::shared_ptr<Conn>& self, auto done) {
            self->visit([&](auto& ws) {
                ws.binary(type == MessageType::Binary);
                auto handler = [self, done](beast::error_code ec, std::size_t n) {
                    OpResult res;
                    res.ec = ec;
                    res.bytes = n;
                    done(res);
                };
                if (whole) {
                    ws.async_write(asio::buffer(data.data(), data.size()), handler);
                } else {
                    ws.async_write_some(fin, asio::buffer(data.data(), data.size()), handler);
                }
            });
        });
        if (r.closedLocally || r.ec) {
            return std::unexpected(ioError(op, r));
        }
        return {};
    }

    // Reads the next piece of the current message; `first` for the first
    // piece of a message, which also learns the message's type.
    OpResult readPiece(bool first) {
        char* buf = piece.get();
        return call([buf, first](const std::shared_ptr<Conn>& self, auto done) {
            self->visit([&](auto& ws) {
                ws.async_read_some(asio::buffer(buf, kReadPiece),
                                   [self, done, &ws, first](beast::error_code ec, std::size_t n) {
                                       OpResult res;
                                       res.ec = ec;
                                       res.bytes = n;
                                       if (first && !ec) {
                                           res.binary = ws.next_layer().keeper().take() == MessageType::Binary;
                                       }
                                       res.messageDone = ws.is_message_done();
                                       if (ec && ws.reason().code != websocket::close_code::none) {
                                           res.peerCloseCode = static_cast<std::uint16_t>(ws.reason().code);
                                       }
                                       done(res);
                                   });
            });
        });
    }
};

// The opening of one connection, step by step on the I/O thread. Whichever
// comes first ends it: the last step, a failed step, the time-out or the
// stop request; later events find `done` set and change nothing.
struct DialOp : std::enable_shared_from_this<DialOp> {
    std::shared_ptr<Conn> conn;
    std::string shownUrl;  // for messages: no user information, no query
    std::string host, port, hostHeader, target;
    Headers headers;
    bool viaProxy = false;
    std::string proxyHost, proxyPort, proxyAuthorization;
    std::chrono::milliseconds timeout{};

    tcp::resolver resolver;
    asio::steady_timer timer;
    beast::flat_buffer proxyBuffer;
    http::request<http::empty_body> proxyRequest;
    std::optional<http::response_parser<http::empty_body>> proxyResponse;
    websocket::response_type upgradeResponse;

    std::string step = "resolve";
    bool done = false;
    std::promise<base::Status> result;

    explicit DialOp(std::shared_ptr<Conn> c)
        : conn(std::move(c)), resolver(conn->ioc), timer(conn->ioc) {}

    Error stepError(ErrorKind kind, const std::string& what) const {
        return Error(kind, "websocket: dial " + shownUrl + ": " + step + ": " + what);
    }

    void finish(base::Status status) {
        if (done) {
            return;
        }
        done = true;
        timer.cancel();
        if (!status) {
            resolver.cancel();
            beast::error_code ec;
            conn->socket().close(ec);
        }
        result.set_value(std::move(status));
    }

    void fail(Error e) { finish(std::unexpected(std::move(e))); }

    // False (and the dial ended) when the step failed or the dial is over.
    bool ok(beast::error_code ec) {
        if (done) {
            return false;
        }
        if (ec) {
            fail(stepError(ErrorKind::Network, ec.message()));
            return false;
        }
        return true;
    }

    void abort(ErrorKind kind) {
        if (done) {
            return;
        }
        fail(stepError(kind, kind == ErrorKind::Timeout ? "timed out after " + std::to_string(timeout.count()) + " ms"
                                                         : std::string("context canceled")));
    }

    void start() {
        timer.expires_after(timeout);
        timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                self->abort(ErrorKind::Timeout);
            }
        });
        step = viaProxy ? "resolve proxy" : "resolve";
        resolver.async_resolve(viaProxy ? proxyHost : host, viaProxy ? proxyPort : port,
                               [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                   self->onResolve(ec, std::move(results));
                               });
    }

    void onResolve(beast::error_code ec, const tcp::resolver::results_type& results) {
        if (!ok(ec)) {
            return;
        }
        step = viaProxy ? "connect to proxy" : "connect";
        asio::async_connect(conn->socket(), results,
                            [self = shared_from_this()](beast::error_code e, const tcp::endpoint&) {
                                self->onConnect(e);
                            });
    }

    void onConnect(beast::error_code ec) {
        if (!ok(ec)) {
            return;
        }
        // Keystrokes go out one small message at a time; don't hold them back.
        beast::error_code ignored;
        conn->socket().set_option(tcp::no_delay(true), ignored);
        if (!viaProxy) {
            startTls();
            return;
        }
        step = "proxy CONNECT";
        std::string authority = joinHostPort(host, port);
        proxyRequest = http::request<http::empty_body>(http::verb::connect, authority, 11);
        proxyRequest.set(http::field::host, authority);
        if (!proxyAuthorization.empty()) {
            proxyRequest.set(http::field::proxy_authorization, proxyAuthorization);
        }
        http::async_write(conn->socket(), proxyRequest,
                          [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (!self->ok(e)) {
                                  return;
                              }
                              self->proxyResponse.emplace();
                              // A reply to CONNECT has no body: the tunnel follows the header.
                              self->proxyResponse->skip(true);
                              http::async_read_header(self->conn->socket(), self->proxyBuffer, *self->proxyResponse,
                                                      [self](beast::error_code e2, std::size_t) {
                                                          self->onProxyReply(e2);
                                                      });
                          });
    }

    void onProxyReply(beast::error_code ec) {
        if (!ok(ec)) {
            return;
        }
        unsigned status = proxyResponse->get().result_int();
        if (status < 200 || status > 299) {
            fail(stepError(status >= 400 && status < 500 ? ErrorKind::Rejected : ErrorKind::Network,
                           "status " + std::to_string(status)));
            return;
        }
        if (proxyBuffer.size() != 0) {
            fail(stepError(ErrorKind::Protocol, "data after the reply"));
            return;
        }
        startTls();
    }

    void startTls() {
        if (!conn->tls) {
            startUpgrade();
            return;
        }
        step = "tls handshake";
        SSL* ssl = conn->tls->next_layer().next_layer().native_handle();
        // SNI carries names only, never address literals.
        bool literal = isIpLiteral(host);
        if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
            fail(stepError(ErrorKind::Generic, "cannot set server name"));
            return;
        }
        // The peer's certificate must name the host we dialled (OpenSSL's own
        // check: a mismatch is reported as such in the verify result).
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1) {
            fail(stepError(ErrorKind::Generic, "cannot set the expected host name"));
            return;
        }
        conn->tls->next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                [self = shared_from_this()](beast::error_code ec) {
                                                    self->onTls(ec);
                                                });
    }

    void onTls(beast::error_code ec) {
        if (done) {
            return;
        }
        if (ec) {
            std::string what = ec.message();
            long verify = SSL_get_verify_result(conn->tls->next_layer().next_layer().native_handle());
            if (verify != X509_V_OK) {
                what += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            }
            fail(stepError(ErrorKind::Network, what));
            return;
        }
        startUpgrade();
    }

    void startUpgrade() {
        step = "upgrade";
        conn->visit([&](auto& ws) {
            ws.set_option(websocket::stream_base::decorator([hdrs = headers](websocket::request_type& req) {
                // Only the handshake's own headers and the caller's.
                req.erase(http::field::user_agent);
                for (const auto& [name, value] : hdrs) {
                    req.insert(name, value);
                }
            }));
            ws.async_handshake(upgradeResponse, hostHeader, target,
                               [self = shared_from_this()](beast::error_code ec) { self->onUpgrade(ec); });
        });
    }

    void onUpgrade(beast::error_code ec) {
        if (done) {
            return;
        }
        if (ec == websocket::error::upgrade_declined) {
            fail(stepError(ErrorKind::Rejected, "bad status " + std::to_string(upgradeResponse.result_int())));
            return;
        }
        if (ec) {
            // The peer answered, but not with a valid acceptance: a protocol
            // fault; anything else is the transport failing.
            bool protocol = ec == websocket::condition::handshake_failed ||
                            (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                             ec != http::error::end_of_stream);
            fail(stepError(protocol ? ErrorKind::Protocol : ErrorKind::Network, ec.message()));
            return;
        }
        conn->visit([](auto& ws) {
            ws.read_message_max(0);  // no limit on received messages
            websocket::stream_base::timeout opt{kClosingTimeout, websocket::stream_base::none(), false};
            ws.set_option(opt);
        });
        finish({});
    }
};

}  // namespace wsdetail

using wsdetail::Conn;
using wsdetail::DialOp;

struct WebSocket::Impl {
    std::shared_ptr<Conn> conn;
    std::thread io;

    ~Impl() {
        conn->close();
        conn->work.reset();
        if (io.joinable()) {
            io.join();
        }
    }
};

// ---- MessageWriter ----

struct MessageWriter::State {
    std::shared_ptr<Conn> conn;
    bool ended = false;
};

MessageWriter::MessageWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageWriter::MessageWriter(MessageWriter&&) noexcept = default;

MessageWriter& MessageWriter::operator=(MessageWriter&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->ended) {
            (void)end();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

MessageWriter::~MessageWriter() {
    if (state_ && !state_->ended) {
        // Best effort: a final empty frame keeps the stream well-formed.
        (void)end();
    }
}

base::Status MessageWriter::write(std::string_view piece) {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: write: message already ended");
    }
    if (piece.empty()) {
        return {};
    }
    return state_->conn->writeFrame(MessageType::Binary, piece, false, false, "write");
}

base::Status MessageWriter::end() {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: end: message already ended");
    }
    state_->ended = true;
    base::Status st = state_->conn->writeFrame(MessageType::Binary, {}, false, true, "write");
    state_->conn->releaseSend();
    return st;
}

// ---- WebSocket ----

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

base::Result<std::shared_ptr<WebSocket>> WebSocket::dial(std::stop_token stop, std::string_view url,
                                                         const Headers& headers, const DialOptions& options) {
    auto parsed = parseUrl(url);
    if (!parsed) {
        return std::unexpected(Error::wrap("websocket: dial: " + parsed.error().message(), parsed.error()));
    }
    const Url& u = *parsed;
    std::string scheme = base::toLowerAscii(u.scheme);
    // Shown in messages: never the user information or the query, which may carry secrets.
    std::string shown = scheme + "://" + u.hostPort() + u.path;
    auto invalid = [&](const std::string& what) {
        return base::fail(ErrorKind::Invalid, "websocket: dial " + shown + ": " + what);
    };
    if (scheme != "ws" && scheme != "wss") {
        return invalid("unsupported scheme " + base::quote(u.scheme) + " (want ws or wss)");
    }
    if (u.hasUserinfo) {
        return invalid("user information in the address is not allowed");
    }
    if (u.host.empty()) {
        return invalid("missing host");
    }
    const bool secure = scheme == "wss";
    std::string port = u.port.empty() ? (secure ? "443" : "80") : u.port;

    auto conn = std::make_shared<Conn>();
    auto op = std::make_shared<DialOp>(conn);
    op->shownUrl = shown;
    op->host = u.host;
    op->port = port;
    op->hostHeader = u.hostPort();
    op->target = u.target();
    op->headers = headers;
    op->timeout = options.handshakeTimeout;

    std::string proxy = proxyFor(scheme, u.host, port);
    if (!proxy.empty()) {
        auto pu = parseUrl(proxy);
        if (!pu) {
            // The proxy address may hold a password: keep it out of the text.
            return std::unexpected(
                Error::wrap("websocket: dial " + shown + ": proxy: malformed proxy address", pu.error()));
        }
        if (base::toLowerAscii(pu->scheme) != "http") {
            return invalid("proxy: unsupported scheme " + base::quote(pu->scheme) + " (want http)");
        }
        if (pu->host.empty()) {
            return invalid("proxy: missing host");
        }
        op->viaProxy = true;
        op->proxyHost = pu->host;
        op->proxyPort = pu->port.empty() ? "80" : pu->port;
        if (pu->hasUserinfo) {
            op->proxyAuthorization = "Basic " + base64(pu->user() + ":" + pu->password());
        }
    }

    if (secure) {
        auto& ctx = conn->tlsContext.emplace(ssl::context::tls_client);
        beast::error_code ec;
        // The system's roots, or those SSL_CERT_FILE / SSL_CERT_DIR name.
        ctx.set_default_verify_paths(ec);
        if (!ec) {
            ctx.set_verify_mode(ssl::verify_peer, ec);
        }
        if (ec) {
            return base::fail(ErrorKind::Generic, "websocket: dial " + shown + ": tls setup: " + ec.message());
        }
        conn->tls = std::make_unique<TlsWs>(conn->ioc, ctx);
    } else {
        conn->plain = std::make_unique<PlainWs>(conn->ioc);
    }

    if (stop.stop_requested()) {
        return base::fail(ErrorKind::Canceled, "websocket: dial " + shown + ": context canceled");
    }

    std::future<base::Status> finished = op->result.get_future();
    std::thread io([conn] { conn->ioc.run(); });
    asio::post(conn->ioc, [op] { op->start(); });
    base::Status status;
    {
        std::stop_callback onStop(stop, [op] { asio::post(op->conn->ioc, [op] { op->abort(ErrorKind::Canceled); }); });
        status = finished.get();
    }
    if (!status) {
        conn->close();
        conn->work.reset();
        // RACE: a name lookup cannot be interrupted; the I/O thread ends
        // by itself once it returns, so the caller need not wait for it.
        io.detach();
        return std::unexpected(status.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(conn);
    impl->io = std::move(io);
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

base::Status WebSocket::send(MessageType type, std::string_view data) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        OpResult closed;
        closed.closedLocally = true;
        return std::unexpected(c.ioError("send", closed));
    }
    base::Status st = c.writeFrame(type, data, true, true, "send");
    c.releaseSend();
    return st;
}

base::Result<MessageWriter> WebSocket::beginBinary() {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        OpResult closed;
        closed.closedLocally = true;
        return std::unexpected(c.ioError("send", closed));
    }
    auto state = std::make_unique<MessageWriter::State>();
    state->conn = impl_->conn;
    return MessageWriter(std::move(state));
}

base::Result<MessageType> WebSocket::receiveInto(const Sink& sink) {
    Conn& c = *impl_->conn;
    std::lock_guard lk(c.recvMu);
    base::Status sinkStatus;
    bool delivered = false;
    std::optional<MessageType> type;
    for (;;) {
        OpResult r = c.readPiece(!type.has_value());
        if (r.closedLocally || r.ec) {
            return std::unexpected(c.ioError("receive", r));
        }
        if (!type) {
            type = r.binary ? MessageType::Binary : MessageType::Text;
        }
        // After a sink error the rest of the message is read and dropped, so
        // the next receive starts at a message boundary.
        if (sinkStatus && (r.bytes > 0 || (r.messageDone && !delivered))) {
            sinkStatus = sink(*type, std::string_view(c.piece.get(), r.bytes));
            delivered = true;
        }
        if (r.messageDone) {
            break;
        }
    }
    if (!sinkStatus) {
        return std::unexpected(sinkStatus.error());
    }
    return *type;
}

base::Result<Message> WebSocket::receive() {
    Message m;
    auto type = receiveInto([&m](MessageType, std::string_view piece) -> base::Status {
        m.data.append(piece);
        return {};
    });
    if (!type) {
        return std::unexpected(type.error());
    }
    m.type = *type;
    return m;
}

void WebSocket::close() { impl_->conn->close(); }

}  // namespace vornlet::net
