#include "internal/platform/process.h"

#include <unistd.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>

namespace vornlet::platform {

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void ignoreBrokenPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGPIPE, &sa, nullptr);
}

void giveBackLargeBlocks() {
#if defined(M_MMAP_THRESHOLD)
    // A fixed bound also turns off the allocator's raising of it.
    constexpr int kLargeBlock = 1 << 20;
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

void exitNow(int status) { ::_exit(status); }

unsigned long processId() {
    // Asked for every temporary name; it cannot change, fork aside, and the
    // client never forks without exec.
    static const unsigned long id = static_cast<unsigned long>(::getpid());
    return id;
}

bool processExists(unsigned long id) {
    const auto pid = static_cast<pid_t>(id);
    if (pid <= 0 || static_cast<unsigned long>(pid) != id) {
        return false;
    }
    // Signal 0 checks without sending; EPERM means it exists under another
    // account.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace vornlet::platform
