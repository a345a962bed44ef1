#include "internal/platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vornlet::platform {
namespace {

// Waits for the token to be stopped, at most a generous while.
bool waitStopped(const std::stop_token& token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, token, std::chrono::seconds(10), [] { return false; }) || token.stop_requested();
}

bool sigintIsDefault() {
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == SIG_DFL;
}

TEST(InterruptWatch, FirstInterruptEndsTheContextLaterOnesAreAbsorbed) {
    ASSERT_TRUE(sigintIsDefault());
    auto watch = InterruptWatch::install();
    ASSERT_TRUE(watch) << watch.error().message();
    const std::stop_token token = (*watch)->token();
    EXPECT_FALSE(token.stop_requested());
    EXPECT_FALSE(sigintIsDefault());

    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(waitStopped(token));
    // Still alive after more interrupts.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGINT), 0);

    (*watch)->stop();
    EXPECT_TRUE(sigintIsDefault());
    (*watch)->stop();  // a second stop does nothing
}

TEST(InterruptWatch, StopEndsTheContextAndAllowsANewWatch) {
    auto first = InterruptWatch::install();
    ASSERT_TRUE(first) << first.error().message();
    auto second = InterruptWatch::install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "interrupt watch: already installed");

    const std::stop_token token = (*first)->token();
    first->reset();  // destruction stops
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(sigintIsDefault());

    auto again = InterruptWatch::install();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE((*again)->token().stop_requested()) << "an old interrupt must not leak into a new watch";
}

}  // namespace
}  // namespace vornlet::platform
