#include "internal/platform/interrupt.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "internal/platform/detail.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

namespace {

// The installed watch's stop source. The console runs the control handler on
// a thread of its own, at any moment; the mutex keeps stop() from tearing
// the source away under it.
std::mutex gMutex;
std::optional<std::stop_source> gSource;
bool gSeen = false;
std::atomic<bool> gInstalled{false};

BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        // Close, log-off and shut-down keep their default effect.
        return FALSE;
    }
    std::stop_source source;
    {
        std::lock_guard lock(gMutex);
        // Only the first interrupt counts; the rest, and any that come while
        // the watch is being removed, are absorbed.
        if (!gSource || gSeen) {
            return TRUE;
        }
        gSeen = true;
        source = *gSource;
    }
    // Outside the lock: stop callbacks run here and may take their time.
    source.request_stop();
    return TRUE;
}

}  // namespace

// The console's control handler is process-wide: the state lives above.
struct InterruptWatch::Impl::Native {};

InterruptWatch::Impl::Impl(std::unique_ptr<Native> n) : native(std::move(n)) {}
InterruptWatch::Impl::~Impl() = default;

base::Result<std::unique_ptr<InterruptWatch>> InterruptWatch::install() {
    if (gInstalled.exchange(true)) {
        return base::fail(base::ErrorKind::Generic, "interrupt watch: already installed");
    }
    auto impl = std::make_unique<Impl>(std::make_unique<Impl::Native>());
    {
        std::lock_guard lock(gMutex);
        gSource = impl->source;
        gSeen = false;
    }
    if (::SetConsoleCtrlHandler(onControl, TRUE) == 0) {
        const DWORD err = ::GetLastError();
        {
            std::lock_guard lock(gMutex);
            gSource.reset();
        }
        gInstalled.store(false);
        return base::fail(windows::winError("interrupt watch: SetConsoleCtrlHandler", err));
    }
    return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(impl)));
}

void InterruptWatch::Impl::uninstall() {
    {
        std::lock_guard g(gMutex);
        gSource.reset();
    }
    (void)::SetConsoleCtrlHandler(onControl, FALSE);
    gInstalled.store(false);
}

}  // namespace vornlet::platform
