// The parts of the console guard that are the same on every system.
#include "internal/platform/console.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "internal/platform/detail.h"

namespace vornlet::platform {
namespace {

// Set while a guard holds raw mode; read by whoever writes to standard error
// from another thread.
std::atomic<bool> gRawHeld{false};

std::terminate_handler gPreviousTerminate = nullptr;

[[noreturn]] void restoreThenTerminate() {
    detail::restoreHeldModeForExit();
    // The previous handler (the runtime's prints the exception) aborts.
    if (gPreviousTerminate != nullptr) {
        gPreviousTerminate();
    }
    std::abort();
}

}  // namespace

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
    gRawHeld = true;
    RawModeGuard guard;
    guard.active_ = true;
    return guard;
}

void RawModeGuard::restore() noexcept {
    if (!active_) {
        return;
    }
    active_ = false;
    // Lowered once the mode is back: a line written meanwhile at worst
    // begins with a line break it did not need.
    detail::releaseRawMode();
    gRawHeld = false;
}

bool stderrSharesRawConsole() noexcept { return gRawHeld && detail::stderrIsTerminal(); }

void restoreConsoleOnTerminate() {
    static std::once_flag once;
    std::call_once(once, [] { gPreviousTerminate = std::set_terminate(restoreThenTerminate); });
}

}  // namespace vornlet::platform
