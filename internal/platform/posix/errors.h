// Turning errno values into the program's error values (POSIX only).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform::posix {

// "<what>: <strerror>", NotFound for ENOENT, Io otherwise. A file standing
// where a directory should be (ENOTDIR) is not "absent": treating it so would
// let a broken state directory pass for a fresh one.
inline base::Error errnoError(const std::string& what, int err) {
    const base::ErrorKind kind = err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Io;
    return base::Error(kind, what + ": " + std::strerror(err), err);
}

// Writes all of `data`, retrying short writes and EINTR; `path` names the
// file in the error.
inline base::Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(errnoError("write " + path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vornlet::platform::posix
