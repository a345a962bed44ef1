// Helpers the portable and the per-system files of the platform library
// share. Internal to the platform library.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/platform/interrupt.h"

namespace vornlet::platform::detail {

// Twelve random characters from [0-9a-z], for the name of a temporary file.
[[nodiscard]] std::string randomSuffix();

// The folder part of a path in the host's form: a root ("/", "C:\", a bare
// "\") stays itself, a drive alone ("C:x") gives the drive, a name without
// any folder gives ".".
[[nodiscard]] std::string dirOf(const std::string& path);

// Takes one typed character into a secret line: backspace (and DEL) remove
// the last byte, a carriage return is dropped, a line feed ends the line.
// Returns true at the line feed.
bool takeSecretKey(std::string& line, char c);

// Puts the console's input into raw mode and keeps its mode to give back;
// fails with ErrorKind::Invalid ("console: raw mode is already set") while
// it is held. Each system has its own.
[[nodiscard]] base::Status holdRawMode();
// Gives the kept mode back.
void releaseRawMode() noexcept;
// Gives a kept console mode back (on POSIX also the key prompt's) without taking a
// lock or allocating: for std::terminate, which may run on a thread that
// holds the lock, while the process is about to end.
void restoreHeldModeForExit() noexcept;
// Whether standard error is a terminal (a console on Windows).
[[nodiscard]] bool stderrIsTerminal() noexcept;

}  // namespace vornlet::platform::detail

namespace vornlet::platform {

// What every interrupt watch keeps; each system adds its own in Native.
struct InterruptWatch::Impl {
    struct Native;
    explicit Impl(std::unique_ptr<Native> n);
    ~Impl();

    std::stop_source source;
    std::mutex mu;
    bool stopped = false;
    std::unique_ptr<Native> native;

    // Gives the interrupt back the effect it had before the watch. Called
    // once, with `mu` held, after stop was requested.
    void uninstall();
};

}  // namespace vornlet::platform
