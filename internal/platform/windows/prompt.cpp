#include "internal/platform/prompt.h"

#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/detail.h"
#include "internal/platform/windows/stdio.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

namespace {

base::Error endOfInput() { return base::Error(base::ErrorKind::EndOfInput, "EOF"); }

// Whether `stop` is requested within `ms` milliseconds (looked at every few
// milliseconds, as windows::waitOrStop does, and for the same reason).
bool stoppedWithin(const std::stop_token& stop, DWORD ms) {
    constexpr DWORD kStopPollMs = 20;
    for (DWORD waited = 0; !stop.stop_requested(); waited += kStopPollMs) {
        if (waited >= ms) {
            return false;
        }
        ::Sleep(kStopPollMs);
    }
    return true;
}

// A console read of whatever the console gives in its current mode (in line
// mode: up to the Enter key), as UTF-8. Ctrl-Z ends the input: `ended` is
// set and the text before it is returned.
base::Result<std::string> readConsoleChunk(HANDLE in, const std::stop_token& stop, base::Utf16Decoder& decoder,
                                           bool& ended, const char* what) {
    for (;;) {
        if (stop.stop_requested()) {
            return base::fail(base::Error::canceled());
        }
        auto ready = windows::waitConsoleChar(in, stop);
        if (!ready) {
            return base::fail(ready.error());
        }
        wchar_t chars[1024];
        DWORD count = 0;
        ::SetLastError(ERROR_SUCCESS);
        const BOOL ok = ::ReadConsoleW(in, chars, static_cast<DWORD>(std::size(chars)), &count, nullptr);
        const DWORD err = ::GetLastError();
        if (!ok || (count == 0 && err == ERROR_OPERATION_ABORTED)) {
            // Ctrl-C in line mode ends the read with nothing; the console
            // runs the control handler on a thread of its own, so give the
            // interrupt watch a moment to end the session context.
            if (ok || err == ERROR_OPERATION_ABORTED) {
                if (stoppedWithin(stop, 500)) {
                    return base::fail(base::Error::canceled());
                }
                continue;
            }
            return base::fail(windows::winError(what, err));
        }
        std::wstring_view got(chars, count);
        if (const auto z = got.find(L'\x1A'); z != std::wstring_view::npos) {
            got = got.substr(0, z);
            ended = true;
        }
        // wchar_t is UTF-16 here.
        std::string text =
            decoder.decode(std::u16string_view(reinterpret_cast<const char16_t*>(got.data()), got.size()));
        if (!text.empty() || ended) {
            return text;
        }
    }
}

// Restores a console input mode on every way out.
struct ModeRestore {
    HANDLE in;
    DWORD mode;
    ~ModeRestore() { (void)::SetConsoleMode(in, mode); }
};

}  // namespace

void writeStdout(std::string_view text) { (void)windows::writeStd(STD_OUTPUT_HANDLE, text, "standard output"); }

bool stdinIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}
void writeStderr(std::string_view text) { (void)windows::writeStd(STD_ERROR_HANDLE, text, "standard error"); }

LineRead readStdinLine(std::size_t bufferSize, std::stop_token stop) {
    LineRead result;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(in, &mode) != 0) {
        base::Utf16Decoder decoder;
        bool ended = false;
        for (;;) {
            auto chunk = readConsoleChunk(in, stop, decoder, ended, "read standard input");
            if (!chunk) {
                result.error = chunk.error();
                return result;
            }
            if (const auto lf = chunk->find('\n'); lf != std::string::npos) {
                result.text.append(*chunk, 0, lf + 1);
                return result;
            }
            result.text.append(*chunk);
            if (ended) {
                result.error = endOfInput();
                return result;
            }
        }
    }
    std::vector<char> buf(bufferSize > 0 ? bufferSize : 1);
    for (;;) {
        auto n = windows::readHandle(in, buf, stop, "standard input");
        if (!n) {
            result.error = n.error();
            return result;
        }
        if (*n == 0) {
            result.error = endOfInput();
            return result;
        }
        const std::string_view chunk(buf.data(), *n);
        if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
            // The rest of this chunk goes with the buffer.
            result.text.append(chunk.substr(0, lf + 1));
            return result;
        }
        result.text.append(chunk);
    }
}

base::Result<std::string> readSecretLine(std::stop_token stop) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (::GetConsoleMode(in, &saved) == 0) {
        const DWORD err = ::GetLastError();
        return base::fail(base::Error(base::ErrorKind::NoTerminal, "read password: standard input is not a console",
                                      static_cast<int>(err)));
    }
    // Line editing on, echo off; Ctrl-C stays an interrupt.
    const DWORD quiet = (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    if (::SetConsoleMode(in, quiet) == 0) {
        return base::fail(windows::lastError("read password"));
    }
    const ModeRestore restore{in, saved};

    base::Utf16Decoder decoder;
    bool ended = false;
    std::string line;
    for (;;) {
        auto chunk = readConsoleChunk(in, stop, decoder, ended, "read password");
        if (!chunk) {
            return base::fail(chunk.error());
        }
        for (const char c : *chunk) {
            if (detail::takeSecretKey(line, c)) {
                return line;
            }
        }
        if (ended) {
            if (line.empty()) {
                return base::fail(endOfInput());
            }
            return line;
        }
    }
}

}  // namespace vornlet::platform
