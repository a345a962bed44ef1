#include "internal/platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vornlet::platform {
namespace {

// Waits for the token to be stopped, at most a generous while.
bool waitStopped(const std::stop_token& token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, token, std::chrono::seconds(10), [] { return false; }) || token.stop_requested();
}

// Whether SIGINT is blocked in the calling thread.
bool sigintBlockedHere() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1;
}

// Sends SIGINT to the process, as a typed Ctrl-C does, and waits until some
// thread has taken it (the watch takes it on its own thread).
void interruptProcess() {
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        sigset_t pending;
        ::sigpending(&pending);
        if (sigismember(&pending, SIGINT) == 0) {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "SIGINT was never taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

    interruptProcess();
    EXPECT_TRUE(waitStopped(token));
    // Still alive after more interrupts.
    interruptProcess();
    interruptProcess();

    (*watch)->stop();
    EXPECT_TRUE(sigintIsDefault());
    EXPECT_FALSE(sigintBlockedHere());
    (*watch)->stop();  // a second stop does nothing
}

TEST(InterruptWatch, ThreadsStartedWhileInstalledLeaveTheInterruptToTheWatch) {
    ASSERT_FALSE(sigintBlockedHere());
    auto watch = InterruptWatch::install();
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_TRUE(sigintBlockedHere());
    bool blockedInNewThread = false;
    std::thread([&] { blockedInNewThread = sigintBlockedHere(); }).join();
    EXPECT_TRUE(blockedInNewThread);

    // Taken although no thread but the watch's own accepts it.
    interruptProcess();
    EXPECT_TRUE(waitStopped((*watch)->token()));
    (*watch)->stop();
    EXPECT_FALSE(sigintBlockedHere());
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
