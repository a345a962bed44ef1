#include "internal/net/wsframe.h"

#include <cstring>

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

char* putClientFrameHead(char* payload, unsigned opcode, bool fin, std::uint64_t length, const MaskKey& key) {
    const std::size_t lenBytes = length < 126 ? 0 : length <= 0xffff ? 2 : 8;
    char* p = payload - (2 + lenBytes + key.size());
    p[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (lenBytes == 0) {
        p[1] = static_cast<char>(0x80 | length);
    } else {
        p[1] = static_cast<char>(0x80 | (lenBytes == 2 ? 126 : 127));
        for (std::size_t i = 0; i < lenBytes; ++i) {
            p[2 + i] = static_cast<char>(length >> (8 * (lenBytes - 1 - i)));
        }
    }
    std::memcpy(p + 2 + lenBytes, key.data(), key.size());
    return p;
}

void maskCopy(char* dst, const char* src, std::size_t n, const MaskKey& key, std::uint64_t offset) {
    // Eight bytes at a time: the key repeated twice, turned to where the
    // payload stands.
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

}  // namespace vornlet::net
