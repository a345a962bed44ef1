// The WebSocket frame codec (RFC 6455, section 5.2) as a client needs it:
// the header of a frame a server sends, read from bytes, and a client's
// frame, header and masked payload, written into memory. Pure, so that it is
// tested and fuzzed without a connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornlet::net {

inline constexpr unsigned kOpContinuation = 0;
inline constexpr unsigned kOpText = 1;
inline constexpr unsigned kOpBinary = 2;
inline constexpr unsigned kOpClose = 8;
inline constexpr unsigned kOpPing = 9;
inline constexpr unsigned kOpPong = 10;
inline constexpr std::size_t kMaxControlPayload = 125;
// FIN and opcode, mask bit and 7-bit length, 16- or 64-bit length.
inline constexpr std::size_t kMaxServerFrameHeader = 10;
// The same and the mask key, which every client frame carries.
inline constexpr std::size_t kMaxClientFrameHeader = 14;

using MaskKey = std::array<unsigned char, 4>;

struct FrameHead {
    bool fin = false;
    unsigned opcode = 0;
    std::uint64_t length = 0;  // of the payload, below 2^63
    std::size_t size = 0;      // of the header: 2, 4 or 10 bytes
};

struct HeadReading {
    enum class Kind { Complete, NeedMore, Malformed };
    Kind kind = Kind::NeedMore;
    FrameHead head;        // Complete
    std::size_t need = 0;  // NeedMore: the bytes the header takes, as far as known (2, 4 or 10)
    std::string fault;     // Malformed: what is wrong, for the message
};

// Reads the header at the start of `bytes`. A server's frame is refused when
// it is masked, sets a reserved bit (no extension is ever agreed), has an
// opcode RFC 6455 does not define, a length of 2^63 or more, or is a control
// frame that is fragmented or carries more than 125 bytes.
[[nodiscard]] HeadReading readFrameHead(std::string_view bytes);

// Writes the header of a client frame so that it ends right before
// `payload`, and returns where it starts: a frame is built in place, its
// payload first, with kMaxClientFrameHeader bytes kept free before it.
char* putClientFrameHead(char* payload, unsigned opcode, bool fin, std::uint64_t length, const MaskKey& key);

// XORs `n` bytes of `src` with the mask `key` into `dst` (which may be
// `src`); `offset` is the position of `src[0]` in the frame's payload.
void maskCopy(char* dst, const char* src, std::size_t n, const MaskKey& key, std::uint64_t offset);

}  // namespace vornlet::net
