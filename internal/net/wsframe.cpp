#include "internal/net/wsframe.h"

namespace vornlet::net {

HeadReading readFrameHead(std::string_view bytes) {
    HeadReading r;
    auto malformed = [&r](std::string fault) {
        r.kind = HeadReading::Kind::Malformed;
        r.fault = std::move(fault);
        return r;
    };
    if (bytes.size() < 2) {
        r.need = 2;
        return r;
    }
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if ((b0 & 0x70) != 0) {
        return malformed("frame with reserved bits set");
    }
    const unsigned opcode = b0 & 0x0f;
    if (opcode > kOpBinary && opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
        return malformed("unknown opcode " + std::to_string(opcode));
    }
    if ((b1 & 0x80) != 0) {
        return malformed("masked frame from the server");
    }
    const unsigned len7 = b1 & 0x7f;
    const std::size_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (bytes.size() < 2 + lenBytes) {
        r.need = 2 + lenBytes;
        return r;
    }
    std::uint64_t length = len7;
    if (lenBytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < lenBytes; ++i) {
            length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
        }
        if ((length >> 63) != 0) {
            return malformed("frame length out of range");
        }
    }
    const bool fin = (b0 & 0x80) != 0;
    if (opcode >= kOpClose && (!fin || length > kMaxControlPayload)) {
        return malformed("malformed control frame");
    }
    r.kind = HeadReading::Kind::Complete;
    r.head = FrameHead{fin, opcode, length, 2 + lenBytes};
    return r;
}

}  // namespace vornlet::net
