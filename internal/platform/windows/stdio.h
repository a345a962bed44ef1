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

// Waits until `h` is signalled (true), `timeoutMs` has passed (false) or
// `stop` is requested (the cancellation error); a stop wins when both hold.
// `what` names the stream in errors.
//
// The stop is looked at every few milliseconds rather than delivered by a
// std::stop_callback: with the C++ library of the Windows toolchain, a
// stop_callback destroyed while another thread runs it may wait for that
// thread forever (the semaphore it waits on can lose the wakeup), and a
// reader destroys its callback just when the stop has woken it.
[[nodiscard]] base::Result<bool> waitOrStop(HANDLE h, const std::stop_token& stop, const char* what,
                                            DWORD timeoutMs = INFINITE);

// Waits until the console input buffer holds a character (other records,
// such as focus changes, mouse events and key releases, are discarded), or
// `stop` is requested. Gives true for input, the cancellation error on a stop.
[[nodiscard]] base::Result<bool> waitConsoleChar(HANDLE in, const std::stop_token& stop);

// One ReadFile from a file or pipe that a stop request cuts short. 0 at the
// end of input (including a closed pipe).
[[nodiscard]] base::Result<std::size_t> readHandle(HANDLE h, std::span<char> buffer, std::stop_token stop,
                                                   const char* what);

}  // namespace vornlet::platform::windows
