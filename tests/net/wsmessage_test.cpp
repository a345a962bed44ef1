// The message tracker: frame sequences as a server may send them (or must
// not), and the step the tracker gives for each frame. Built and run on both
// systems.
#include "internal/net/wsmessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornlet::net {
namespace {

using Kind = MessageTracker::Step::Kind;

FrameHead frame(bool fin, unsigned opcode, std::uint64_t length = 0) { return FrameHead{fin, opcode, length, 2}; }

struct Want {
    Kind kind;
    MessageType type = MessageType::Binary;  // Data
    bool last = false;                       // Data
    std::string fault = {};                  // Fault
};

Want data(MessageType type, bool last) { return Want{Kind::Data, type, last}; }
Want control() { return Want{Kind::Control}; }
Want fault(std::string what) { return Want{Kind::Fault, MessageType::Binary, false, std::move(what)}; }

TEST(MessageTracker, StepsThroughFrameSequences) {
    constexpr auto Text = MessageType::Text;
    constexpr auto Binary = MessageType::Binary;
    constexpr std::uint64_t kNoLimit = WebSocket::kNoLimit;
    constexpr std::uint64_t kLargest = (1ULL << 63) - 1;  // what a frame header can carry
    struct Case {
        const char* description;
        std::uint64_t maxSize;
        std::vector<FrameHead> frames;
        std::vector<Want> steps;  // one per frame; the sequence stops at a fault
    };
    const Case cases[] = {
        {"one whole text message", kNoLimit, {frame(true, kOpText, 5)}, {data(Text, true)}},
        {"an empty binary message", kNoLimit, {frame(true, kOpBinary)}, {data(Binary, true)}},
        {"a binary message in three frames",
         kNoLimit,
         {frame(false, kOpBinary, 3), frame(false, kOpContinuation, 3), frame(true, kOpContinuation, 3)},
         {data(Binary, false), data(Binary, false), data(Binary, true)}},
        {"control frames between a text message's frames leave its type alone",
         kNoLimit,
         {frame(false, kOpText, 1), frame(true, kOpPing, 4), frame(true, kOpPong), frame(true, kOpContinuation, 1),
          frame(true, kOpClose, 2)},
         {data(Text, false), control(), control(), data(Text, true), control()}},
        {"after a message ends the next one has its own type",
         kNoLimit,
         {frame(false, kOpText, 1), frame(true, kOpContinuation, 1), frame(true, kOpBinary, 1)},
         {data(Text, false), data(Text, true), data(Binary, true)}},
        {"a continuation with no message open",
         kNoLimit,
         {frame(true, kOpContinuation, 1)},
         {fault("continuation frame outside a message")}},
        {"a continuation after the message ended",
         kNoLimit,
         {frame(true, kOpText, 1), frame(false, kOpContinuation, 1)},
         {data(Text, true), fault("continuation frame outside a message")}},
        {"a new message before the fragmented one ends",
         kNoLimit,
         {frame(false, kOpBinary, 1), frame(true, kOpPing), frame(true, kOpText, 1)},
         {data(Binary, false), control(), fault("new message inside a fragmented one")}},
        {"the limit holds for all frames together",
         10,
         {frame(false, kOpBinary, 6), frame(true, kOpContinuation, 4), frame(false, kOpBinary, 6),
          frame(true, kOpContinuation, 5)},
         {data(Binary, false), data(Binary, true), data(Binary, false), fault("message longer than 10 bytes")}},
        {"a single frame over the limit fails at its header",
         10,
         {frame(true, kOpText, 11)},
         {fault("message longer than 10 bytes")}},
        {"control frames do not count toward the limit",
         0,
         {frame(true, kOpPing, 125), frame(true, kOpBinary, 0)},
         {control(), data(Binary, true)}},
        {"without a limit, lengths add up to 2^64 - 1 and no further",
         kNoLimit,
         {frame(false, kOpBinary, kLargest), frame(false, kOpContinuation, kLargest), frame(false, kOpContinuation, 1),
          frame(true, kOpContinuation, 1)},
         {data(Binary, false), data(Binary, false), data(Binary, false),
          fault("message longer than 18446744073709551615 bytes")}},
    };
    for (const Case& c : cases) {
        MessageTracker tracker(c.maxSize);
        ASSERT_EQ(c.frames.size(), c.steps.size()) << c.description;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const MessageTracker::Step got = tracker.next(c.frames[i]);
            const Want& want = c.steps[i];
            ASSERT_EQ(got.kind, want.kind) << c.description << ", frame " << i;
            if (want.kind == Kind::Data) {
                EXPECT_EQ(got.type, want.type) << c.description << ", frame " << i;
                EXPECT_EQ(got.last, want.last) << c.description << ", frame " << i;
            } else if (want.kind == Kind::Fault) {
                EXPECT_EQ(got.fault, want.fault) << c.description << ", frame " << i;
            }
        }
    }
}

TEST(MessageTracker, KnowsTheMessageInProgress) {
    MessageTracker tracker(100);
    EXPECT_FALSE(tracker.current());
    ASSERT_EQ(tracker.next(frame(false, kOpText, 40)).kind, Kind::Data);
    ASSERT_EQ(tracker.next(frame(true, kOpPing, 3)).kind, Kind::Control);
    EXPECT_EQ(tracker.current(), MessageType::Text);
    EXPECT_EQ(tracker.size(), 40u);
    ASSERT_EQ(tracker.next(frame(false, kOpContinuation, 60)).kind, Kind::Data);
    EXPECT_EQ(tracker.size(), 100u);
    ASSERT_EQ(tracker.next(frame(true, kOpContinuation, 0)).kind, Kind::Data);
    EXPECT_FALSE(tracker.current());
    EXPECT_EQ(tracker.size(), 0u);
}

}  // namespace
}  // namespace vornlet::net
