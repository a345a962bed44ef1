// The parts of the interrupt watch that are the same on every system.
#include "internal/platform/interrupt.h"

#include "internal/platform/detail.h"

namespace vornlet::platform {

InterruptWatch::InterruptWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InterruptWatch::~InterruptWatch() { stop(); }

std::stop_token InterruptWatch::token() const noexcept { return impl_->source.get_token(); }

void InterruptWatch::stop() {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) {
        return;
    }
    impl_->stopped = true;
    impl_->source.request_stop();
    impl_->uninstall();
}

}  // namespace vornlet::platform
