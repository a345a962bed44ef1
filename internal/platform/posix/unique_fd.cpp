#include "internal/platform/posix/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vornlet::platform::posix {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int UniqueFd::closeChecked() noexcept {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace vornlet::platform::posix
