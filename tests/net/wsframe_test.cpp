// The frame codec: headers as a server writes them (the bytes as they stand
// on the wire), read back or refused, and a client's frames as they must go
// out. Built and run on both systems.
#include "internal/net/wsframe.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vornlet::net {
namespace {

using namespace std::string_literals;

TEST(FrameHead, ReadsWhatAServerMaySendAndRefusesTheRest) {
    using Kind = HeadReading::Kind;
    struct Case {
        std::string name;
        std::string bytes;
        Kind kind;
        FrameHead head;     // Complete
        std::size_t need;   // NeedMore
        std::string fault;  // Malformed
    };
    const Case cases[] = {
        {"nothing", "", Kind::NeedMore, {}, 2, ""},
        {"one byte", "\x82", Kind::NeedMore, {}, 2, ""},
        {"short text", "\x81\x05hello", Kind::Complete, {true, 1, 5, 2}, 0, ""},
        {"16-bit length", "\x02\x7e\x01\x2c", Kind::Complete, {false, 2, 300, 4}, 0, ""},
        {"16-bit length cut", "\x02\x7e\x01", Kind::NeedMore, {}, 4, ""},
        {"64-bit length", "\x80\x7f\0\0\x01\0\0\0\0\0"s, Kind::Complete, {true, 0, 1ULL << 40, 10}, 0, ""},
        {"64-bit length cut", "\x80\x7f\0\0\x01\0\0\0\0"s, Kind::NeedMore, {}, 10, ""},
        {"largest length",
         "\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff",
         Kind::Complete,
         {true, 2, (1ULL << 63) - 1, 10},
         0,
         ""},
        {"length of 2^63", "\x82\x7f\x80\0\0\0\0\0\0\0"s, Kind::Malformed, {}, 0, "frame length out of range"},
        {"ping", "\x89\x7d", Kind::Complete, {true, 9, 125, 2}, 0, ""},
        {"long ping", "\x89\x7e\0\x7e"s, Kind::Malformed, {}, 0, "malformed control frame"},
        {"fragmented close", "\x08\x02", Kind::Malformed, {}, 0, "malformed control frame"},
        {"masked", "\x82\x85", Kind::Malformed, {}, 0, "masked frame from the server"},
        {"reserved bit", "\xc2\x01", Kind::Malformed, {}, 0, "frame with reserved bits set"},
        {"opcode 3", "\x83\x01", Kind::Malformed, {}, 0, "unknown opcode 3"},
        {"opcode 11", "\x8b\x01", Kind::Malformed, {}, 0, "unknown opcode 11"},
    };
    for (const Case& c : cases) {
        const HeadReading r = readFrameHead(c.bytes);
        ASSERT_EQ(r.kind, c.kind) << c.name;
        if (c.kind == Kind::Complete) {
            EXPECT_EQ(r.head.fin, c.head.fin) << c.name;
            EXPECT_EQ(r.head.opcode, c.head.opcode) << c.name;
            EXPECT_EQ(r.head.length, c.head.length) << c.name;
            EXPECT_EQ(r.head.size, c.head.size) << c.name;
        } else if (c.kind == Kind::NeedMore) {
            EXPECT_EQ(r.need, c.need) << c.name;
        } else {
            EXPECT_EQ(r.fault, c.fault) << c.name;
        }
    }
}

TEST(ClientFrame, HeaderCarriesFinOpcodeMaskBitLengthAndKey) {
    const MaskKey key{0xa1, 0xb2, 0xc3, 0xd4};
    const std::string k = "\xa1\xb2\xc3\xd4";
    struct Case {
        const char* name;
        unsigned opcode;
        bool fin;
        std::uint64_t length;
        std::string header;
    };
    const Case cases[] = {
        {"empty final binary", kOpBinary, true, 0, "\x82\x80" + k},
        {"7-bit length, not final", kOpText, false, 125, "\x01\xfd" + k},
        {"16-bit length from 126", kOpContinuation, true, 126, std::string("\x80\xfe\x00\x7e", 4) + k},
        {"16-bit length up to 65535", kOpBinary, false, 65535, "\x02\xfe\xff\xff" + k},
        {"64-bit length from 65536", kOpBinary, true, 65536, std::string("\x82\xff\0\0\0\0\0\x01\0\0", 10) + k},
        {"close", kOpClose, true, 2, "\x88\x82" + k},
    };
    for (const Case& c : cases) {
        char buf[kMaxClientFrameHeader + 1] = {};
        char* payload = buf + kMaxClientFrameHeader;
        const char* start = putClientFrameHead(payload, c.opcode, c.fin, c.length, key);
        ASSERT_GE(start, static_cast<const char*>(buf)) << c.name;
        EXPECT_EQ(std::string(start, static_cast<std::size_t>(payload - start)), c.header) << c.name;
    }
}

// Byte i of a payload is XORed with key[i % 4], wherever a piece of it
// starts and however long the piece is.
TEST(ClientFrame, MaskFollowsThePositionInThePayload) {
    const MaskKey key{0x01, 0x80, 0x7f, 0xff};
    std::string payload(41, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 37 + 11);
    }
    std::string expected = payload;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<char>(expected[i] ^ key[i % 4]);
    }
    for (std::size_t cut : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 17u, 40u, 41u}) {
        std::string masked(payload.size(), '\0');
        maskCopy(masked.data(), payload.data(), cut, key, 0);
        maskCopy(masked.data() + cut, payload.data() + cut, payload.size() - cut, key, cut);
        EXPECT_EQ(masked, expected) << "pieces split at " << cut;
    }
    // In place, and back: masking twice gives the payload again.
    std::string twice = payload;
    maskCopy(twice.data(), twice.data(), twice.size(), key, 5);
    EXPECT_NE(twice, payload);
    maskCopy(twice.data(), twice.data(), twice.size(), key, 5);
    EXPECT_EQ(twice, payload);
}

}  // namespace
}  // namespace vornlet::net
