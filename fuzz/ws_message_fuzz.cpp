// Frames from a WebSocket server, read one after another as the client's
// receive loop does, through the message tracker. The first byte sets the
// size limit (255: none); the rest are frames, header and payload.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/net/wsframe.h"
#include "internal/net/wsmessage.h"

using namespace vornlet;

namespace {

// The message in progress by the rules, kept here (as a flag and a type:
// GCC's -O2 takes a compared optional for uninitialised).
struct Model {
    bool open = false;
    net::MessageType type = net::MessageType::Binary;
    std::uint64_t announced = 0;

    [[nodiscard]] bool agrees(const net::MessageTracker& t) const {
        const auto current = t.current();
        return current.has_value() == open && (!open || *current == type) && t.size() == announced;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t maxSize = data[0] == 255 ? net::WebSocket::kNoLimit : std::uint64_t{data[0]} * 7;
    std::string_view rest = fuzz::asText(data + 1, size - 1);
    net::MessageTracker tracker(maxSize);
    Model m;
    while (!rest.empty()) {
        const net::HeadReading r = net::readFrameHead(rest);
        if (r.kind != net::HeadReading::Kind::Complete) {
            return 0;
        }
        const net::FrameHead& h = r.head;
        rest.remove_prefix(h.size);
        rest.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(h.length, rest.size())));

        const net::MessageTracker::Step step = tracker.next(h);
        using Kind = net::MessageTracker::Step::Kind;
        if (h.opcode >= net::kOpClose) {
            fuzz::check(step.kind == Kind::Control, "a ping, pong or close frame is a control step");
            fuzz::check(m.agrees(tracker), "a control frame leaves the message in progress alone");
            continue;
        }
        const bool misplaced = (h.opcode == net::kOpContinuation) != m.open;
        const bool tooLong = h.length > maxSize - m.announced;
        if (misplaced || tooLong) {
            fuzz::check(step.kind == Kind::Fault && !step.fault.empty(),
                        "a continuation outside a message, a new message inside one, or one past the limit is a "
                        "fault that says why");
            return 0;
        }
        fuzz::check(step.kind == Kind::Data, "any other data frame is a step of its message");
        if (!m.open) {
            m.type = h.opcode == net::kOpText ? net::MessageType::Text : net::MessageType::Binary;
        }
        fuzz::check(step.type == m.type, "every frame of a message has the type its first frame gave");
        fuzz::check(step.last == h.fin, "a message ends exactly at the frame with FIN");
        m.open = !h.fin;
        m.announced = h.fin ? 0 : m.announced + h.length;
        fuzz::check(m.announced <= maxSize, "what a message announces stays within the limit");
        fuzz::check(m.agrees(tracker), "the tracker knows the message in progress and its size so far");
    }
    return 0;
}
