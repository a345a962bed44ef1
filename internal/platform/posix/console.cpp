#include "internal/platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "internal/platform/detail.h"
#include "internal/platform/posix/errors.h"
#include "internal/platform/posix/held_mode.h"

namespace vornlet::platform {
namespace {

// The terminal mode held by this process, in plain storage the signal
// handlers can read at any moment on any thread. gSaved and gChanged are
// written only while no handler of ours is installed.
termios gSaved{};
termios gChanged{};
// 1 while a mode change is held; the continue handler sets the changed mode
// again only then. A handler may run on any thread, so this is an atomic
// rather than a volatile sig_atomic_t (which orders nothing between threads);
// lock-free, it is safe to use in a handler.
std::atomic<int> gHeld{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Serialises enabling and restoring between threads (never taken in a
// signal handler).
std::mutex gMutex;

extern "C" void onEndSignal(int sig);
extern "C" void onStopSignal(int sig);
extern "C" void onContinueSignal(int sig);

struct Watched {
    int sig;
    void (*handler)(int);
    struct sigaction old;
    bool installed;
};

// SIGTERM and SIGHUP end the process; SIGTSTP stops it and SIGCONT wakes it.
// (Typed Ctrl-C, Ctrl-Z and Ctrl-\ raise nothing in raw mode; these come from
// outside: kill, a closed terminal, the job-control shell.)
Watched gWatched[] = {
    {SIGTERM, onEndSignal, {}, false},
    {SIGHUP, onEndSignal, {}, false},
    {SIGTSTP, onStopSignal, {}, false},
    {SIGCONT, onContinueSignal, {}, false},
};

Watched* watchedFor(int sig) {
    for (Watched& w : gWatched) {
        if (w.sig == sig) {
            return &w;
        }
    }
    return nullptr;
}

void installHandler(Watched& w) {
    struct sigaction act {};
    act.sa_handler = w.handler;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    // One of our handlers at a time, so a stop cannot cut into an end.
    for (const Watched& other : gWatched) {
        sigaddset(&act.sa_mask, other.sig);
    }
    ::sigaction(w.sig, &act, nullptr);
}

extern "C" void onEndSignal(int sig) {
    const int savedErrno = errno;
    // Restored unconditionally: while this handler is installed gSaved is
    // valid, including the moment between clearing gHeld and the restore.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    // Give the signal its previous effect (by default: end the process) and
    // let it take that effect as soon as this handler returns.
    if (const Watched* w = watchedFor(sig); w != nullptr) {
        ::sigaction(sig, &w->old, nullptr);
    }
    ::raise(sig);
    errno = savedErrno;
}

extern "C" void onStopSignal(int sig) {
    const int savedErrno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    // Stop by the default action, right here: the signal is blocked while
    // this handler runs, so unblock it after raising it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    // (On Linux this is the thread's sigprocmask, which is safe here.)
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Continued, or never stopped: the kernel drops a stop signal sent to a
    // process group no shell watches (an orphaned one). Either way the
    // session goes on in raw mode.
    if (gHeld != 0) {
        if (Watched* w = watchedFor(sig); w != nullptr && w->installed) {
            installHandler(*w);
        }
        if (::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &gChanged);
        }
    }
    errno = savedErrno;
}

// For a stop we did not see (SIGSTOP): the shell may have set its own mode
// on the terminal meanwhile.
extern "C" void onContinueSignal(int /*sig*/) {
    const int savedErrno = errno;
    if (gHeld != 0) {
        // Resumed in the background (bg), setting the mode would stop the
        // process again with SIGTTOU and take the terminal from the shell.
        if (::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &gChanged);
        }
    }
    errno = savedErrno;
}

void installHandlers() {
    for (Watched& w : gWatched) {
        w.installed = false;
        if (::sigaction(w.sig, nullptr, &w.old) != 0) {
            continue;
        }
        // An ignored signal neither ends nor stops the process: leave it so.
        if ((w.old.sa_flags & SA_SIGINFO) == 0 && w.old.sa_handler == SIG_IGN) {
            continue;
        }
        w.installed = true;
        installHandler(w);
    }
}

void uninstallHandlers() {
    for (Watched& w : gWatched) {
        if (w.installed) {
            ::sigaction(w.sig, &w.old, nullptr);
            w.installed = false;
        }
    }
}

// Sets `changed` on standard input and keeps `saved` to be written back.
// Called with gMutex held.
base::Status holdMode(const termios& saved, const termios& changed) {
    gSaved = saved;
    gChanged = changed;
    gHeld = 1;
    // Handlers first: an end signal right after the change must find them.
    installHandlers();
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0) {
        const int err = errno;
        gHeld = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        uninstallHandlers();
        return base::fail(posix::errnoError("console: set terminal mode", err));
    }
    return {};
}

// Called with gMutex held.
void releaseMode() {
    // RACE: a continue handler already past its gHeld test on another thread
    // may still set the changed mode after the restore below; it takes a
    // SIGCONT arriving within these few instructions.
    gHeld = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    uninstallHandlers();
}

base::Error alreadyHeld() { return base::Error(base::ErrorKind::Invalid, "console: raw mode is already set"); }

}  // namespace

base::Status posix::holdTerminalMode(const termios& saved, const termios& changed) {
    std::lock_guard lock(gMutex);
    if (gHeld != 0) {
        return base::fail(alreadyHeld());
    }
    return holdMode(saved, changed);
}

void posix::releaseTerminalMode() noexcept {
    std::lock_guard lock(gMutex);
    if (gHeld != 0) {
        releaseMode();
    }
}

base::Status detail::holdRawMode() {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        return base::fail(posix::errnoError("console: read terminal mode", errno));
    }
    // cfmakeraw on the input side only: the output flags (OPOST and its
    // translations) stay as the user's terminal has them.
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return posix::holdTerminalMode(saved, raw);
}

void detail::releaseRawMode() noexcept { posix::releaseTerminalMode(); }

void detail::restoreHeldModeForExit() noexcept {
    // As in the end-signal handler: gSaved is valid whenever gHeld is set.
    if (gHeld != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    }
}

bool detail::stderrIsTerminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

std::optional<WindowSize> windowSize() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
        return std::nullopt;
    }
    return WindowSize{ws.ws_col, ws.ws_row};
}

base::Result<std::size_t> readInput(std::span<char> buffer, std::stop_token stop) {
    if (stop.stop_requested()) {
        return base::fail(base::Error::canceled());
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return base::fail(posix::errnoError("console: eventfd", errno));
    }
    // With standard input closed the new descriptor would be 0 and we would
    // wait on ourselves: keep it above the standard ones.
    if (wake <= STDERR_FILENO) {
        const int moved = ::fcntl(wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int err = errno;
        ::close(wake);
        if (moved < 0) {
            return base::fail(posix::errnoError("console: eventfd", err));
        }
        wake = moved;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{wake};
    // Destroying the callback waits for a run of it on another thread, so
    // it never writes to a closed (or reused) descriptor.
    std::stop_callback onStop(stop, [wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    });

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(posix::errnoError("console: wait for input", errno));
        }
        // A stop wins over input that is waiting too.
        if (fds[1].revents != 0) {
            return base::fail(base::Error::canceled());
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            return base::fail(posix::errnoError("read standard input", EBADF));
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        // EAGAIN: standard input was left non-blocking by someone; wait again.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return base::fail(posix::errnoError("read standard input", errno));
        }
    }
}

base::Status writeOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, -1);
            continue;
        }
        return base::fail(posix::errnoError("write standard output", errno));
    }
    return {};
}

}  // namespace vornlet::platform
