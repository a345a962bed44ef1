#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

std::expected<int, std::string> runWithFileSizeLimit(std::uint64_t limit, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The child reports through its exit status only, and leaves by _exit.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
            ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status)) {
        return std::unexpected("the child ended with status " + std::to_string(status));
    }
    if (WEXITSTATUS(status) == 255) {
        return std::unexpected("setrlimit failed in the child");
    }
    return WEXITSTATUS(status);
}

namespace {

// A seccomp filter on this process (and what it starts): each of `calls`
// returns EIO, every other call runs.
bool failCalls(const std::vector<long>& calls) {
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const long nr : calls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0;
}

}  // namespace

std::expected<std::string, std::string> runInChild(const ChildLimits& limits,
                                                   const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The child reports through the pipe and its exit status only, and
        // leaves by _exit.
        ::close(fds[0]);
        if (limits.fileSizeLimit != 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit fsize{static_cast<rlim_t>(limits.fileSizeLimit), static_cast<rlim_t>(limits.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
                ::_exit(250);
            }
        }
        if (limits.unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(251);
        }
        if (!limits.failingCalls.empty() && !failCalls(limits.failingCalls)) {
            ::_exit(253);
        }
        const std::string out = body();
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) {
                ::_exit(252);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status)) {
        return std::unexpected("the child ended with status " + std::to_string(status));
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return out;
        case 250:
            return std::unexpected("setrlimit failed in the child");
        case 251:
            return std::unexpected("the child could not drop its privileges (not root?)");
        case 253:
            return std::unexpected("the child could not install its system call filter (seccomp)");
        default:
            return std::unexpected("the child ended with exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace vornlet::testing
