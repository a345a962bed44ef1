#include "internal/net/posix/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
// TCP_INFO with the count of acknowledged bytes (glibc's copy lacks it).
#include <linux/tcp.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornlet::net::posix {

namespace {

// With read-ahead, OpenSSL fills a buffer this large per socket read. More
// costs more: before each record it moves what is left in the buffer to its
// front (at 256 KiB that copying took a quarter of a download's CPU time).
constexpr int kTlsReadAhead = 64 * 1024;

// One call to the system's generator serves many frames.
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

}  // namespace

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

Io Io::sys(int err) { return failed(err, std::strerror(err)); }

std::string tlsErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "TLS failure";
}

void randomBytes(unsigned char* out, std::size_t n) {
    thread_local RandomPool pool;
    pool.fill(out, n);
}

Socket::~Socket() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
}

void Socket::makeBlocking() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (ssl_ == nullptr && flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == 0) {
        blocking_ = true;
    }
}

std::uint64_t Socket::bytesAcked() const noexcept {
#if defined(__linux__)
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return info.tcpi_bytes_acked;
    }
#endif
    return 0;
}

bool Socket::startTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) {
        return false;
    }
    BIO* bio = BIO_new(socketBioMethod());
    if (bio == nullptr) {
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_.get())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kTlsReadAhead);
    return true;
}

Io Socket::readOnce(char* p, std::size_t n, bool wait) {
    if (ssl_ == nullptr) {
        for (;;) {
            ssize_t got = ::recv(fd_.get(), p, n, wait && blocking_ ? 0 : MSG_DONTWAIT);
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

Io Socket::writeOnce(const char* p, std::size_t n, bool wait) {
    if (ssl_ == nullptr) {
        for (;;) {
            ssize_t put = ::send(fd_.get(), p, n, MSG_NOSIGNAL | (wait && blocking_ ? 0 : MSG_DONTWAIT));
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

bool Socket::tlsHasPending() {
    if (ssl_ == nullptr) {
        return false;
    }
    std::lock_guard lk(tlsMu_);
    return SSL_has_pending(ssl_) == 1;
}

namespace {

void noteProgress(const Waiter& w) {
    if (w.progress != nullptr) {
        w.progress->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
}

}  // namespace

Io Socket::read(char* p, std::size_t n, const Waiter& w) {
    for (;;) {
        Io r = readOnce(p, n, !w.deadline);
        if (r.kind == Io::Kind::Done) {
            noteProgress(w);
        }
        if (r.kind != Io::Kind::WouldBlock) {
            return r;
        }
        if (Wake k = waitFor(fd_.get(), r.waitFor, w); k != Wake::Ready) {
            return Io::woken(k);
        }
    }
}

Io Socket::writeAll(const char* p, std::size_t n, const Waiter& w) {
    std::size_t done = 0;
    while (done < n) {
        Io r = writeOnce(p + done, n - done, !w.deadline);
        if (r.kind == Io::Kind::Done) {
            done += r.bytes;
            noteProgress(w);
            continue;
        }
        if (r.kind != Io::Kind::WouldBlock) {
            return r;
        }
        if (Wake k = waitFor(fd_.get(), r.waitFor, w); k != Wake::Ready) {
            return Io::woken(k);
        }
    }
    return Io::done(n);
}

Io Socket::tlsFailure(int err) {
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

}  // namespace vornlet::net::posix
