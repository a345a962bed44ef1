#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/lock_native.h"
#include "internal/platform/posix/errors.h"

namespace vornlet::platform::lockfile {

namespace {
int fd(Raw raw) { return static_cast<int>(raw); }
}  // namespace

// flock rather than fcntl's record locks: those belong to the process, so a
// second open of the same file in this process would not see them, and
// closing any descriptor of the file would drop them.
base::Result<Raw> open(const std::string& path, unsigned mode) {
    int f = -1;
    do {
        f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    return Raw{f};
}

base::Result<bool> tryLock(Raw file, const std::string& path) {
    for (;;) {
        if (::flock(fd(file), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return base::fail(posix::errnoError("lock " + path, errno));
        }
    }
}

base::Status record(Raw file, std::string_view text, const std::string& path) {
    if (::ftruncate(fd(file), 0) != 0) {
        return base::fail(posix::errnoError("write " + path, errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd(file), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(posix::errnoError("write " + path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

base::Result<std::string> readRecord(Raw file, const std::string& path) {
    std::string text;
    char buf[64];
    for (;;) {
        const ssize_t n = ::pread(fd(file), buf, sizeof buf, static_cast<off_t>(text.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(posix::errnoError("read " + path, errno));
        }
        if (n == 0 || text.size() > 4096) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

void close(Raw file) noexcept { ::close(fd(file)); }

}  // namespace vornlet::platform::lockfile
