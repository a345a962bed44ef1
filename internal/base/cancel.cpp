#include "internal/base/cancel.h"

#include <condition_variable>
#include <mutex>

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

Ticker::Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::wait(std::stop_token stop) {
    const auto now = Clock::now();
    if (next_ <= now) {
        // Busy past one or more ticks: one is pending, take it now and skip
        // the rest, keeping the grid.
        while (next_ <= now) {
            next_ += period_;
        }
        return !stop.stop_requested();
    }
    const bool ticked = sleepUntil(stop, next_);
    if (ticked) {
        next_ += period_;
    }
    return ticked;
}

}  // namespace vornlet::base
