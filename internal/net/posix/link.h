// One upgraded WebSocket connection on POSIX: the socket, the descriptor
// that ends its waits, and the buffers frames are read from and built in.
// Made by the dial (posix/dial.cpp), used by the frame calls
// (posix/websocket.cpp). Internal to the network library.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "internal/net/posix/socket.h"
#include "internal/net/wsframe.h"
#include "internal/net/wsnative.h"

namespace vornlet::net::wsnative {

struct Link {
    // A receive reads whatever the socket holds, up to this, in one go, and
    // hands it on as one piece: large contents cost few calls.
    static constexpr std::size_t kReadBuffer = std::size_t{1} << 20;
    // The largest frame built in memory; a longer whole message goes out as
    // one frame written in parts of this size, a streamed one as several
    // frames.
    static constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

    posix::Socket sock;
    platform::posix::UniqueFd wakeFd;  // readable once the link is shut
    std::atomic<bool> isShut{false};
    // When a read, and a write, of the link's last moved bytes (steady
    // clock ticks; 0 for not since the handshake).
    std::atomic<posix::Clock::rep> received{0};
    std::atomic<posix::Clock::rep> sent{0};

    // The send side's: room for a header and kWriteBuffer bytes (made at the
    // first send), the key of the frame being gathered, and a whole text
    // frame that goes out with the next frame.
    std::unique_ptr<char[]> frame;
    MaskKey key{};
    std::string leading;
    // Whole frames held to go out together in one write (wsnative::
    // flushHeld), and whether any are; under wireMu.
    std::string held;
    std::atomic<bool> holding{false};

    // Held while one frame's bytes are written, so that a pong or close
    // reply from the receiving thread never lands inside another frame.
    std::mutex wireMu;

    // The receiver's: the bytes read and the position in them.
    std::unique_ptr<char[]> rbuf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    std::size_t rbegin = 0;  // first byte not yet consumed
    std::size_t rend = 0;    // end of the bytes read

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();
};

}  // namespace vornlet::net::wsnative
