// Which data message a WebSocket receive is in, frame by frame: a text or
// binary frame opens a message, continuation frames carry it on, the frame
// with FIN ends it, and control frames (ping, pong, close) may stand between
// its frames without touching it. Pure, so that the rules are tested and
// fuzzed without a connection; both systems' clients run their frames
// through it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "internal/net/websocket.h"
#include "internal/net/wsframe.h"

namespace vornlet::net {

class MessageTracker {
public:
    struct Step {
        enum class Kind {
            Control,  // a ping, pong or close frame: for the caller to answer
            Data,     // a frame of the message in progress
            Fault,    // the frame breaks the rules: the connection is not to be read on
        };
        Kind kind = Kind::Fault;
        MessageType type = MessageType::Binary;  // Data: the message's type, as its first frame said
        bool last = false;                       // Data: the frame ends the message
        std::string fault;                       // Fault: what is wrong, for the message
    };

    // `maxSize` bounds a message's payload, all frames together.
    explicit MessageTracker(std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max()) : maxSize_(maxSize) {}

    // Takes the next frame's header (a readFrameHead result, so its opcode
    // is a defined one). A message that would grow past `maxSize` is a fault
    // as soon as the header shows it, before any of its payload is read.
    // After the last frame of a message the next may open another; after a
    // fault nothing more is meant to be fed.
    [[nodiscard]] Step next(const FrameHead& head);

    // The type of the message in progress, if one is.
    [[nodiscard]] std::optional<MessageType> current() const noexcept { return type_; }
    // The payload bytes of the message in progress announced so far.
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

private:
    std::uint64_t maxSize_;
    std::optional<MessageType> type_;
    std::uint64_t size_ = 0;
};

}  // namespace vornlet::net
