// Turning errno values into the program's error values (POSIX only).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/error.h"

namespace vornlet::platform::posix {

// "<what>: <strerror>", NotFound for ENOENT, Io otherwise. A file standing
// where a directory should be (ENOTDIR) is not "absent": treating it so would
// let a broken state directory pass for a fresh one.
inline base::Error errnoError(const std::string& what, int err) {
    const base::ErrorKind kind = err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Io;
    return base::Error(kind, what + ": " + std::strerror(err), err);
}

}  // namespace vornlet::platform::posix
