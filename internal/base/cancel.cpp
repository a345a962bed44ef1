#include "internal/base/cancel.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vornlet::base {

bool sleepUntil(std::stop_token stop, Clock::time_point deadline) {
    if (stop.stop_requested()) {
        return false;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never becomes true on its own: only the deadline or the
    // stop request end the wait. wait_until returns the predicate's value.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

bool sleepFor(std::stop_token stop, Duration d) { return sleepUntil(stop, Clock::now() + d); }

Clock::time_point TickGrid::take(Clock::time_point now) {
    if (next_ <= now) {
        // Busy past one or more ticks: one is pending, taken now; the rest
        // are skipped, keeping the grid.
        while (next_ <= now) {
            next_ += period_;
        }
        return now;
    }
    return std::exchange(next_, next_ + period_);
}

bool Ticker::wait(std::stop_token stop) {
    const auto now = Clock::now();
    const auto at = grid_.take(now);
    if (at <= now) {
        return !stop.stop_requested();
    }
    return sleepUntil(stop, at);
}

}  // namespace vornlet::base
