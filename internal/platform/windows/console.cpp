#include "internal/platform/console.h"

#include <atomic>
#include <mutex>
#include <string>

#include "internal/base/strings.h"
#include "internal/platform/console_keys.h"
#include "internal/platform/detail.h"
#include "internal/platform/windows/stdio.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform {
namespace {

// The console input mode held by this process. gSavedMode is written only
// while gHeld is false, so that std::terminate can read both without the lock.
std::mutex gModeMutex;
std::atomic<bool> gHeld{false};
DWORD gSavedMode = 0;

// What a console read produced beyond the caller's buffer, and whether a
// Ctrl-Z has ended the input. One reader at a time (the terminal's input
// loop) uses it.
struct ConsoleInput {
    std::mutex mu;
    std::string pending;
    bool ended = false;
    base::Utf16Decoder decoder;
    ConsoleKeyDecoder keys;
};
ConsoleInput gInput;

base::Error alreadyHeld() { return base::Error(base::ErrorKind::Invalid, "console: raw mode is already set"); }

std::size_t deliver(std::string& pending, std::span<char> buffer) {
    const std::size_t n = pending.size() < buffer.size() ? pending.size() : buffer.size();
    pending.copy(buffer.data(), n);
    pending.erase(0, n);
    return n;
}

bool rawModeHeld() {
    std::lock_guard lock(gModeMutex);
    return gHeld;
}

// The bytes of the key events waiting in the console (at least one event;
// perhaps no bytes). In raw mode keys are read as events rather than
// characters: a console without virtual-terminal input reports an arrow or
// a function key as a key without a character, which a read of characters
// drops.
base::Result<std::string> readKeys(HANDLE in, const std::stop_token& stop) {
    if (auto ready = windows::waitOrStop(in, stop, "standard input"); !ready) {
        return base::fail(ready.error());
    }
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (::ReadConsoleInputW(in, records, static_cast<DWORD>(std::size(records)), &count) == 0) {
        return base::fail(windows::lastError("read standard input"));
    }
    std::string bytes;
    for (DWORD i = 0; i < count; ++i) {
        if (records[i].EventType != KEY_EVENT) {
            continue;
        }
        const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
        bytes += gInput.keys.decode(ConsoleKey{k.bKeyDown != 0, k.wVirtualKeyCode,
                                               static_cast<char16_t>(k.uChar.UnicodeChar), k.wRepeatCount,
                                               k.dwControlKeyState});
    }
    return bytes;
}

// The characters the console's own reading gives (line editing and all,
// as the mode says).
base::Result<std::string> readChars(HANDLE in, const std::stop_token& stop) {
    auto ready = windows::waitConsoleChar(in, stop);
    if (!ready) {
        return base::fail(ready.error());
    }
    wchar_t chars[2048];
    DWORD count = 0;
    if (::ReadConsoleW(in, chars, static_cast<DWORD>(std::size(chars)), &count, nullptr) == 0) {
        return base::fail(windows::lastError("read standard input"));
    }
    // wchar_t is UTF-16 here.
    return gInput.decoder.decode(std::u16string_view(reinterpret_cast<const char16_t*>(chars), count));
}

base::Result<std::size_t> readConsole(HANDLE in, std::span<char> buffer, std::stop_token stop) {
    std::lock_guard lock(gInput.mu);
    if (!gInput.pending.empty()) {
        return deliver(gInput.pending, buffer);
    }
    if (gInput.ended) {
        return std::size_t{0};
    }
    for (;;) {
        if (stop.stop_requested()) {
            return base::fail(base::Error::canceled());
        }
        auto got = rawModeHeld() ? readKeys(in, stop) : readChars(in, stop);
        if (!got) {
            return base::fail(got.error());
        }
        // Ctrl-Z ends the input: what came before it is still delivered.
        if (const auto z = got->find('\x1A'); z != std::string::npos) {
            got->resize(z);
            gInput.ended = true;
        }
        gInput.pending += *got;
        if (!gInput.pending.empty()) {
            return deliver(gInput.pending, buffer);
        }
        if (gInput.ended) {
            return std::size_t{0};
        }
        // Only half of a surrogate pair, or no key that makes bytes, so far.
    }
}

}  // namespace

base::Status detail::holdRawMode() {
    std::lock_guard lock(gModeMutex);
    if (gHeld) {
        return base::fail(alreadyHeld());
    }
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (::GetConsoleMode(in, &saved) == 0) {
        return base::fail(windows::lastError("console: read console mode"));
    }
    // Keys arrive one by one, unechoed, Ctrl-C as a byte, special keys as
    // escape sequences; every other bit (quick edit, insert mode, window and
    // mouse input) stays as the user has it.
    DWORD raw = saved & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (::SetConsoleMode(in, raw) == 0) {
        const DWORD err = ::GetLastError();
        (void)::SetConsoleMode(in, saved);
        return base::fail(windows::winError("console: set console mode", err));
    }
    gSavedMode = saved;
    gHeld = true;
    return {};
}

void detail::releaseRawMode() noexcept {
    std::lock_guard lock(gModeMutex);
    (void)::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
    gHeld = false;
}

void detail::restoreHeldModeForExit() noexcept {
    if (gHeld) {
        (void)::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
    }
}

bool detail::stderrIsTerminal() noexcept {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<WindowSize> windowSize() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) {
        return std::nullopt;
    }
    // The visible window, not the buffer with its scroll-back; the console
    // reports 16-bit coordinates.
    const auto cols = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
    const auto rows = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1);
    if (cols <= 0 || rows <= 0) {
        return std::nullopt;
    }
    return WindowSize{cols, rows};
}

base::Result<std::size_t> readInput(std::span<char> buffer, std::stop_token stop) {
    if (stop.stop_requested()) {
        return base::fail(base::Error::canceled());
    }
    if (buffer.empty()) {
        return base::fail(base::ErrorKind::Invalid, "read standard input: empty buffer");
    }
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(in, &mode) != 0) {
        return readConsole(in, buffer, std::move(stop));
    }
    return windows::readHandle(in, buffer, std::move(stop), "standard input");
}

base::Status writeOutput(std::string_view bytes) {
    return windows::writeStd(STD_OUTPUT_HANDLE, bytes, "standard output");
}

}  // namespace vornlet::platform
