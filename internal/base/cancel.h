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

// The ticks of a period, anchored at a start, apart from any clock: given
// the time, when the next tick is to be taken. At most one tick is pending:
// one asked for late is taken at once, and the ticks missed meanwhile are
// not made up (the grid stays anchored at the start).
class TickGrid {
public:
    TickGrid(Clock::time_point start, Duration period) : period_(period), next_(start + period) {}

    // When to take the next tick, asked at `now`: `now` itself when one is
    // pending already. Each call takes one tick.
    [[nodiscard]] Clock::time_point take(Clock::time_point now);

private:
    Duration period_;
    Clock::time_point next_;
};

// A periodic tick on the steady clock, with TickGrid's rule.
class Ticker {
public:
    explicit Ticker(Duration period) : grid_(Clock::now(), period) {}

    // Waits for the next tick. Returns false when `stop` was requested before
    // the tick came (a tick already due when stop is requested may still be
    // taken; callers re-check the token where that matters).
    bool wait(std::stop_token stop);

private:
    TickGrid grid_;
};

}  // namespace vornlet::base
