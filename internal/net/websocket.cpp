// The WebSocket client on POSIX: a non-blocking TCP socket (under OpenSSL
// for wss) driven on the caller's thread, with the frames read and written
// here. Beast's HTTP parser reads the proxy's and the upgrade's reply.
//
// Why not Beast's WebSocket stream: it must be driven from one thread (or
// strand) at a time, so a receiver and a sender on two threads needed an I/O
// thread and a hand-off per operation, and it reads through a 1.5 KiB buffer,
// so large contents arrived in pieces of a few KiB. Here every call runs
// where it is made; a receive takes whatever the socket holds, up to
// kReadBuffer, in one go; and close() ends every wait through an event
// descriptor.
#include "internal/net/websocket.h"

// Sanitizer builds make GCC guess at uninitialised optionals inside Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/strings.h"
#include "internal/net/headers.h"
#include "internal/net/proxy.h"
#include "internal/net/url.h"
#include "internal/net/wsframe.h"

namespace vornlet::net {

namespace beast = boost::beast;
namespace http = beast::http;
using base::Error;
using base::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

// A receive reads whatever the socket holds, up to this, in one go, and
// hands it on as one piece: large contents cost few calls.
constexpr std::size_t kReadBuffer = std::size_t{1} << 20;
// The largest frame we build in memory; a longer whole message goes out as
// one frame written in parts of this size, a streamed one as several frames.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// FIN/opcode, mask bit and 64-bit length, mask key.
constexpr std::size_t kMaxFrameHeader = 14;
// A text frame and a binary frame up to this size together go out in one
// write; copying them into one buffer costs less than a second system call.
constexpr std::size_t kCoalesce = 64 * 1024;
// The proxy's and the upgrade's reply headers are small; more is a fault.
constexpr std::size_t kMaxReplyHeader = 16 * 1024;
// With read-ahead, OpenSSL fills a buffer this large per socket read. More
// costs more: before each record it moves what is left in the buffer to its
// front (at 256 KiB that copying took a quarter of a download's CPU time).
constexpr int kTlsReadAhead = 64 * 1024;
// How long the close reply to a peer's close frame may take to go out.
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
    unsigned char addr[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// host:port for a request line or Host header, brackets around IPv6.
std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + port;
    }
    return host + ":" + port;
}

// Random bytes for handshake keys and frame masks. The peer must not be
// able to predict a mask; one call to the system's generator serves many
// frames.
class RandomPool {
public:
    void fill(unsigned char* out, std::size_t n) {
        while (n > 0) {
            if (used_ == pool_.size()) {
                refill();
            }
            const std::size_t k = std::min(n, pool_.size() - used_);
            std::memcpy(out, pool_.data() + used_, k);
            used_ += k;
            out += k;
            n -= k;
        }
    }

private:
    void refill() {
        if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
            // OpenSSL's generator does not fail once seeded; should it, the
            // kernel's is as good (getentropy gives at most 256 bytes a call).
            for (std::size_t got = 0; got < pool_.size(); got += 256) {
                (void)::getentropy(pool_.data() + got, std::min<std::size_t>(256, pool_.size() - got));
            }
        }
        used_ = 0;
    }
    std::array<unsigned char, 512> pool_{};
    std::size_t used_ = 512;
};

void randomBytes(unsigned char* out, std::size_t n) {
    thread_local RandomPool pool;
    pool.fill(out, n);
}

// XORs `n` bytes of `src` with the mask `key` into `dst`, starting at
// position `offset` of the frame's payload.
void maskCopy(char* dst, const char* src, std::size_t n, const std::array<unsigned char, 4>& key, std::size_t offset) {
    unsigned char k[8];
    for (std::size_t i = 0; i < 8; ++i) {
        k[i] = key[(offset + i) % 4];
    }
    std::uint64_t k64;
    std::memcpy(&k64, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= k64;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) {
        dst[i] = static_cast<char>(src[i] ^ k[i % 8]);
    }
}

// Writes a client frame's header ending right before `payload`; returns
// where it starts. At least kMaxFrameHeader bytes must precede `payload`.
char* putHeader(char* payload, unsigned opcode, bool fin, std::uint64_t length,
                const std::array<unsigned char, 4>& key) {
    std::size_t lenBytes = length < 126 ? 0 : length <= 0xffff ? 2 : 8;
    char* p = payload - (2 + lenBytes + 4);
    p[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (lenBytes == 0) {
        p[1] = static_cast<char>(0x80 | length);
    } else {
        p[1] = static_cast<char>(0x80 | (lenBytes == 2 ? 126 : 127));
        for (std::size_t i = 0; i < lenBytes; ++i) {
            p[2 + i] = static_cast<char>(length >> (8 * (lenBytes - 1 - i)));
        }
    }
    std::memcpy(p + 2 + lenBytes, key.data(), 4);
    return p;
}

// ---- The socket ----

// How a wait ended.
enum class Wake { Ready, Woken, TimedOut };

// What ends a wait besides readiness: an event descriptor that becomes
// readable once (close() or the stop token writes it), and a deadline.
struct Waiter {
    int wakeFd = -1;
    std::optional<Clock::time_point> deadline;
};

Wake waitFor(int fd, short events, const Waiter& w) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {w.wakeFd, POLLIN, 0}};
        int timeout = -1;
        if (w.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - Clock::now()).count();
            if (left <= 0) {
                return Wake::TimedOut;
            }
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int n = ::poll(fds, w.wakeFd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (w.wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            return Wake::Woken;
        }
        if (n == 0) {
            continue;  // the deadline is checked above
        }
        // Errors and hang-ups count as ready: the next call reports them.
        return Wake::Ready;
    }
}

// The outcome of one read or write.
struct Io {
    enum class Kind {
        Done,
        WouldBlock,  // nothing could be done without waiting
        PeerEnded,   // the peer ended the stream
        Failed,
        Woken,     // a wait ended by the wake-up descriptor
        TimedOut,  // a wait ended by the deadline
    };
    Kind kind = Kind::Done;
    std::size_t bytes = 0;
    short waitFor = 0;  // WouldBlock: the readiness to wait for
    int code = 0;       // Failed: errno, or 0 for a TLS failure
    std::string what;   // Failed: the system's or the TLS library's text

    static Io done(std::size_t n) { return Io{Kind::Done, n, 0, 0, {}}; }
    static Io wouldBlock(short events) { return Io{Kind::WouldBlock, 0, events, 0, {}}; }
    static Io peerEnded() { return Io{Kind::PeerEnded, 0, 0, 0, {}}; }
    static Io failed(int code, std::string what) { return Io{Kind::Failed, 0, 0, code, std::move(what)}; }
    static Io sys(int err) { return failed(err, std::strerror(err)); }
    static Io woken(Wake k) { return Io{k == Wake::TimedOut ? Kind::TimedOut : Kind::Woken, 0, 0, 0, {}}; }
};

// The text of the first queued OpenSSL error (the queue is then cleared).
std::string tlsErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "TLS failure";
}

// The socket BIO for OpenSSL, but sending with MSG_NOSIGNAL: a peer gone
// away must give an error, not a SIGPIPE for the whole process.
int bioWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
    BIO_clear_retry_flags(b);
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    for (;;) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<std::size_t>(n);
            return 1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(b);
        }
        return 0;
    }
}

int bioRead(BIO* b, char* data, std::size_t len, std::size_t* read) {
    BIO_clear_retry_flags(b);
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    for (;;) {
        ssize_t n = ::recv(fd, data, len, 0);
        if (n > 0) {
            *read = static_cast<std::size_t>(n);
            return 1;
        }
        if (n == 0) {
            errno = 0;  // the end of the stream, told apart from a failure
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(b);
        }
        return 0;
    }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornlet socket");
        if (m != nullptr) {
            BIO_meth_set_write_ex(m, bioWrite);
            BIO_meth_set_read_ex(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
        }
        return m;
    }();
    return method;
}

// One TCP connection, under TLS or not, non-blocking. Reads and writes are
// made by the caller's thread; the TLS state is shared by the receiving and
// the sending thread, so every OpenSSL call on it holds `tlsMu` (never
// across a wait).
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    [[nodiscard]] int fd() const noexcept { return fd_; }
    void adopt(int fd) { fd_ = fd; }

    // Plain TCP from the handshake on: a read or write that must wait does
    // so inside the system call (one call per message instead of a try, a
    // poll and a retry); close() still ends it at once by shutting the
    // socket down. TLS stays non-blocking: its state is shared by the two
    // sides under a lock that must not be held across a wait.
    void makeBlocking() {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (ssl_ == nullptr && flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            blocking_ = true;
        }
    }
    [[nodiscard]] SSL* tls() const noexcept { return ssl_; }

    // Puts TLS over the connection (the handshake is the caller's).
    bool startTls(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        if (ssl_ == nullptr) {
            return false;
        }
        BIO* bio = BIO_new(socketBioMethod());
        if (bio == nullptr) {
            return false;
        }
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_default_read_buffer_len(ssl_, kTlsReadAhead);
        return true;
    }

    // One try; waits in the call only when `wait` and the socket blocks.
    Io readOnce(char* p, std::size_t n, bool wait = false) {
        if (ssl_ == nullptr) {
            for (;;) {
                ssize_t got = ::recv(fd_, p, n, wait && blocking_ ? 0 : MSG_DONTWAIT);
                if (got > 0) {
                    return Io::done(static_cast<std::size_t>(got));
                }
                if (got == 0) {
                    return Io::peerEnded();
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Io::wouldBlock(POLLIN);
                }
                return Io::sys(errno);
            }
        }
        std::lock_guard lk(tlsMu_);
        ERR_clear_error();
        std::size_t got = 0;
        errno = 0;
        if (SSL_read_ex(ssl_, p, n, &got) == 1) {
            return Io::done(got);
        }
        return tlsFailure(SSL_get_error(ssl_, 0));
    }

    // One try; waits in the call only when `wait` and the socket blocks.
    Io writeOnce(const char* p, std::size_t n, bool wait = false) {
        if (ssl_ == nullptr) {
            for (;;) {
                ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL | (wait && blocking_ ? 0 : MSG_DONTWAIT));
                if (put >= 0) {
                    return Io::done(static_cast<std::size_t>(put));
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Io::wouldBlock(POLLOUT);
                }
                if (errno == EPIPE || errno == ECONNRESET) {
                    return Io::peerEnded();
                }
                return Io::sys(errno);
            }
        }
        std::lock_guard lk(tlsMu_);
        ERR_clear_error();
        std::size_t put = 0;
        errno = 0;
        if (SSL_write_ex(ssl_, p, n, &put) == 1) {
            return Io::done(put);
        }
        return tlsFailure(SSL_get_error(ssl_, 0));
    }

    // Whether OpenSSL holds received bytes not yet read (so no wait is due).
    bool tlsHasPending() {
        if (ssl_ == nullptr) {
            return false;
        }
        std::lock_guard lk(tlsMu_);
        return SSL_has_pending(ssl_) == 1;
    }

    // At least one byte, waiting as needed.
    Io read(char* p, std::size_t n, const Waiter& w) {
        for (;;) {
            Io r = readOnce(p, n, !w.deadline);
            if (r.kind != Io::Kind::WouldBlock) {
                return r;
            }
            if (Wake k = waitFor(fd_, r.waitFor, w); k != Wake::Ready) {
                return Io::woken(k);
            }
        }
    }

    // All of it, waiting as needed.
    Io writeAll(const char* p, std::size_t n, const Waiter& w) {
        std::size_t done = 0;
        while (done < n) {
            Io r = writeOnce(p + done, n - done, !w.deadline);
            if (r.kind == Io::Kind::Done) {
                done += r.bytes;
                continue;
            }
            if (r.kind != Io::Kind::WouldBlock) {
                return r;
            }
            if (Wake k = waitFor(fd_, r.waitFor, w); k != Wake::Ready) {
                return Io::woken(k);
            }
        }
        return Io::done(n);
    }

private:
    Io tlsFailure(int err) {
        switch (err) {
            case SSL_ERROR_WANT_READ:
                return Io::wouldBlock(POLLIN);
            case SSL_ERROR_WANT_WRITE:
                return Io::wouldBlock(POLLOUT);
            case SSL_ERROR_ZERO_RETURN:
                return Io::peerEnded();
            case SSL_ERROR_SYSCALL: {
                const int e = errno;
                ERR_clear_error();
                if (e == 0 || e == EPIPE || e == ECONNRESET) {
                    return Io::peerEnded();
                }
                return Io::sys(e);
            }
            default: {
                const unsigned long e = ERR_peek_error();
                if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    // The peer dropped TCP without a TLS close: an end like any other.
                    ERR_clear_error();
                    return Io::peerEnded();
                }
                return Io::failed(0, tlsErrorText());
            }
        }
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool blocking_ = false;
    std::mutex tlsMu_;
};

}  // namespace

// ---- The connection ----

namespace wsdetail {

struct Conn {
    // How the connection ended, if it has.
    enum End : int { Open, ClosedLocally, ClosedByPeer };

    Socket sock;
    int wakeFd = -1;  // readable once the connection is closed
    std::atomic<int> end{Open};

    // The send side: one whole message or one streaming writer at a time;
    // the holder owns `frame`, room for a header and kWriteBuffer bytes,
    // made at the first send.
    std::mutex sendMu;
    std::condition_variable sendCv;
    bool sending = false;
    std::unique_ptr<char[]> frame;

    // Held while one frame's bytes are written, so that a pong or close
    // reply from the receiving thread never lands inside another frame.
    std::mutex wireMu;

    // The receive side: one receiver at a time; the buffer and the frame
    // position belong to it.
    std::mutex recvMu;
    std::unique_ptr<char[]> rbuf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    std::size_t rbegin = 0;  // first byte not yet consumed
    std::size_t rend = 0;    // end of the bytes read

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    [[nodiscard]] Waiter waiter(std::optional<Clock::time_point> deadline = std::nullopt) const {
        return Waiter{wakeFd, deadline};
    }

    [[nodiscard]] bool isClosed() const { return end.load() != Open; }

    // Ends the connection: no close frame; the peer sees TCP end. Every wait
    // ends at once, and every later operation fails.
    void close(End how = ClosedLocally) {
        int expected = Open;
        if (!end.compare_exchange_strong(expected, how)) {
            return;
        }
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
        // The descriptor stays open until the connection is destroyed, so
        // that no operation still under way can meet a reused number.
        ::shutdown(sock.fd(), SHUT_RDWR);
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

    Error closedError(std::string_view op) const {
        return Error(ErrorKind::Network,
                     "websocket: " + std::string(op) + ": " +
                         (end.load() == ClosedByPeer ? "connection closed by peer" : "use of closed connection"));
    }

    Error ioError(std::string_view op, const Io& r) {
        if (isClosed()) {
            return closedError(op);
        }
        if (r.kind == Io::Kind::PeerEnded) {
            return Error(ErrorKind::Network, "websocket: " + std::string(op) + ": connection closed by peer");
        }
        if (r.kind == Io::Kind::TimedOut) {
            return Error(ErrorKind::Timeout, "websocket: " + std::string(op) + ": timed out");
        }
        return Error(ErrorKind::Network, "websocket: " + std::string(op) + ": " + r.what, r.code);
    }

    // Writes bytes that form whole frames; `wireMu` must be held.
    base::Status writeWire(const char* p, std::size_t n, std::string_view op,
                           std::optional<Clock::time_point> deadline = std::nullopt) {
        if (isClosed()) {
            return std::unexpected(closedError(op));
        }
        Io r = sock.writeAll(p, n, waiter(deadline));
        if (r.kind != Io::Kind::Done) {
            return std::unexpected(ioError(op, r));
        }
        return {};
    }

    // A control frame (pong or close reply) from the receiving thread.
    base::Status sendControl(unsigned opcode, std::string_view payload,
                             std::optional<Clock::time_point> deadline = std::nullopt) {
        std::array<char, kMaxFrameHeader + kMaxControlPayload> buf{};
        std::array<unsigned char, 4> key{};
        randomBytes(key.data(), key.size());
        char* body = buf.data() + kMaxFrameHeader;
        maskCopy(body, payload.data(), payload.size(), key, 0);
        char* start = putHeader(body, opcode, true, payload.size(), key);
        std::lock_guard lk(wireMu);
        return writeWire(start, static_cast<std::size_t>(body + payload.size() - start), "receive", deadline);
    }

    // The send side must be held.
    char* frameBuffer() {
        if (!frame) {
            frame = std::make_unique_for_overwrite<char[]>(kMaxFrameHeader + kWriteBuffer);
        }
        return frame.get();
    }

    // One whole message as a single frame; the send side must be held.
    base::Status sendMessage(MessageType type, std::string_view data) {
        const unsigned opcode = type == MessageType::Text ? kOpText : kOpBinary;
        std::array<unsigned char, 4> key{};
        randomBytes(key.data(), key.size());
        const std::size_t first = std::min(data.size(), kWriteBuffer);
        char* body = frameBuffer() + kMaxFrameHeader;
        maskCopy(body, data.data(), first, key, 0);
        char* start = putHeader(body, opcode, true, data.size(), key);
        std::lock_guard lk(wireMu);
        if (auto st = writeWire(start, static_cast<std::size_t>(body + first - start), "send"); !st) {
            return st;
        }
        // The rest of a long message follows in the same frame, part by part.
        for (std::size_t off = first; off < data.size();) {
            const std::size_t n = std::min(data.size() - off, kWriteBuffer);
            maskCopy(body, data.data() + off, n, key, off);
            if (auto st = writeWire(body, n, "send"); !st) {
                return st;
            }
            off += n;
        }
        return {};
    }

    // Fails the connection for a fault of the peer's.
    Error protocolError(std::string_view what) {
        close();
        return Error(ErrorKind::Protocol, "websocket: receive: " + std::string(what));
    }

    // Reads more: at least one byte (waiting as needed), then whatever else
    // is there at once, up to the buffer's end.
    base::Status fill() {
        if (rbegin == rend) {
            rbegin = rend = 0;
        } else if (rend == kReadBuffer) {
            // Only a header or a control frame's few bytes are ever kept
            // while more is read, so this moves little.
            std::memmove(rbuf.get(), rbuf.get() + rbegin, rend - rbegin);
            rend -= rbegin;
            rbegin = 0;
        }
        if (isClosed()) {
            return std::unexpected(closedError("receive"));
        }
        Io r = sock.read(rbuf.get() + rend, kReadBuffer - rend, waiter());
        if (r.kind != Io::Kind::Done) {
            if (r.kind == Io::Kind::PeerEnded) {
                Error e = ioError("receive", r);
                close(ClosedByPeer);
                return std::unexpected(std::move(e));
            }
            return std::unexpected(ioError("receive", r));
        }
        rend += r.bytes;
        // A short plain read took all the kernel had; TLS hands over one
        // record per call, so ask again while OpenSSL holds more.
        bool more = sock.tls() != nullptr && sock.tlsHasPending();
        while (more && rend < kReadBuffer) {
            Io again = sock.readOnce(rbuf.get() + rend, kReadBuffer - rend);
            if (again.kind != Io::Kind::Done) {
                break;  // the next read reports any failure
            }
            rend += again.bytes;
            more = sock.tlsHasPending();
        }
        return {};
    }

    base::Status ensure(std::size_t n) {
        while (rend - rbegin < n) {
            if (auto st = fill(); !st) {
                return st;
            }
        }
        return {};
    }

    base::Result<FrameHead> readHead() {
        for (;;) {
            HeadReading r = readFrameHead(std::string_view(rbuf.get() + rbegin, rend - rbegin));
            if (r.kind == HeadReading::Kind::Complete) {
                rbegin += r.head.size;
                return r.head;
            }
            if (r.kind == HeadReading::Kind::Malformed) {
                return std::unexpected(protocolError(r.fault));
            }
            if (auto st = ensure(r.need); !st) {
                return std::unexpected(st.error());
            }
        }
    }

    // A ping, pong or close frame, read whole. Gives the error that ends the
    // receive, or nothing to read on.
    std::optional<Error> onControl(const FrameHead& h) {
        const auto len = static_cast<std::size_t>(h.length);
        if (auto st = ensure(len); !st) {
            return st.error();
        }
        const std::string payload(rbuf.get() + rbegin, len);
        rbegin += len;
        if (h.opcode == kOpPing) {
            if (auto st = sendControl(kOpPong, payload); !st) {
                return st.error();
            }
            return std::nullopt;
        }
        if (h.opcode == kOpPong) {
            return std::nullopt;
        }
        // A close frame: answered with its code, then the connection ends.
        std::uint16_t code = 0;
        if (len >= 2) {
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
        }
        (void)sendControl(kOpClose, std::string_view(payload).substr(0, len >= 2 ? 2 : 0),
                          Clock::now() + kClosingTimeout);
        close(ClosedByPeer);
        return Error(ErrorKind::Network, code != 0
                                             ? "websocket: receive: closed by peer with code " + std::to_string(code)
                                             : std::string("websocket: receive: connection closed by peer"));
    }

    base::Result<MessageType> receive(const WebSocket::Sink& sink, std::uint64_t maxSize) {
        std::lock_guard lk(recvMu);
        if (isClosed()) {
            return std::unexpected(closedError("receive"));
        }
        std::optional<MessageType> type;
        std::uint64_t total = 0;
        bool delivered = false;
        base::Status sinkStatus;
        // A failed read ends the receive; the sink's own error, when it
        // came first (it may have closed the connection), is the one told.
        auto readFailed = [&](Error e) -> std::unexpected<Error> {
            if (!sinkStatus) {
                return std::unexpected(sinkStatus.error());
            }
            return std::unexpected(std::move(e));
        };
        for (;;) {
            auto h = readHead();
            if (!h) {
                return readFailed(h.error());
            }
            if (h->opcode >= kOpClose) {
                if (auto e = onControl(*h)) {
                    return readFailed(*e);
                }
                continue;
            }
            if (h->opcode == kOpContinuation) {
                if (!type) {
                    return readFailed(protocolError("continuation frame outside a message"));
                }
            } else {
                if (type) {
                    return readFailed(protocolError("new message inside a fragmented one"));
                }
                type = h->opcode == kOpText ? MessageType::Text : MessageType::Binary;
            }
            if (h->length > maxSize - total) {
                close();
                return std::unexpected(Error(ErrorKind::Protocol, "websocket: receive: message longer than " +
                                                                      std::to_string(maxSize) + " bytes"));
            }
            total += h->length;
            for (std::uint64_t left = h->length; left > 0;) {
                if (rbegin == rend) {
                    if (auto st = fill(); !st) {
                        return readFailed(st.error());
                    }
                }
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, rend - rbegin));
                // After a sink error the rest of the message is read and
                // dropped, so the next receive starts at a message boundary.
                if (sinkStatus) {
                    sinkStatus = sink(*type, std::string_view(rbuf.get() + rbegin, n));
                    delivered = true;
                }
                rbegin += n;
                left -= n;
            }
            if (h->fin) {
                break;
            }
        }
        if (sinkStatus && !delivered) {
            sinkStatus = sink(*type, {});
        }
        if (!sinkStatus) {
            return std::unexpected(sinkStatus.error());
        }
        return *type;
    }
};

}  // namespace wsdetail

using wsdetail::Conn;

// ---- The dial ----

namespace {

// The opening of one connection on the caller's thread. Every wait ends at
// the handshake deadline or when the stop token writes `stopFd`.
class Dial {
public:
    Dial(std::string shown, std::chrono::milliseconds timeout)
        : shown_(std::move(shown)), timeout_(timeout), deadline_(Clock::now() + timeout) {}
    ~Dial() {
        if (stopFd_ >= 0) {
            ::close(stopFd_);
        }
    }
    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;

    bool init() {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return stopFd_ >= 0;
    }
    void stop() {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }

    void setStep(std::string step) { step_ = std::move(step); }

    [[nodiscard]] Error error(ErrorKind kind, const std::string& what, int code = 0) const {
        return Error(kind, "websocket: dial " + shown_ + ": " + step_ + ": " + what, code);
    }
    [[nodiscard]] Error woken(Wake k) const {
        return k == Wake::TimedOut
                   ? error(ErrorKind::Timeout, "timed out after " + std::to_string(timeout_.count()) + " ms")
                   : error(ErrorKind::Canceled, "context canceled");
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
    [[nodiscard]] Waiter waiter() const { return Waiter{stopFd_, deadline_}; }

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
            int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ~Lookup() {
                if (res != nullptr) {
                    ::freeaddrinfo(res);
                }
                if (doneFd >= 0) {
                    ::close(doneFd);
                }
            }
        };
        auto lookup = std::make_shared<Lookup>();
        if (lookup->doneFd < 0) {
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
            (void)!::write(lookup->doneFd, &one, sizeof one);
        }).detach();
        if (Wake k = waitFor(lookup->doneFd, POLLIN, waiter()); k != Wake::Ready) {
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
            int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                lastErr = errno;
                continue;
            }
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            int err = rc == 0 ? 0 : errno;
            if (err == EINPROGRESS) {
                if (Wake k = waitFor(fd, POLLOUT, waiter()); k != Wake::Ready) {
                    ::close(fd);
                    return std::unexpected(woken(k));
                }
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
            if (err == 0) {
                // Keystrokes go out one small message at a time; don't hold them back.
                const int on = 1;
                (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                return fd;
            }
            ::close(fd);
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

    // OpenSSL's check of the certificate chain and the host name, then the
    // handshake.
    base::Status tlsHandshake(Socket& sock, const std::string& host) {
        setStep("tls handshake");
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        if (!ctx) {
            return std::unexpected(
                Error(ErrorKind::Generic, "websocket: dial " + shown_ + ": tls setup: " + tlsErrorText()));
        }
        // The system's roots, or those SSL_CERT_FILE / SSL_CERT_DIR name.
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            return std::unexpected(
                Error(ErrorKind::Generic, "websocket: dial " + shown_ + ": tls setup: " + tlsErrorText()));
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
        if (!sock.startTls(ctx.get())) {
            return std::unexpected(error(ErrorKind::Generic, tlsErrorText()));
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
                if (Wake k = waitFor(sock.fd(), events, waiter()); k != Wake::Ready) {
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
                what = tlsErrorText();
            }
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                what += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            }
            return std::unexpected(error(ErrorKind::Network, what, sysErr));
        }
    }

private:
    std::string shown_;
    std::string step_ = "resolve";
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    int stopFd_ = -1;
};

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

}  // namespace

struct WebSocket::Impl {
    std::shared_ptr<Conn> conn;
    // A streaming writer may still hold the connection; it fails from here on.
    ~Impl() { conn->close(); }
};

// ---- MessageWriter ----

struct MessageWriter::State {
    std::shared_ptr<Conn> conn;
    bool ended = false;
    bool started = false;  // a frame of this message is out: the next is a continuation
    std::size_t used = 0;  // payload bytes gathered in conn->frame
    std::array<unsigned char, 4> key{};
    // A whole text frame that goes out with the first binary frame.
    std::string leading;

    // Sends what is gathered as one frame.
    base::Status flush(bool fin) {
        if (used == 0) {
            randomBytes(key.data(), key.size());
        }
        char* body = conn->frameBuffer() + kMaxFrameHeader;
        char* start = putHeader(body, started ? kOpContinuation : kOpBinary, fin, used, key);
        const std::size_t n = static_cast<std::size_t>(body + used - start);
        started = true;
        used = 0;
        std::lock_guard lk(conn->wireMu);
        if (!leading.empty()) {
            // One write for both when the frame is small; else two.
            const std::string text = std::exchange(leading, {});
            if (n <= kCoalesce) {
                std::string both = text;
                both.append(start, n);
                return conn->writeWire(both.data(), both.size(), "write");
            }
            if (auto st = conn->writeWire(text.data(), text.size(), "write"); !st) {
                return st;
            }
        }
        return conn->writeWire(start, n, "write");
    }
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
        // Best effort: a final frame keeps the stream well-formed.
        (void)end();
    }
}

base::Status MessageWriter::write(std::string_view piece) {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: write: message already ended");
    }
    State& s = *state_;
    while (!piece.empty()) {
        if (s.used == 0) {
            randomBytes(s.key.data(), s.key.size());
        }
        const std::size_t n = std::min(piece.size(), kWriteBuffer - s.used);
        maskCopy(s.conn->frameBuffer() + kMaxFrameHeader + s.used, piece.data(), n, s.key, s.used);
        s.used += n;
        piece.remove_prefix(n);
        if (s.used == kWriteBuffer) {
            if (auto st = s.flush(false); !st) {
                return st;
            }
        }
    }
    return {};
}

base::Status MessageWriter::end() {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: end: message already ended");
    }
    state_->ended = true;
    base::Status st = state_->flush(true);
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
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) {
            return invalid("invalid header field name " + base::quote(name));
        }
        if (!isFieldValue(value)) {
            return invalid("invalid header field value for " + base::quote(name));
        }
    }
    const bool secure = scheme == "wss";
    const std::string port = u.port.empty() ? (secure ? "443" : "80") : u.port;

    bool viaProxy = false;
    std::string proxyHost, proxyPort, proxyAuthorization;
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
        viaProxy = true;
        proxyHost = pu->host;
        proxyPort = pu->port.empty() ? "80" : pu->port;
        if (pu->hasUserinfo) {
            proxyAuthorization = "Basic " + base64(pu->user() + ":" + pu->password());
        }
    }

    Dial d(shown, options.handshakeTimeout);
    if (!d.init()) {
        return base::fail(ErrorKind::Generic, "websocket: dial " + shown + ": " + std::strerror(errno), errno);
    }
    if (stop.stop_requested()) {
        return base::fail(ErrorKind::Canceled, "websocket: dial " + shown + ": context canceled");
    }
    const std::stop_callback onStop(stop, [&d] { d.stop(); });

    auto conn = std::make_shared<Conn>();
    conn->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (conn->wakeFd < 0) {
        return base::fail(ErrorKind::Generic, "websocket: dial " + shown + ": " + std::strerror(errno), errno);
    }

    d.setStep(viaProxy ? "resolve proxy" : "resolve");
    auto addresses = d.resolve(viaProxy ? proxyHost : u.host, viaProxy ? proxyPort : port);
    if (!addresses) {
        return std::unexpected(addresses.error());
    }
    d.setStep(viaProxy ? "connect to proxy" : "connect");
    auto fd = d.connect(addresses->get());
    if (!fd) {
        return std::unexpected(fd.error());
    }
    conn->sock.adopt(*fd);
    Socket& sock = conn->sock;

    if (viaProxy) {
        d.setStep("proxy CONNECT");
        const std::string authority = joinHostPort(u.host, port);
        std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!proxyAuthorization.empty()) {
            request += "Proxy-Authorization: " + proxyAuthorization + "\r\n";
        }
        request += "\r\n";
        if (Io r = sock.writeAll(request.data(), request.size(), d.waiter()); r.kind != Io::Kind::Done) {
            return std::unexpected(d.ioError(r));
        }
        std::string rest;
        auto reply = d.readReplyHeader(sock, rest);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        const unsigned status = reply->result_int();
        if (status < 200 || status > 299) {
            return std::unexpected(d.error(status >= 400 && status < 500 ? ErrorKind::Rejected : ErrorKind::Network,
                                           "status " + std::to_string(status)));
        }
        if (!rest.empty()) {
            return std::unexpected(d.error(ErrorKind::Protocol, "data after the reply"));
        }
    }

    if (secure) {
        if (auto st = d.tlsHandshake(sock, u.host); !st) {
            return std::unexpected(st.error());
        }
    }

    d.setStep("upgrade");
    std::array<unsigned char, 16> nonce{};
    randomBytes(nonce.data(), nonce.size());
    const std::string key = base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    // Only the handshake's own headers and the caller's.
    std::string request = "GET " + u.target() + " HTTP/1.1\r\nHost: " + u.hostPort() +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    if (Io r = sock.writeAll(request.data(), request.size(), d.waiter()); r.kind != Io::Kind::Done) {
        return std::unexpected(d.ioError(r));
    }
    std::string rest;
    auto reply = d.readReplyHeader(sock, rest);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->result_int() != 101) {
        return std::unexpected(d.error(ErrorKind::Rejected, "bad status " + std::to_string(reply->result_int())));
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
        return std::unexpected(d.error(ErrorKind::Protocol, "the reply does not upgrade to websocket"));
    }
    if (!listsToken(field(http::field::connection), "upgrade")) {
        return std::unexpected(d.error(ErrorKind::Protocol, "the reply's Connection header lacks upgrade"));
    }
    if (field(http::field::sec_websocket_accept) != accept) {
        return std::unexpected(d.error(ErrorKind::Protocol, "wrong Sec-WebSocket-Accept"));
    }
    // Frames the peer sent right behind its reply.
    if (rest.size() > kReadBuffer) {
        return std::unexpected(d.error(ErrorKind::Protocol, "reply too large"));
    }
    std::memcpy(conn->rbuf.get(), rest.data(), rest.size());
    conn->rend = rest.size();
    sock.makeBlocking();

    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(conn);
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

base::Status WebSocket::send(MessageType type, std::string_view data) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        return std::unexpected(c.closedError("send"));
    }
    base::Status st = c.sendMessage(type, data);
    c.releaseSend();
    return st;
}

base::Result<MessageWriter> WebSocket::beginBinary(std::string_view leadingText) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        return std::unexpected(c.closedError("send"));
    }
    auto state = std::make_unique<MessageWriter::State>();
    state->conn = impl_->conn;
    if (!leadingText.empty()) {
        std::array<unsigned char, 4> key{};
        randomBytes(key.data(), key.size());
        std::string& f = state->leading;
        f.resize(kMaxFrameHeader + leadingText.size());
        maskCopy(f.data() + kMaxFrameHeader, leadingText.data(), leadingText.size(), key, 0);
        char* start = putHeader(f.data() + kMaxFrameHeader, kOpText, true, leadingText.size(), key);
        f.erase(0, static_cast<std::size_t>(start - f.data()));
    }
    return MessageWriter(std::move(state));
}

base::Result<MessageType> WebSocket::receiveInto(const Sink& sink) { return impl_->conn->receive(sink, kNoLimit); }

base::Result<Message> WebSocket::receive(std::uint64_t maxSize) {
    Message m;
    auto type = impl_->conn->receive(
        [&m](MessageType, std::string_view piece) -> base::Status {
            m.data.append(piece);
            return {};
        },
        maxSize);
    if (!type) {
        return std::unexpected(type.error());
    }
    m.type = *type;
    return m;
}

void WebSocket::close() { impl_->conn->close(); }

}  // namespace vornlet::net
