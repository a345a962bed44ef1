#include "internal/platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/platform/detail.h"
#include "internal/platform/posix/errors.h"

namespace vornlet::platform {

namespace {

// The self-pipe: the handler writes one byte per SIGINT, the watcher thread
// reads them. It is made once and never closed, so a handler still running
// on another thread while a watch is uninstalled can never write into a
// descriptor number that has meanwhile been reused for something else.
std::atomic<int> gWriteFd{-1};
int gReadFd = -1;
std::once_flag gPipeOnce;
int gPipeErr = 0;

constexpr char kInterruptByte = 'i';
constexpr char kQuitByte = 'q';

std::atomic<bool> gInstalled{false};

extern "C" void onInterrupt(int /*sig*/) {
    // Only async-signal-safe work here: one write(), errno preserved.
    const int saved = errno;
    const int fd = gWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char b = kInterruptByte;
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

void makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        gPipeErr = errno;
        return;
    }
    gReadFd = fds[0];
    gWriteFd.store(fds[1]);
}

// Discards bytes left over from an earlier watch.
void drainPipe() {
    char buf[64];
    while (::read(gReadFd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

struct InterruptWatch::Impl::Native {
    struct sigaction previous {};
    // The installing thread's signal mask before installation, given back
    // when the watch is stopped on that thread.
    sigset_t previousMask{};
    std::thread::id installer;
    std::jthread watcher;
};

InterruptWatch::Impl::Impl(std::unique_ptr<Native> n) : native(std::move(n)) {}
InterruptWatch::Impl::~Impl() = default;

base::Result<std::unique_ptr<InterruptWatch>> InterruptWatch::install() {
    std::call_once(gPipeOnce, makePipe);
    if (gPipeErr != 0) {
        return base::fail(posix::errnoError("interrupt watch: pipe", gPipeErr));
    }
    if (gInstalled.exchange(true)) {
        return base::fail(base::ErrorKind::Generic, "interrupt watch: already installed");
    }
    drainPipe();

    auto impl = std::make_unique<Impl>(std::make_unique<Impl::Native>());
    Impl::Native& native = *impl->native;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted calls: threads that happen to take the signal
    // must not see EINTR from code that is not ready for it.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, &native.previous) != 0) {
        gInstalled.store(false);
        return base::fail(posix::errnoError("interrupt watch: sigaction", errno));
    }

    // The interrupt is taken on the watcher thread: blocked here, and so in
    // every thread started from here on, which inherit the mask. A handler
    // then never runs in the middle of library code on some other thread,
    // and a thread parked in a wait that knows nothing of signals cannot
    // hold the interrupt back. (Threads started before installation may
    // still take it; the handler serves them alike.) An interrupt sent
    // before the watcher unblocks it stays pending and is taken then.
    sigset_t onlyInterrupt;
    sigemptyset(&onlyInterrupt);
    sigaddset(&onlyInterrupt, SIGINT);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &onlyInterrupt, &native.previousMask); err != 0) {
        (void)::sigaction(SIGINT, &native.previous, nullptr);
        gInstalled.store(false);
        return base::fail(posix::errnoError("interrupt watch: pthread_sigmask", err));
    }
    native.installer = std::this_thread::get_id();

    std::stop_source source = impl->source;
    native.watcher = std::jthread([source, onlyInterrupt]() mutable {
        (void)::pthread_sigmask(SIG_UNBLOCK, &onlyInterrupt, nullptr);
        bool seen = false;
        for (;;) {
            struct pollfd p {
                gReadFd, POLLIN, 0
            };
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            char buf[64];
            const ssize_t n = ::read(gReadFd, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == kQuitByte) {
                    return;
                }
                if (!seen) {
                    // Only the first interrupt counts; the rest are absorbed.
                    seen = true;
                    source.request_stop();
                }
            }
        }
    });
    return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(impl)));
}

void InterruptWatch::Impl::uninstall() {
    (void)::sigaction(SIGINT, &native->previous, nullptr);
    const char b = kQuitByte;
    // The pipe is non-blocking; if it is somehow full, the watcher still has
    // bytes to read and will find the quit byte after them on a retry.
    while (::write(gWriteFd.load(), &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
        std::this_thread::yield();
    }
    if (native->watcher.joinable()) {
        native->watcher.join();
    }
    // Back on the installing thread, the interrupt is taken there again,
    // with the effect it had before. Threads started while the watch was
    // installed keep it blocked, which leaves it to this one.
    if (std::this_thread::get_id() == native->installer && sigismember(&native->previousMask, SIGINT) == 0) {
        sigset_t onlyInterrupt;
        sigemptyset(&onlyInterrupt);
        sigaddset(&onlyInterrupt, SIGINT);
        (void)::pthread_sigmask(SIG_UNBLOCK, &onlyInterrupt, nullptr);
    }
    gInstalled.store(false);
}

}  // namespace vornlet::platform
