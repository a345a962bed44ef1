#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vornlet::base {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, FullDurationWithoutStop) {
    std::stop_source src;
    const auto start = Clock::now();
    EXPECT_TRUE(sleepFor(src.get_token(), 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SleepFor, StopEndsTheWaitEarly) {
    std::stop_source src;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        src.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(sleepFor(src.get_token(), 60s));
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST(SleepFor, AlreadyStoppedReturnsAtOnce) {
    std::stop_source src;
    src.request_stop();
    EXPECT_FALSE(sleepFor(src.get_token(), 60s));
}

TEST(TickGrid, KeepsAtMostOnePendingTick) {
    struct Row {
        std::string what;
        Duration askedAt;  // since the start
        Duration takenAt;
    };
    // One grid, asked in turn: a period of 400 ms.
    const std::vector<Row> rows = {
        {.what = "before the first tick: wait for it", .askedAt = 100ms, .takenAt = 400ms},
        {.what = "on time: the next tick of the grid", .askedAt = 400ms, .takenAt = 800ms},
        {.what = "two ticks missed: one taken at once", .askedAt = 1700ms, .takenAt = 1700ms},
        {.what = "then the grid again, not a period later", .askedAt = 1710ms, .takenAt = 2000ms},
        {.what = "exactly at a due tick: taken at once", .askedAt = 2400ms, .takenAt = 2400ms},
        {.what = "and the next one follows the grid", .askedAt = 2400ms, .takenAt = 2800ms},
    };
    const Clock::time_point start{};
    TickGrid grid(start, 400ms);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(grid.take(start + r.askedAt) - start, r.takenAt);
    }
}

TEST(Ticker, StopEndsTheWait) {
    std::stop_source src;
    Ticker t(60s);
    std::jthread stopper([&] { src.request_stop(); });
    EXPECT_FALSE(t.wait(src.get_token()));
}

}  // namespace
}  // namespace vornlet::base
