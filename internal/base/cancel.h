// Waiting that the session context can cut short.
//
// The session context is a std::stop_token; every blocking wait in the
// program goes through these helpers (or a std::stop_callback of its own), so
// that Ctrl-C is seen at once instead of at the next poll.
#pragma once

#include <chrono>
#include <stop_token>

namespace vornlet::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Waits until `d` has passed or `stop` is requested, whichever comes first.
// Returns true when the full time passed, false when stopped (also at once
// when the token is already stopped).
bool sleepFor(std::stop_token stop, Duration d);

// Waits until `deadline` or a stop request. Same result as sleepFor.
bool sleepUntil(std::stop_token stop, Clock::time_point deadline);

// A periodic tick with at most one pending tick: if the owner was busy past
// one or more ticks, the next wait returns at once and the missed ticks are
// not made up (the grid of ticks stays anchored at construction).
class Ticker {
public:
    explicit Ticker(Duration period);

    // Waits for the next tick. Returns false when `stop` was requested before
    // the tick came (a tick already due when stop is requested may still be
    // taken; callers re-check the token where that matters).
    bool wait(std::stop_token stop);

private:
    Duration period_;
    Clock::time_point next_;
};

}  // namespace vornlet::base
