// The calls the portable WebSocket client (websocket.cpp) is written over:
// the opening handshake, frames out, frames in, and the shutting of one
// connection. Each system implements them once (posix/, windows/); the
// rules of the protocol above the frame (which message a frame belongs to,
// what a ping or a close frame is answered with, the limits, which thread
// may send when, and every message an error carries) live in the portable
// files only. Internal to the network library.
//
// On POSIX the frames are ours: read and written on a socket, under TLS for
// wss. On Windows WinHTTP frames and unframes, and its buffers are presented
// here as the frames they were.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/websocket.h"
#include "internal/net/wsdial.h"
#include "internal/net/wsframe.h"

namespace vornlet::net::wsnative {

// One open connection, as each system keeps it.
struct Link;
struct LinkDeleter {
    void operator()(Link* link) const noexcept;
};
using LinkPtr = std::unique_ptr<Link, LinkDeleter>;

// How a call on an open link failed; the portable code words the error.
struct Fault {
    enum class Kind {
        Shut,       // the link was shut (by shut()) before or during the call
        PeerEnded,  // the peer ended the connection
        TimedOut,   // the call's deadline passed
        Failed,     // the system or the TLS library failed: `what`, `code`
        Malformed,  // the peer sent what no server may send: `what`
    };
    Kind kind = Kind::Failed;
    std::string what;
    int code = 0;  // errno or the system's error code, 0 if none
};
using Done = std::expected<void, Fault>;
template <class T>
using Got = std::expected<T, Fault>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// ---- Opening ----

// Connects as `plan` says (through its proxy, under TLS for wss) and upgrades
// with `headers` added to the request. Every wait ends at `timeout` or at the
// stop token. Errors are whole (dialError and its kin, naming the step).
[[nodiscard]] base::Result<LinkPtr> open(std::stop_token stop, const DialPlan& plan, const Headers& headers,
                                         std::chrono::milliseconds timeout);

// ---- Shutting ----

// Ends the connection without a close frame: every wait on it ends at once
// and every later call fails with Fault::Kind::Shut. Any thread, any number
// of times.
void shut(Link& link) noexcept;

// ---- Sending: one thread at a time, the holder of the send side ----

// The payload of a streamed message is gathered into frames of at most this
// many bytes.
[[nodiscard]] std::size_t gatherSize() noexcept;
// Puts `piece` into the frame being gathered, at payload position `at`
// (`at` + the piece's size is at most gatherSize()).
void gather(Link& link, std::size_t at, std::string_view piece);
// Sends the first `n` bytes gathered as one frame of a binary message
// (`opcode` kOpBinary for its first frame, kOpContinuation after). With
// `mayWait` the frame may be held (see flushHeld).
[[nodiscard]] Done sendGathered(Link& link, unsigned opcode, bool fin, std::size_t n, bool mayWait = false);
// A whole text message that must reach the peer before the frame sent next;
// it may wait to go out together with that frame.
[[nodiscard]] Done sendBefore(Link& link, std::string_view text);
// One whole message. With `mayWait` it may be held (see flushHeld).
[[nodiscard]] Done sendMessage(Link& link, MessageType type, std::string_view data, bool mayWait = false);
// Whole frames sent with `mayWait` may be held in this side's buffer, to go
// out in one write with the frames after them, until a frame sent without
// it, until they fill the buffer, or until this call. Where the system
// frames the messages itself (Windows) nothing is held.
// With `wait` false, nothing is sent while another thread writes to the
// link at that moment.
[[nodiscard]] Done flushHeld(Link& link, bool wait = true);
// Whether frames are held now. Any thread; a sender sees its own.
[[nodiscard]] bool holds(const Link& link) noexcept;

// ---- Answers, from the receiving thread; never inside another frame ----

// A pong with the ping's payload, or the close frame that answers the
// peer's (with its 2-byte code, or empty).
[[nodiscard]] Done sendControl(Link& link, unsigned opcode, std::string_view payload, Deadline deadline = {});

// ---- Progress: for the watch over a waiting connection ----

// When bytes last came in, and when bytes of ours last went out (into the
// system's buffer), or the epoch if none has since the handshake. Each
// system call that moves bytes counts as it returns, so a transfer that
// moves at all is seen to move even inside one large frame. tryPing's
// bytes do not count: they show nothing of the peer. Any thread.
[[nodiscard]] std::chrono::steady_clock::time_point lastReceived(const Link& link) noexcept;
[[nodiscard]] std::chrono::steady_clock::time_point lastSent(const Link& link) noexcept;

// How many bytes the peer has acknowledged taking, as the system's TCP
// counts them, or 0 where it does not tell. A write blocked on a full
// buffer comes back only once much of it has drained (on a fast link,
// megabytes at a time), so while it waits this is what shows that the peer
// is still taking bytes. Any thread.
[[nodiscard]] std::uint64_t bytesTaken(const Link& link) noexcept;

// Whether this system lets us send a ping of our own (WinHTTP does not: it
// sends only the pongs that answer the peer's pings).
[[nodiscard]] bool canPing() noexcept;

// Sends a ping with an empty payload, from any thread, unless a frame is
// being written at this moment: then false at once, without waiting for the
// writer. A ping left half written at `deadline` leaves the link unusable.
[[nodiscard]] Got<bool> tryPing(Link& link, Deadline deadline);

// ---- Receiving: one thread at a time ----

// The header of the next frame. What the peer sends that no server may send
// (net/wsframe.h) is Fault::Kind::Malformed.
[[nodiscard]] Got<FrameHead> readHead(Link& link);
// The next bytes of the frame's payload: at least one and at most `left`,
// as many as the link holds at once. Valid until the next call.
[[nodiscard]] Got<std::string_view> readPayload(Link& link, std::uint64_t left);

}  // namespace vornlet::net::wsnative
