// The console as the remote terminal uses it: raw input
// mode, the window size, reading standard input so that the session context
// can cut the wait short, and writing bytes to standard output unchanged.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

// Puts standard input into raw mode and gives the saved mode back when it is
// destroyed or restore() is called.
//
// Raw mode delivers every key at once, without echo and line editing;
// Ctrl-C, Ctrl-Z and Ctrl-\ arrive as bytes instead of signals, and flow
// control and carriage-return translation on input are off. The output side
// of the terminal is left as it is, so what the remote side prints is shown
// the way the user's terminal already shows it.
//
// While raw mode is set, the process gives the saved mode back before it is
// ended by SIGTERM or SIGHUP (then dies of that signal as before), and around
// a stop by SIGTSTP (raw mode is set again on SIGCONT when the process is in
// the terminal's foreground). Only one guard may be active at a time in
// the process (a second enable() fails with ErrorKind::Invalid).
class RawModeGuard {
public:
    // Holds nothing; restore() does nothing.
    RawModeGuard() = default;
    RawModeGuard(RawModeGuard&& other) noexcept;
    RawModeGuard& operator=(RawModeGuard&& other) noexcept;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard();

    // Sets raw mode. Fails when standard input is not a terminal or its mode
    // cannot be read or set; the terminal is then unchanged.
    [[nodiscard]] static base::Result<RawModeGuard> enable();

    // Writes the saved mode back. Idempotent.
    void restore() noexcept;

    [[nodiscard]] bool active() const noexcept { return active_; }

private:
    bool active_ = false;
};

// Whether a line written to standard error now may land inside what the
// remote terminal shows: a RawModeGuard holds the console and standard error
// is a terminal. The remote output may have left the cursor anywhere, so such
// a line must begin with a carriage return and a line feed of its own.
[[nodiscard]] bool stderrSharesRawConsole() noexcept;

// Makes std::terminate give back the console mode the process holds before
// the process ends: raw mode, and on POSIX also the key prompt's echo off.
// That is the way out an exception takes when nothing catches it, on any
// thread, and no guard's destructor runs on it. Idempotent; call it at the
// start of the program, before any thread starts.
void restoreConsoleOnTerminate();

struct WindowSize {
    int cols = 0;
    int rows = 0;
    bool operator==(const WindowSize&) const = default;
};

// The visible size of the terminal standard output writes to, or nullopt
// when standard output is not a terminal or the terminal does not know its
// size (it reports zero).
[[nodiscard]] std::optional<WindowSize> windowSize();

// Reads what standard input has now, up to buffer.size() bytes, waiting until
// something arrives, the input ends or `stop` is requested. Gives the number
// of bytes read (at least one), 0 at the end of input, an error of kind
// Canceled ("context canceled") once `stop` is requested, or the read's error.
[[nodiscard]] base::Result<std::size_t> readInput(std::span<char> buffer, std::stop_token stop);

// Writes all of `bytes` to standard output unchanged.
[[nodiscard]] base::Status writeOutput(std::string_view bytes);

}  // namespace vornlet::platform
