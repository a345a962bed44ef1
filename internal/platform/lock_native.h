// The system calls under ProcessLock (lock.cpp), one set per system
// (posix/lock.cpp, windows/lock.cpp). Internal to the platform library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform::lockfile {

using Raw = std::intptr_t;
inline constexpr Raw kNone = -1;

// Opens the lock file for reading and writing, creating it with `mode` when
// missing; never follows a symbolic link at `path`.
[[nodiscard]] base::Result<Raw> open(const std::string& path, unsigned mode);
// Takes the exclusive lock without waiting: true when taken, false when
// another process holds it.
[[nodiscard]] base::Result<bool> tryLock(Raw file, const std::string& path);
// Replaces the file's text by `text` (only while the lock is held).
[[nodiscard]] base::Status record(Raw file, std::string_view text, const std::string& path);
// The file's text as the holder recorded it (readable while another holds
// the lock).
[[nodiscard]] base::Result<std::string> readRecord(Raw file, const std::string& path);
// Closes the file, which gives up the lock.
void close(Raw file) noexcept;

}  // namespace vornlet::platform::lockfile
