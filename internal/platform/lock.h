// One process at a time: an exclusive lock on a file, held for as long as
// the owning object lives, and the id of the process that holds it.
//
// The lock is advisory (flock on POSIX, LockFileEx on Windows): it keeps out
// other processes that ask for the same lock, nothing else. The system drops
// it when the holder ends, however it ends, so a crashed holder never leaves
// a stale lock behind; the id it recorded stays in the file until the next
// holder writes its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

class ProcessLock {
public:
    // Tries once, without waiting, to take the lock of the file `path`,
    // creating the file with `mode` (POSIX permission bits) when it is
    // missing; its directory must exist. An error means the file could not
    // be opened or locked at all. Otherwise the lock is either held now, and
    // the file records this process's id, or another process holds it.
    [[nodiscard]] static base::Result<ProcessLock> tryTake(const std::string& path, unsigned mode);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    // Gives the lock up (when held).
    ~ProcessLock();

    [[nodiscard]] bool held() const noexcept { return held_; }
    // When another process holds the lock: its id as the file records it,
    // or nothing when the file does not say (a holder that has only just
    // taken the lock and not yet written its id).
    [[nodiscard]] std::optional<unsigned long> holder() const noexcept { return holder_; }

private:
    ProcessLock(std::intptr_t handle, bool held, std::optional<unsigned long> holder) noexcept
        : handle_(handle), held_(held), holder_(holder) {}
    void release() noexcept;

    std::intptr_t handle_;
    bool held_;
    std::optional<unsigned long> holder_;
};

// The process id recorded in a lock file's text: decimal digits, optionally
// followed by a line end. Nothing for any other text.
[[nodiscard]] std::optional<unsigned long> parseLockHolder(std::string_view text);

}  // namespace vornlet::platform
