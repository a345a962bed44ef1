// One TCP connection, under TLS or not, read and written on the caller's
// thread, with waits that a wake-up descriptor or a deadline ends. Shared by
// the WebSocket dial (posix/dial.cpp) and its frames (posix/websocket.cpp);
// OpenSSL stays inside socket.cpp and dial.cpp. Internal to the network
// library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/posix/unique_fd.h"

// OpenSSL's connection, as its own headers name it.
struct ssl_st;
struct ssl_ctx_st;

namespace vornlet::net::posix {

using Clock = std::chrono::steady_clock;

// How a wait ended.
enum class Wake { Ready, Woken, TimedOut };

// What ends a wait besides readiness: an event descriptor that becomes
// readable once (close() or the stop token writes it), and a deadline. When
// `progress` is set, every read or write call that moves bytes stores the
// time (steady clock ticks) there.
struct Waiter {
    int wakeFd = -1;
    std::optional<Clock::time_point> deadline;
    std::atomic<Clock::rep>* progress = nullptr;
};

// Waits until `fd` is ready for `events` (poll's), or `w` ends the wait.
[[nodiscard]] Wake waitFor(int fd, short events, const Waiter& w);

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
    static Io sys(int err);
    static Io woken(Wake k) { return Io{k == Wake::TimedOut ? Kind::TimedOut : Kind::Woken, 0, 0, 0, {}}; }
};

// The text of the first queued OpenSSL error (the queue is then cleared).
[[nodiscard]] std::string tlsErrorText();

// Random bytes for handshake keys and frame masks, which the peer must not
// be able to predict.
void randomBytes(unsigned char* out, std::size_t n);

// Non-blocking until the handshake is done. Reads and writes are made by
// the caller's thread; the TLS state is shared by the receiving and the
// sending thread, so every OpenSSL call on it holds a lock (never across a
// wait).
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    void adopt(int fd) { fd_.reset(fd); }

    // Plain TCP from the handshake on: a read or write that must wait does
    // so inside the system call (one call per message instead of a try, a
    // poll and a retry); shutting the socket down still ends it at once. TLS
    // stays non-blocking: its state is shared by the two sides under a lock
    // that must not be held across a wait.
    void makeBlocking();
    // The bytes of ours the peer's TCP has acknowledged (Linux; 0 elsewhere).
    [[nodiscard]] std::uint64_t bytesAcked() const noexcept;

    // Puts TLS over the connection; the handshake is the caller's, on tls().
    [[nodiscard]] bool startTls(ssl_ctx_st* ctx);
    [[nodiscard]] ssl_st* tls() const noexcept { return ssl_; }

    // One try; waits in the call only when `wait` and the socket blocks.
    [[nodiscard]] Io readOnce(char* p, std::size_t n, bool wait = false);
    [[nodiscard]] Io writeOnce(const char* p, std::size_t n, bool wait = false);

    // Whether OpenSSL holds received bytes not yet read (so no wait is due).
    [[nodiscard]] bool tlsHasPending();

    // At least one byte, waiting as needed.
    [[nodiscard]] Io read(char* p, std::size_t n, const Waiter& w);
    // All of it, waiting as needed.
    [[nodiscard]] Io writeAll(const char* p, std::size_t n, const Waiter& w);

private:
    [[nodiscard]] Io tlsFailure(int err);

    platform::posix::UniqueFd fd_;
    ssl_st* ssl_ = nullptr;
    bool blocking_ = false;
    std::mutex tlsMu_;
};

}  // namespace vornlet::net::posix
