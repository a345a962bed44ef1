// The terminal mode this process holds on standard input, shared by the raw
// console and the key prompt (which turns echo off). While a mode is held,
// SIGTERM and SIGHUP write the saved mode back before they end the process,
// and a stop (SIGTSTP) gives the terminal back in its saved mode until the
// process is continued in the foreground. One mode at a time.
#pragma once

#include <termios.h>

#include "internal/base/error.h"

namespace vornlet::platform::posix {

// Sets `changed` on standard input and keeps `saved` to be written back.
// Fails with ErrorKind::Invalid ("console: raw mode is already set") while
// another mode is held, or with the system's error when the mode cannot be
// set (the terminal is then unchanged).
[[nodiscard]] base::Status holdTerminalMode(const termios& saved, const termios& changed);

// Writes the saved mode back and stops watching the signals. Does nothing
// when no mode is held.
void releaseTerminalMode() noexcept;

}  // namespace vornlet::platform::posix
