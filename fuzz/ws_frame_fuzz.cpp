// Frame headers from a server, read one after another as the client's
// receive loop does: header, payload, next header.
#include <algorithm>
#include <string>

#include "fuzz/check.h"
#include "internal/net/wsframe.h"

using namespace vornlet;

namespace {

// The header a server writes for `h`, in the shortest form (an independent
// writer, as the test peer's).
std::string encode(const net::FrameHead& h) {
    std::string f;
    f.push_back(static_cast<char>((h.fin ? 0x80 : 0) | h.opcode));
    if (h.length < 126) {
        f.push_back(static_cast<char>(h.length));
    } else if (h.length <= 0xffff) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(h.length >> 8));
        f.push_back(static_cast<char>(h.length));
    } else {
        f.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) {
            f.push_back(static_cast<char>(h.length >> (8 * i)));
        }
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    while (!rest.empty()) {
        const net::HeadReading r = net::readFrameHead(rest);
        if (r.kind == net::HeadReading::Kind::NeedMore) {
            fuzz::check(r.need > rest.size() && (r.need == 2 || r.need == 4 || r.need == 10),
                        "more is asked for only beyond what is there, and only a header's size");
            return 0;
        }
        if (r.kind == net::HeadReading::Kind::Malformed) {
            fuzz::check(!r.fault.empty(), "a refused header says why");
            return 0;
        }
        const net::FrameHead& h = r.head;
        fuzz::check(h.size <= rest.size() && (h.size == 2 || h.size == 4 || h.size == 10),
                    "a header is 2, 4 or 10 bytes, all of them there");
        fuzz::check((h.length >> 63) == 0, "a length fits 63 bits");
        fuzz::check(h.opcode <= net::kOpBinary || h.opcode == net::kOpClose || h.opcode == net::kOpPing ||
                        h.opcode == net::kOpPong,
                    "only defined opcodes pass");
        fuzz::check(h.opcode < net::kOpClose || (h.fin && h.length <= net::kMaxControlPayload),
                    "control frames are whole and short");
        // Read back from the shortest writing, the header is the same; an
        // input in that writing is exactly it.
        const std::string shortest = encode(h);
        const net::HeadReading again = net::readFrameHead(shortest);
        fuzz::check(again.kind == net::HeadReading::Kind::Complete && again.head.fin == h.fin &&
                        again.head.opcode == h.opcode && again.head.length == h.length,
                    "a header reads back the same");
        if (shortest.size() == h.size) {
            fuzz::check(rest.substr(0, h.size) == shortest, "a header in the shortest form is read exactly");
        }
        rest.remove_prefix(h.size);
        rest.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(h.length, rest.size())));
    }
    return 0;
}
