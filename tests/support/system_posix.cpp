#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tests/support/system.h"

namespace vornlet::testing {

bool onWindowsHost() { return false; }

HeldOpen::HeldOpen(const std::string& path, Share) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure_ = "open " + path + ": " + std::strerror(errno);
        return;
    }
    handle_ = fd;
}

HeldOpen::~HeldOpen() { release(); }

void HeldOpen::release() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

std::string makeDirectoryJunction(const std::string& target, const std::string& at) {
    if (::symlink(target.c_str(), at.c_str()) != 0) {
        return std::string("symlink: ") + std::strerror(errno);
    }
    return {};
}

std::string makeReparsePoint(const std::string&, std::uint32_t) { return "reparse points are a Windows thing"; }

bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

std::expected<int, std::string> runWithFileSizeLimit(std::uint64_t limit, const std::function<int()>& task) {
    // Exit statuses from 100 up are the child's own failures.
    constexpr int kNoLimit = 100;
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The child reports through its exit status only, and leaves by
        // _exit: the test's own state (GoogleTest's included) stays the
        // parent's. SIGXFSZ ignored turns the limit into EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) {
            ::_exit(kNoLimit);
        }
        ::_exit(task());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status)) {
        return std::unexpected("the child ended with status " + std::to_string(status));
    }
    if (WEXITSTATUS(status) == kNoLimit) {
        return std::unexpected("setrlimit(RLIMIT_FSIZE) refused");
    }
    return WEXITSTATUS(status);
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace vornlet::testing
