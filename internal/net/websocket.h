// A WebSocket client connection (RFC 6455), used by the remote terminal and
// the sync transport.
//
// Dial settings: only ws and wss; an address with user information is
// refused (net/wsdial.h has every check, the same on every system); the
// proxy from the environment (net/proxy.h, ws as http, wss as https, HTTP
// CONNECT with basic authentication when the proxy address has a user); one
// time-out over TCP connect, TLS handshake and upgrade; the
// stop token aborts the dial; TLS verifies the peer and the host name and
// sends SNI; no compression, no subprotocol, no cookies; no limit on the
// size of a received message unless the caller sets one. After the
// handshake no operation has a deadline of its own; instead a silent peer
// ends the connection (DialOptions::silenceLimit).
//
// Every operation does its work on the calling thread: no hand-off to
// another thread per message or piece.
//
// Thread safety: one thread may receive while others send. Sends from
// several threads are serialised and never interleave (a streaming writer
// holds the send side until it ends). close() may be called from any thread,
// any number of times, also from inside a receive's sink; it makes blocked
// and later operations fail at once. A ping is answered with a pong, a close
// frame with a close frame carrying the same code (pings are seen only while
// a receive is waiting). Text messages are passed on as received, without a
// UTF-8 check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vornlet::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class MessageType { Text, Binary };

// When a message goes out. Now: before the send returns (into the system's
// buffer). MayWait: it may be held on this side, to go out in one write with
// the messages sent after it, until flush(), a send with Now, or until the
// held messages fill one write; order is kept either way. For a caller that
// sends several requests before it waits for any answer: it must flush()
// before it waits, or the peer may never see what it waits on.
enum class Sending { Now, MayWait };

struct Message {
    MessageType type = MessageType::Binary;
    std::string data;
};

struct DialOptions {
    std::chrono::milliseconds handshakeTimeout{45000};

    // Once open, a connection is watched while a receive or a send waits on
    // it. A send that moves no byte (and whose earlier bytes the peer does
    // not take) for `silenceLimit` ends the connection. A receive that gets
    // no byte for `pingAfter` sends a ping; when still none has come at
    // `silenceLimit` (and the ping had the rest of it to be answered), the
    // connection ends too. The waiting call and every later one then fail
    // with ErrorKind::Timeout. A peer that answers pings keeps the
    // connection however long it takes to send a message; a transfer that
    // moves at all is never cut, since every system call that moves bytes
    // counts. Where the system cannot send a ping (Windows), a receive alone
    // is never judged, only a send that waits. Zero `silenceLimit` turns the
    // watch off; otherwise `pingAfter` must be above zero and below it.
    //
    // 15 s of quiet before a ping: a terminal idle for minutes costs one
    // small frame per 15 s, which also keeps the idle connection's entry in
    // routers that forget quiet ones after 30 s or more. 15 s more for the
    // answer: many round trips even on a congested mobile or satellite link,
    // where a pong may queue behind seconds of data; and a laptop suspended
    // or a peer gone behind a router is noticed within half a minute.
    std::chrono::milliseconds pingAfter{15000};
    std::chrono::milliseconds silenceLimit{30000};
};

class WebSocket;

// Writes one binary message piece by piece without holding it whole. Pieces
// may be gathered into larger frames before they go out, so a piece is on
// the wire only once later pieces have filled a frame or end() has run. Must
// be ended with end(); destroying it without end() finishes the message
// (best effort) so the stream stays well-formed.
class MessageWriter {
public:
    MessageWriter(MessageWriter&&) noexcept;
    MessageWriter& operator=(MessageWriter&&) noexcept;
    ~MessageWriter();

    [[nodiscard]] base::Status write(std::string_view piece);
    [[nodiscard]] base::Status end();

private:
    friend class WebSocket;
    struct State;
    explicit MessageWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class WebSocket {
public:
    struct Impl;

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Opens a connection. Extra headers go into the upgrade request as given.
    [[nodiscard]] static base::Result<std::shared_ptr<WebSocket>> dial(std::stop_token stop, std::string_view url,
                                                                       const Headers& headers,
                                                                       const DialOptions& options = {});

    // Sends one whole message.
    [[nodiscard]] base::Status send(MessageType type, std::string_view data, Sending when = Sending::Now);

    // Starts one binary message to be written piece by piece. A non-empty
    // `leadingText` is sent first as a whole text message of its own; it may
    // wait to go out together with the binary message's first frame (a
    // request and its small content then cost one write). `when` applies
    // to the message's last frame (with the leading text, when the message
    // has no other).
    [[nodiscard]] base::Result<MessageWriter> beginBinary(std::string_view leadingText = {},
                                                          Sending when = Sending::Now);

    // Sends the messages held (Sending::MayWait). Any thread; does not wait
    // for another thread's streaming writer.
    [[nodiscard]] base::Status flush();
    // As flush(), but sends nothing while another thread is writing to the
    // connection at this moment (that writer sends what is held before its
    // own frame, unless it holds that too): it never waits for another
    // writer, only for the peer to take what it writes itself (at most one
    // write's worth). For a receiving thread about to wait for answers.
    [[nodiscard]] base::Status tryFlush();

    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

    // Receives the next whole data message. A message longer than `maxSize`
    // bytes fails with ErrorKind::Protocol as soon as its length shows, before
    // that much is held, and closes the connection: the rest of such a
    // message is not worth reading.
    [[nodiscard]] base::Result<Message> receive(std::uint64_t maxSize = kNoLimit);

    // Receives the next data message piece by piece: `sink` is called with the
    // message's type and each piece as it arrives, what the connection holds
    // at that moment up to 1 MiB (at least once, possibly
    // with an empty piece for an empty message). If the sink returns an
    // error, the rest of the message is read and dropped and that error is
    // returned; the connection stays usable (a sink that closes the
    // connection instead ends the receive at once, with its own error).
    using Sink = std::function<base::Status(MessageType, std::string_view)>;
    [[nodiscard]] base::Result<MessageType> receiveInto(const Sink& sink);

    // Closes the network connection without a close frame. Idempotent.
    void close();

private:
    friend class MessageWriter;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vornlet::net
