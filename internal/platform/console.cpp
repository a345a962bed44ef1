// The parts of the console guard that are the same on every system.
#include "internal/platform/console.h"

#include "internal/platform/detail.h"

namespace vornlet::platform {

RawModeGuard::RawModeGuard(RawModeGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }

RawModeGuard& RawModeGuard::operator=(RawModeGuard&& other) noexcept {
    if (this != &other) {
        restore();
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

RawModeGuard::~RawModeGuard() { restore(); }

base::Result<RawModeGuard> RawModeGuard::enable() {
    if (auto st = detail::holdRawMode(); !st) {
        return base::fail(st.error());
    }
    RawModeGuard guard;
    guard.active_ = true;
    return guard;
}

void RawModeGuard::restore() noexcept {
    if (!active_) {
        return;
    }
    active_ = false;
    detail::releaseRawMode();
}

}  // namespace vornlet::platform
