#include "tests/support/file_opens.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornlet::testing {

FileOpens::FileOpens(const std::filesystem::path& path) : path_(path) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) {
        failure_ = std::string("inotify_init1: ") + std::strerror(errno);
        return;
    }
    if (::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
        failure_ = "inotify_add_watch " + path.string() + ": " + std::strerror(errno);
    }
}

FileOpens::~FileOpens() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

::testing::AssertionResult FileOpens::waitForOpens(int n, std::chrono::milliseconds deadline) {
    if (!failure_.empty()) {
        return ::testing::AssertionFailure() << failure_;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    int seen = 0;
    alignas(inotify_event) char buf[4096];
    while (seen < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ::testing::AssertionFailure()
                   << "waited " << deadline.count() << " ms for " << n << " open(s) of " << path_ << ", saw " << seen;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t got = ::read(fd_, buf, sizeof buf);
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if ((e->mask & IN_OPEN) != 0) {
                ++seen;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vornlet::testing
