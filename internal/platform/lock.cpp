#include "internal/platform/lock.h"

#include <charconv>
#include <utility>

#include "internal/platform/lock_native.h"
#include "internal/platform/process.h"

namespace vornlet::platform {

namespace {

// Long enough for any process id with its line end; a longer text is not
// one we wrote.
constexpr std::size_t kMaxRecord = 32;

}  // namespace

std::optional<unsigned long> parseLockHolder(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > kMaxRecord) {
        return std::nullopt;
    }
    unsigned long pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid == 0) {
        return std::nullopt;
    }
    return pid;
}

base::Result<ProcessLock> ProcessLock::tryTake(const std::string& path, unsigned mode) {
    auto file = lockfile::open(path, mode);
    if (!file) {
        return base::fail(file.error());
    }
    ProcessLock lock(*file, false, std::nullopt);
    auto taken = lockfile::tryLock(*file, path);
    if (!taken) {
        return base::fail(taken.error());
    }
    if (!*taken) {
        // RACE: a holder that has just taken the lock may not have written
        // its id yet; then the file still holds an earlier holder's id, or
        // nothing. The id is for the user to look at, never to act on.
        if (auto text = lockfile::readRecord(*file, path)) {
            lock.holder_ = parseLockHolder(*text);
        }
        return lock;
    }
    lock.held_ = true;
    if (auto st = lockfile::record(*file, std::to_string(processId()) + "\n", path); !st) {
        // Held without a readable id, a second process could not say who
        // holds it; give the lock up rather than hold it unnamed.
        return base::fail(st.error());
    }
    return lock;
}

ProcessLock::ProcessLock(ProcessLock&& other) noexcept
    : handle_(std::exchange(other.handle_, lockfile::kNone)),
      held_(std::exchange(other.held_, false)),
      holder_(std::exchange(other.holder_, std::nullopt)) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, lockfile::kNone);
        held_ = std::exchange(other.held_, false);
        holder_ = std::exchange(other.holder_, std::nullopt);
    }
    return *this;
}

ProcessLock::~ProcessLock() { release(); }

void ProcessLock::release() noexcept {
    if (handle_ != lockfile::kNone) {
        lockfile::close(handle_);
        handle_ = lockfile::kNone;
    }
    held_ = false;
}

}  // namespace vornlet::platform
