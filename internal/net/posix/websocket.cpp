// WebSocket frames on POSIX: read from and written to the socket on the
// caller's thread, masked and unmasked here.
//
// Why not Beast's WebSocket stream: it must be driven from one thread (or
// strand) at a time, so a receiver and a sender on two threads needed an I/O
// thread and a hand-off per operation, and it reads through a 1.5 KiB buffer,
// so large contents arrived in pieces of a few KiB. Here every call runs
// where it is made; a receive takes whatever the socket holds, up to
// kReadBuffer, in one go; and shut() ends every wait through an event
// descriptor.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/net/posix/link.h"

namespace vornlet::net::wsnative {

using posix::Io;
using posix::randomBytes;
using posix::Waiter;

namespace {

// Frames up to this size together go out in one write: copying them into
// one buffer costs less than a second system call, and over loopback each
// write also pays for the peer's side of the segment it makes.
constexpr std::size_t kCoalesce = 64 * 1024;

Fault fault(const Io& r) {
    switch (r.kind) {
        case Io::Kind::Woken:
            return Fault{Fault::Kind::Shut, {}, 0};
        case Io::Kind::TimedOut:
            return Fault{Fault::Kind::TimedOut, {}, 0};
        case Io::Kind::PeerEnded:
            return Fault{Fault::Kind::PeerEnded, {}, 0};
        default:
            return Fault{Fault::Kind::Failed, r.what, r.code};
    }
}

Fault shutFault() { return Fault{Fault::Kind::Shut, {}, 0}; }

// The send side's frame: room for the header, then the payload.
char* frameBuffer(Link& link) {
    if (!link.frame) {
        link.frame = std::make_unique_for_overwrite<char[]>(kMaxClientFrameHeader + Link::kWriteBuffer);
    }
    return link.frame.get();
}

// Writes bytes that form whole frames; `wireMu` must be held. `counts`:
// whether the bytes taken by the peer are progress to the watch.
Done writeWire(Link& link, const char* p, std::size_t n, Deadline deadline = {}, bool counts = true) {
    if (link.isShut.load()) {
        return std::unexpected(shutFault());
    }
    Io r = link.sock.writeAll(p, n, Waiter{link.wakeFd.get(), deadline, counts ? &link.sent : nullptr});
    if (r.kind != Io::Kind::Done) {
        return std::unexpected(fault(r));
    }
    return {};
}

// Writes what is held; `wireMu` must be held.
Done writeHeld(Link& link) {
    Done st = writeWire(link, link.held.data(), link.held.size());
    link.held.clear();
    link.holding.store(false, std::memory_order_release);
    return st;
}

// Sends whole frames, `a` then `b`, after what is held; `wireMu` must be
// held. With `mayWait` they are held too while everything fits in one
// write; small ones go out in one write either way.
Done emit(Link& link, std::string_view a, std::string_view b, bool mayWait) {
    const std::size_t n = a.size() + b.size();
    std::string& held = link.held;
    if (held.empty() && !mayWait && (a.empty() || b.empty() || n > kCoalesce)) {
        if (!a.empty()) {
            if (auto st = writeWire(link, a.data(), a.size()); !st) {
                return st;
            }
        }
        return b.empty() ? Done{} : writeWire(link, b.data(), b.size());
    }
    if (held.size() + n > kCoalesce && !held.empty()) {
        if (auto st = writeHeld(link); !st) {
            return st;
        }
        return emit(link, a, b, mayWait);
    }
    if (held.size() + n > kCoalesce) {
        // Too large to hold: out at once.
        return emit(link, a, b, false);
    }
    if (held.capacity() < kCoalesce) {
        held.reserve(kCoalesce);
    }
    held.append(a).append(b);
    if (mayWait) {
        link.holding.store(true, std::memory_order_release);
        return {};
    }
    return writeHeld(link);
}

// Reads more: at least one byte (waiting as needed), then whatever else is
// there at once, up to the buffer's end.
Done fill(Link& link) {
    if (link.rbegin == link.rend) {
        link.rbegin = link.rend = 0;
    } else if (link.rend == Link::kReadBuffer) {
        // Only a header or a control frame's few bytes are ever kept while
        // more is read, so this moves little.
        std::memmove(link.rbuf.get(), link.rbuf.get() + link.rbegin, link.rend - link.rbegin);
        link.rend -= link.rbegin;
        link.rbegin = 0;
    }
    if (link.isShut.load()) {
        return std::unexpected(shutFault());
    }
    Io r = link.sock.read(link.rbuf.get() + link.rend, Link::kReadBuffer - link.rend,
                          Waiter{link.wakeFd.get(), {}, &link.received});
    if (r.kind != Io::Kind::Done) {
        return std::unexpected(fault(r));
    }
    link.rend += r.bytes;
    // A short plain read took all the kernel had; TLS hands over one record
    // per call, so ask again while OpenSSL holds more.
    bool more = link.sock.tls() != nullptr && link.sock.tlsHasPending();
    while (more && link.rend < Link::kReadBuffer) {
        Io again = link.sock.readOnce(link.rbuf.get() + link.rend, Link::kReadBuffer - link.rend);
        if (again.kind != Io::Kind::Done) {
            break;  // the next read reports any failure
        }
        link.rend += again.bytes;
        more = link.sock.tlsHasPending();
    }
    return {};
}

}  // namespace

Link::~Link() = default;

void LinkDeleter::operator()(Link* link) const noexcept { delete link; }

void shut(Link& link) noexcept {
    if (link.isShut.exchange(true)) {
        return;
    }
    const std::uint64_t one = 1;
    (void)!::write(link.wakeFd.get(), &one, sizeof one);
    // The descriptor stays open until the link is destroyed, so that no
    // operation still under way can meet a reused number.
    ::shutdown(link.sock.fd(), SHUT_RDWR);
}

std::size_t gatherSize() noexcept { return Link::kWriteBuffer; }

void gather(Link& link, std::size_t at, std::string_view piece) {
    if (at == 0) {
        randomBytes(link.key.data(), link.key.size());
    }
    // Masked on the way in: the frame is then ready but for its header.
    maskCopy(frameBuffer(link) + kMaxClientFrameHeader + at, piece.data(), piece.size(), link.key, at);
}

Done sendGathered(Link& link, unsigned opcode, bool fin, std::size_t n, bool mayWait) {
    if (n == 0) {
        randomBytes(link.key.data(), link.key.size());
    }
    char* body = frameBuffer(link) + kMaxClientFrameHeader;
    char* start = putClientFrameHead(body, opcode, fin, n, link.key);
    const auto size = static_cast<std::size_t>(body + n - start);
    std::lock_guard lk(link.wireMu);
    // A leading text frame goes first, in one write with the frame when
    // that is small; else in two.
    Done st = emit(link, link.leading, std::string_view(start, size), mayWait && fin);
    link.leading.clear();
    return st;
}

Done sendBefore(Link& link, std::string_view text) {
    MaskKey key{};
    randomBytes(key.data(), key.size());
    std::string& f = link.leading;
    f.resize(kMaxClientFrameHeader + text.size());
    maskCopy(f.data() + kMaxClientFrameHeader, text.data(), text.size(), key, 0);
    char* start = putClientFrameHead(f.data() + kMaxClientFrameHeader, kOpText, true, text.size(), key);
    f.erase(0, static_cast<std::size_t>(start - f.data()));
    return {};
}

Done sendMessage(Link& link, MessageType type, std::string_view data, bool mayWait) {
    const unsigned opcode = type == MessageType::Text ? kOpText : kOpBinary;
    MaskKey key{};
    randomBytes(key.data(), key.size());
    const std::size_t first = std::min(data.size(), Link::kWriteBuffer);
    char* body = frameBuffer(link) + kMaxClientFrameHeader;
    maskCopy(body, data.data(), first, key, 0);
    char* start = putClientFrameHead(body, opcode, true, data.size(), key);
    std::lock_guard lk(link.wireMu);
    if (auto st = emit(link, {}, std::string_view(start, static_cast<std::size_t>(body + first - start)),
                       mayWait && first == data.size());
        !st) {
        return st;
    }
    // The rest of a long message follows in the same frame, part by part.
    for (std::size_t off = first; off < data.size();) {
        const std::size_t n = std::min(data.size() - off, Link::kWriteBuffer);
        maskCopy(body, data.data() + off, n, key, off);
        if (auto st = writeWire(link, body, n); !st) {
            return st;
        }
        off += n;
    }
    return {};
}

Done flushHeld(Link& link, bool wait) {
    std::unique_lock lk(link.wireMu, std::defer_lock);
    if (wait) {
        lk.lock();
    } else if (!lk.try_lock()) {
        return {};
    }
    if (link.held.empty()) {
        return {};
    }
    return writeHeld(link);
}

bool holds(const Link& link) noexcept { return link.holding.load(std::memory_order_acquire); }

Done sendControl(Link& link, unsigned opcode, std::string_view payload, Deadline deadline) {
    std::array<char, kMaxClientFrameHeader + kMaxControlPayload> buf{};
    MaskKey key{};
    randomBytes(key.data(), key.size());
    char* body = buf.data() + kMaxClientFrameHeader;
    maskCopy(body, payload.data(), payload.size(), key, 0);
    char* start = putClientFrameHead(body, opcode, true, payload.size(), key);
    std::lock_guard lk(link.wireMu);
    return writeWire(link, start, static_cast<std::size_t>(body + payload.size() - start), deadline);
}

namespace {

std::chrono::steady_clock::time_point stamped(const std::atomic<posix::Clock::rep>& at) {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(at.load(std::memory_order_relaxed)));
}

}  // namespace

std::chrono::steady_clock::time_point lastReceived(const Link& link) noexcept { return stamped(link.received); }

std::chrono::steady_clock::time_point lastSent(const Link& link) noexcept { return stamped(link.sent); }

std::uint64_t bytesTaken(const Link& link) noexcept { return link.sock.bytesAcked(); }

bool canPing() noexcept { return true; }

Got<bool> tryPing(Link& link, Deadline deadline) {
    std::array<char, kMaxClientFrameHeader> buf{};
    MaskKey key{};
    randomBytes(key.data(), key.size());
    char* body = buf.data() + kMaxClientFrameHeader;
    char* start = putClientFrameHead(body, kOpPing, true, 0, key);
    std::unique_lock lk(link.wireMu, std::try_to_lock);
    if (!lk.owns_lock()) {
        return false;
    }
    if (auto st = writeWire(link, start, static_cast<std::size_t>(body - start), deadline, false); !st) {
        return std::unexpected(st.error());
    }
    return true;
}

Got<FrameHead> readHead(Link& link) {
    for (;;) {
        HeadReading r = readFrameHead(std::string_view(link.rbuf.get() + link.rbegin, link.rend - link.rbegin));
        if (r.kind == HeadReading::Kind::Complete) {
            link.rbegin += r.head.size;
            return r.head;
        }
        if (r.kind == HeadReading::Kind::Malformed) {
            return std::unexpected(Fault{Fault::Kind::Malformed, std::move(r.fault), 0});
        }
        while (link.rend - link.rbegin < r.need) {
            if (auto st = fill(link); !st) {
                return std::unexpected(st.error());
            }
        }
    }
}

Got<std::string_view> readPayload(Link& link, std::uint64_t left) {
    if (link.rbegin == link.rend) {
        if (auto st = fill(link); !st) {
            return std::unexpected(st.error());
        }
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, link.rend - link.rbegin));
    const std::string_view piece(link.rbuf.get() + link.rbegin, n);
    link.rbegin += n;
    return piece;
}

}  // namespace vornlet::net::wsnative
