// The console interrupt (Ctrl-C) as the end of a session context.
#pragma once

#include <memory>
#include <stop_token>

#include "internal/base/error.h"

namespace vornlet::platform {

// While installed, the first console interrupt requests stop on the watch's
// stop source; later ones are absorbed and do nothing, so the program can
// wind down in its own time. stop() (or destruction) ends the context too
// and gives the interrupt back the effect it had before installation.
//
// Where the interrupt is a signal, it is taken on the watch's own thread:
// install() blocks it in the calling thread, and so in every thread started
// after it, and stop() unblocks it again when run on that same thread.
//
// At most one watch may be installed in a process at a time.
class InterruptWatch {
public:
    [[nodiscard]] static base::Result<std::unique_ptr<InterruptWatch>> install();

    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The session context.
    [[nodiscard]] std::stop_token token() const noexcept;

    // Requests stop and uninstalls the watch; later calls do nothing.
    void stop();

    struct Impl;

private:
    explicit InterruptWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vornlet::platform
