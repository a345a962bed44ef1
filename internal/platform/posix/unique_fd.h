// Owns one POSIX file descriptor and closes it once: the one owner for the
// platform's POSIX code and for the development server, which runs on POSIX
// only. Portable code holds native::Handle instead.
#pragma once

#include <utility>

namespace vornlet::platform::posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it holds (a failure to close is not reported: callers
    // that must know close through closeChecked) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes what it holds and gives close()'s errno, or 0.
    [[nodiscard]] int closeChecked() noexcept;

private:
    int fd_ = -1;
};

}  // namespace vornlet::platform::posix
