// Frames from a WebSocket server, read one after another as the client's
// receive loop does, through the message tracker. The first byte sets the
// size limit (255: none); the rest are frames, header and payload.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "internal/net/wsframe.h"
#include "internal/net/wsmessage.h"

using namespace vornlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t maxSize = data[0] == 255 ? net::WebSocket::kNoLimit : std::uint64_t{data[0]} * 7;
    std::string_view rest = fuzz::asText(data + 1, size - 1);
    net::MessageTracker tracker(maxSize);
    // What the tracker must know, kept here by the rules themselves.
    std::optional<net::MessageType> open;
    std::uint64_t announced = 0;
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
            fuzz::check(tracker.current() == open && tracker.size() == announced,
                        "a control frame leaves the message in progress alone");
            continue;
        }
        const bool misplaced = (h.opcode == net::kOpContinuation) != open.has_value();
        const bool tooLong = h.length > maxSize - announced;
        if (misplaced || tooLong) {
            fuzz::check(step.kind == Kind::Fault && !step.fault.empty(),
                        "a continuation outside a message, a new message inside one, or one past the limit is a "
                        "fault that says why");
            return 0;
        }
        fuzz::check(step.kind == Kind::Data, "any other data frame is a step of its message");
        const net::MessageType type =
            open.value_or(h.opcode == net::kOpText ? net::MessageType::Text : net::MessageType::Binary);
        fuzz::check(step.type == type, "every frame of a message has the type its first frame gave");
        fuzz::check(step.last == h.fin, "a message ends exactly at the frame with FIN");
        if (h.fin) {
            open.reset();
            announced = 0;
        } else {
            open = type;
            announced += h.length;
        }
        fuzz::check(announced <= maxSize, "what a message announces stays within the limit");
        fuzz::check(tracker.current() == open && tracker.size() == announced,
                    "the tracker knows the message in progress and its size so far");
    }
    return 0;
}
