#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Ticker, KeepsAtMostOnePendingTick) {
    std::stop_source src;
    Ticker t(400ms);
    std::this_thread::sleep_for(900ms);  // two ticks missed; the next is due at 1200 ms
    const auto start = Clock::now();
    EXPECT_TRUE(t.wait(src.get_token()));  // the pending one, without waiting for 1200 ms
    EXPECT_LT(Clock::now() - start, 250ms);
    EXPECT_TRUE(t.wait(src.get_token()));  // then the grid again
    src.request_stop();
    EXPECT_FALSE(t.wait(src.get_token()));
}

}  // namespace
}  // namespace vornlet::base
