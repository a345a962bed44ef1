// The standard handles as the console and prompt code share them (Windows
// only): UTF-8 output that a console shows as text whatever its code page,
// and reads that the session context can cut short.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform::windows {

// Writes all of `bytes` to the standard handle `which` (STD_OUTPUT_HANDLE or
// STD_ERROR_HANDLE). To a console the bytes go as UTF-8 text, an incomplete
// character at the end being held back until the rest arrives; to anything
// else they go unchanged. `what` names the stream in errors.
[[nodiscard]] base::Status writeStd(DWORD which, std::string_view bytes, const char* what);

// A manual-reset event that is set when `stop` is requested.
class StopEvent {
public:
    explicit StopEvent(std::stop_token stop);
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;
    [[nodiscard]] HANDLE get() const noexcept { return event_.get(); }

private:
    struct Set {
        HANDLE event;
        void operator()() const noexcept { ::SetEvent(event); }
    };
    Handle event_;
    std::optional<std::stop_callback<Set>> callback_;
};

// Waits until the console input buffer holds a character (other records,
// such as focus changes, mouse events and key releases, are discarded), or
// `stop` is set. Gives true for input, the cancellation error on a stop.
[[nodiscard]] base::Result<bool> waitConsoleChar(HANDLE in, const StopEvent& stop);

// One ReadFile from a file or pipe that a stop request cuts short. 0 at the
// end of input (including a closed pipe).
[[nodiscard]] base::Result<std::size_t> readHandle(HANDLE h, std::span<char> buffer, std::stop_token stop,
                                                   const char* what);

}  // namespace vornlet::platform::windows
