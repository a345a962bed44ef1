// The opening of a WebSocket connection on POSIX, on the caller's thread:
// the name lookup, TCP, the proxy's CONNECT tunnel, TLS (OpenSSL, verified
// against the host name, with SNI) and the HTTP upgrade. Beast's HTTP parser
// reads the proxy's and the upgrade's reply.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Sanitizer builds make GCC guess at uninitialised optionals inside Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/net/posix/link.h"

namespace vornlet::net::wsnative {

namespace beast = boost::beast;
namespace http = beast::http;
using base::Error;
using base::ErrorKind;
using posix::Clock;
using posix::Io;
using posix::Socket;
using posix::Waiter;
using posix::Wake;

namespace {

// The proxy's and the upgrade's reply headers are small; more is a fault.
constexpr std::size_t kMaxReplyHeader = 16 * 1024;

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');  // and the NUL OpenSSL ends it with
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool isIpLiteral(const std::string& host) {
    unsigned char addr[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// host:port for a CONNECT request, brackets around IPv6.
std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

// Whether a comma-separated header value lists `token` (any letter case).
bool listsToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (beast::iequals(beast::string_view(item.data(), item.size()),
                           beast::string_view(token.data(), token.size()))) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The opening of one connection. Every wait ends at the handshake deadline
// or when the stop token writes `stopFd`.
class Dial {
public:
    Dial(const DialPlan& plan, std::chrono::milliseconds timeout)
        : plan_(plan), timeout_(timeout), deadline_(Clock::now() + timeout) {}
    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;

    bool init() {
        stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return stopFd_.valid();
    }
    void stop() {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_.get(), &one, sizeof one);
    }

    void setStep(std::string step) { step_ = std::move(step); }

    [[nodiscard]] Error error(ErrorKind kind, const std::string& what, int code = 0) const {
        return dialError(plan_, kind, step_, what, code);
    }
    [[nodiscard]] Error woken(Wake k) const {
        return k == Wake::TimedOut ? dialTimedOut(plan_, step_, timeout_) : dialCanceled(plan_, step_);
    }
    [[nodiscard]] Error ioError(const Io& r) const {
        if (r.kind == Io::Kind::PeerEnded) {
            return error(ErrorKind::Network, "connection closed by peer");
        }
        if (r.kind == Io::Kind::TimedOut) {
            return woken(Wake::TimedOut);
        }
        if (r.kind == Io::Kind::Woken) {
            return woken(Wake::Woken);
        }
        return error(ErrorKind::Network, r.what, r.code);
    }
    [[nodiscard]] Waiter waiter() const { return Waiter{stopFd_.get(), deadline_}; }

    // The addresses of host:port; a name lookup runs on a thread of its own,
    // which the dial leaves behind when it ends first.
    base::Result<std::shared_ptr<addrinfo>> resolve(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
            return std::shared_ptr<addrinfo>(res, ::freeaddrinfo);
        }
        struct Lookup {
            std::mutex mu;
            int rc = 0;
            int err = 0;
            addrinfo* res = nullptr;
            platform::posix::UniqueFd doneFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
            ~Lookup() {
                if (res != nullptr) {
                    ::freeaddrinfo(res);
                }
            }
        };
        auto lookup = std::make_shared<Lookup>();
        if (!lookup->doneFd.valid()) {
            return std::unexpected(error(ErrorKind::Generic, std::strerror(errno), errno));
        }
        // RACE: a name lookup cannot be interrupted; the thread ends by
        // itself once it returns, so the dial need not wait for it.
        std::thread([lookup, host, port] {
            addrinfo h{};
            h.ai_family = AF_UNSPEC;
            h.ai_socktype = SOCK_STREAM;
            h.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            addrinfo* out = nullptr;
            int rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &out);
            const int err = errno;
            std::lock_guard lk(lookup->mu);
            lookup->rc = rc;
            lookup->err = err;
            lookup->res = out;
            const std::uint64_t one = 1;
            (void)!::write(lookup->doneFd.get(), &one, sizeof one);
        }).detach();
        if (Wake k = posix::waitFor(lookup->doneFd.get(), POLLIN, waiter()); k != Wake::Ready) {
            return std::unexpected(woken(k));
        }
        std::lock_guard lk(lookup->mu);
        if (lookup->rc != 0) {
            const std::string what = lookup->rc == EAI_SYSTEM ? std::strerror(lookup->err) : ::gai_strerror(lookup->rc);
            return std::unexpected(error(ErrorKind::Network, what));
        }
        addrinfo* res2 = std::exchange(lookup->res, nullptr);
        return std::shared_ptr<addrinfo>(res2, ::freeaddrinfo);
    }

    // A connected, non-blocking socket to one of the addresses.
    base::Result<int> connect(const addrinfo* list) {
        int lastErr = ECONNREFUSED;
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            platform::posix::UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!fd.valid()) {
                lastErr = errno;
                continue;
            }
            int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
            int err = rc == 0 ? 0 : errno;
            if (err == EINPROGRESS) {
                if (Wake k = posix::waitFor(fd.get(), POLLOUT, waiter()); k != Wake::Ready) {
                    return std::unexpected(woken(k));
                }
                socklen_t len = sizeof err;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
            if (err == 0) {
                // Keystrokes go out one small message at a time; don't hold them back.
                const int on = 1;
                (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                return fd.release();
            }
            lastErr = err;
        }
        return std::unexpected(error(ErrorKind::Network, std::strerror(lastErr), lastErr));
    }

    // Reads an HTTP reply's header; what came after it stays in `rest`.
    base::Result<http::response<http::empty_body>> readReplyHeader(Socket& sock, std::string& rest) {
        std::string buf;
        std::size_t headerEnd = std::string::npos;
        while (headerEnd == std::string::npos) {
            if (buf.size() >= kMaxReplyHeader) {
                return std::unexpected(error(ErrorKind::Protocol, "reply header too large"));
            }
            char chunk[4096];
            Io r = sock.read(chunk, std::min(sizeof chunk, kMaxReplyHeader + 4 - buf.size()), waiter());
            if (r.kind != Io::Kind::Done) {
                return std::unexpected(ioError(r));
            }
            const std::size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
            buf.append(chunk, r.bytes);
            if (auto at = buf.find("\r\n\r\n", from); at != std::string::npos) {
                headerEnd = at + 4;
            }
        }
        http::response_parser<http::empty_body> parser;
        // Only the header is wanted, whatever the status.
        parser.skip(true);
        beast::error_code ec;
        parser.put(boost::asio::buffer(buf.data(), headerEnd), ec);
        if (ec || !parser.is_header_done()) {
            return std::unexpected(error(ErrorKind::Protocol, ec ? ec.message() : "incomplete reply header"));
        }
        rest = buf.substr(headerEnd);
        return parser.release();
    }

    // The proxy's CONNECT tunnel to the host, with basic authentication when
    // the proxy's address has a user.
    base::Status tunnel(Socket& sock) {
        setStep("proxy CONNECT");
        const std::string authority = joinHostPort(plan_.host, plan_.port);
        std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (plan_.proxy.hasCredentials) {
            request += "Proxy-Authorization: Basic " + base64(plan_.proxy.user + ":" + plan_.proxy.password) + "\r\n";
        }
        request += "\r\n";
        if (Io r = sock.writeAll(request.data(), request.size(), waiter()); r.kind != Io::Kind::Done) {
            return std::unexpected(ioError(r));
        }
        std::string rest;
        auto reply = readReplyHeader(sock, rest);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        const unsigned status = reply->result_int();
        if (status < 200 || status > 299) {
            return std::unexpected(error(status >= 400 && status < 500 ? ErrorKind::Rejected : ErrorKind::Network,
                                         "status " + std::to_string(status)));
        }
        if (!rest.empty()) {
            return std::unexpected(error(ErrorKind::Protocol, "data after the reply"));
        }
        return {};
    }

    // OpenSSL's check of the certificate chain and the host name, then the
    // handshake.
    base::Status tlsHandshake(Socket& sock) {
        setStep("tls handshake");
        const std::string& host = plan_.host;
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        if (!ctx) {
            return std::unexpected(dialError(plan_, ErrorKind::Generic, "tls setup", posix::tlsErrorText()));
        }
        // The system's roots, or those SSL_CERT_FILE / SSL_CERT_DIR name.
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            return std::unexpected(dialError(plan_, ErrorKind::Generic, "tls setup", posix::tlsErrorText()));
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
        if (!sock.startTls(ctx.get())) {
            return std::unexpected(error(ErrorKind::Generic, posix::tlsErrorText()));
        }
        SSL* ssl = sock.tls();
        // SNI carries names only, never address literals.
        const bool literal = isIpLiteral(host);
        if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
            return std::unexpected(error(ErrorKind::Generic, "cannot set server name"));
        }
        // The peer's certificate must name the host we dialled (OpenSSL's own
        // check: a mismatch is reported as such in the verify result).
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1) {
            return std::unexpected(error(ErrorKind::Generic, "cannot set the expected host name"));
        }
        for (;;) {
            ERR_clear_error();
            errno = 0;
            const int rc = SSL_connect(ssl);
            if (rc == 1) {
                return {};
            }
            const int err = SSL_get_error(ssl, rc);
            short events = 0;
            if (err == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (err == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            }
            if (events != 0) {
                if (Wake k = posix::waitFor(sock.fd(), events, waiter()); k != Wake::Ready) {
                    return std::unexpected(woken(k));
                }
                continue;
            }
            std::string what;
            const int sysErr = errno;
            if (err == SSL_ERROR_SYSCALL) {
                ERR_clear_error();
                what = sysErr == 0 ? "connection closed by peer" : std::strerror(sysErr);
            } else {
                what = posix::tlsErrorText();
            }
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                what += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            }
            return std::unexpected(error(ErrorKind::Network, what, sysErr));
        }
    }

    // The upgrade request and the check of its reply. What the peer sent
    // right behind the reply stays in `rest`: frames already.
    base::Status upgrade(Socket& sock, const Headers& headers, std::string& rest) {
        setStep("upgrade");
        std::array<unsigned char, 16> nonce{};
        posix::randomBytes(nonce.data(), nonce.size());
        const std::string key = base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
        // Only the handshake's own headers and the caller's.
        std::string request = "GET " + plan_.target + " HTTP/1.1\r\nHost: " + plan_.hostHeader +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n";
        for (const auto& [name, value] : headers) {
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n";
        if (Io r = sock.writeAll(request.data(), request.size(), waiter()); r.kind != Io::Kind::Done) {
            return std::unexpected(ioError(r));
        }
        auto reply = readReplyHeader(sock, rest);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (reply->result_int() != 101) {
            return std::unexpected(error(ErrorKind::Rejected, "bad status " + std::to_string(reply->result_int())));
        }
        // The peer answered, but not with a valid acceptance: a protocol fault.
        const std::string accept = [&] {
            const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
            return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
        }();
        const auto field = [&](http::field f) {
            const auto v = (*reply)[f];
            return std::string_view(v.data(), v.size());
        };
        if (!listsToken(field(http::field::upgrade), "websocket")) {
            return std::unexpected(error(ErrorKind::Protocol, "the reply does not upgrade to websocket"));
        }
        if (!listsToken(field(http::field::connection), "upgrade")) {
            return std::unexpected(error(ErrorKind::Protocol, "the reply's Connection header lacks upgrade"));
        }
        if (field(http::field::sec_websocket_accept) != accept) {
            return std::unexpected(error(ErrorKind::Protocol, "wrong Sec-WebSocket-Accept"));
        }
        if (rest.size() > Link::kReadBuffer) {
            return std::unexpected(error(ErrorKind::Protocol, "reply too large"));
        }
        return {};
    }

private:
    const DialPlan& plan_;
    std::string step_ = "resolve";
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    platform::posix::UniqueFd stopFd_;
};

}  // namespace

base::Result<LinkPtr> open(std::stop_token stop, const DialPlan& plan, const Headers& headers,
                           std::chrono::milliseconds timeout) {
    Dial d(plan, timeout);
    if (!d.init()) {
        return std::unexpected(dialError(plan, ErrorKind::Generic, {}, std::strerror(errno), errno));
    }
    const std::stop_callback onStop(stop, [&d] { d.stop(); });

    LinkPtr link(new Link);
    link->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!link->wakeFd.valid()) {
        return std::unexpected(dialError(plan, ErrorKind::Generic, {}, std::strerror(errno), errno));
    }

    const bool viaProxy = !plan.proxy.direct();
    d.setStep(viaProxy ? "resolve proxy" : "resolve");
    auto addresses = d.resolve(viaProxy ? plan.proxy.host : plan.host, viaProxy ? plan.proxy.port : plan.port);
    if (!addresses) {
        return std::unexpected(addresses.error());
    }
    d.setStep(viaProxy ? "connect to proxy" : "connect");
    auto fd = d.connect(addresses->get());
    if (!fd) {
        return std::unexpected(fd.error());
    }
    Socket& sock = link->sock;
    sock.adopt(*fd);
    if (viaProxy) {
        if (auto st = d.tunnel(sock); !st) {
            return std::unexpected(st.error());
        }
    }
    if (plan.secure) {
        if (auto st = d.tlsHandshake(sock); !st) {
            return std::unexpected(st.error());
        }
    }
    std::string rest;
    if (auto st = d.upgrade(sock, headers, rest); !st) {
        return std::unexpected(st.error());
    }
    std::memcpy(link->rbuf.get(), rest.data(), rest.size());
    link->rend = rest.size();
    sock.makeBlocking();
    return link;
}

}  // namespace vornlet::net::wsnative
