#include "internal/platform/windows/stdio.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace vornlet::platform::windows {

namespace {

struct ConsoleOut {
    std::mutex mu;
    std::string carry;
};

ConsoleOut gStdout;
ConsoleOut gStderr;

base::Status writeConsole(HANDLE h, ConsoleOut& out, std::string_view bytes, const char* what) {
    std::lock_guard lock(out.mu);
    std::string text = std::move(out.carry);
    out.carry.clear();
    text.append(bytes);
    const std::size_t tail = base::incompleteUtf8Tail(text);
    out.carry.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
    const std::wstring wide = widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        // Large writes are split: the console host has a limit per call.
        const DWORD piece = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
        DWORD written = 0;
        if (::WriteConsoleW(h, rest.data(), piece, &written, nullptr) == 0) {
            return base::fail(lastError(std::string("write ") + what));
        }
        if (written == 0) {
            break;
        }
        rest.remove_prefix(written);
    }
    return {};
}

}  // namespace

base::Status writeStd(DWORD which, std::string_view bytes, const char* what) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return base::fail(winError(std::string("write ") + what, ERROR_INVALID_HANDLE));
    }
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode) != 0) {
        return writeConsole(h, which == STD_ERROR_HANDLE ? gStderr : gStdout, bytes, what);
    }
    while (!bytes.empty()) {
        const DWORD piece = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (::WriteFile(h, bytes.data(), piece, &written, nullptr) == 0) {
            return base::fail(lastError(std::string("write ") + what));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

base::Result<bool> waitOrStop(HANDLE h, const std::stop_token& stop, const char* what, DWORD timeoutMs) {
    // How often a wait looks at the stop: well below what a person notices.
    constexpr DWORD kStopPollMs = 20;
    const ULONGLONG started = ::GetTickCount64();
    for (;;) {
        if (stop.stop_requested()) {
            return base::fail(base::Error::canceled());
        }
        DWORD slice = kStopPollMs;
        if (timeoutMs != INFINITE) {
            const ULONGLONG spent = ::GetTickCount64() - started;
            if (spent >= timeoutMs) {
                return false;
            }
            slice = static_cast<DWORD>(std::min<ULONGLONG>(slice, timeoutMs - spent));
        }
        const DWORD r = ::WaitForSingleObject(h, slice);
        if (r == WAIT_OBJECT_0) {
            if (stop.stop_requested()) {
                return base::fail(base::Error::canceled());
            }
            return true;
        }
        if (r != WAIT_TIMEOUT) {
            return base::fail(lastError(std::string("read ") + what + ": wait"));
        }
    }
}

base::Result<bool> waitConsoleChar(HANDLE in, const std::stop_token& stop) {
    std::vector<INPUT_RECORD> records(64);
    for (;;) {
        if (auto ready = waitOrStop(in, stop, "standard input"); !ready) {
            return base::fail(ready.error());
        }
        DWORD count = 0;
        if (::PeekConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &count) == 0) {
            return base::fail(lastError("read standard input"));
        }
        for (DWORD i = 0; i < count; ++i) {
            const INPUT_RECORD& rec = records[i];
            if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
                rec.Event.KeyEvent.uChar.UnicodeChar != 0) {
                return true;
            }
        }
        // Nothing a read would return: drop those records, or the handle
        // stays signalled and ReadConsoleW would block on them.
        if (count > 0) {
            DWORD dropped = 0;
            if (::ReadConsoleInputW(in, records.data(), count, &dropped) == 0) {
                return base::fail(lastError("read standard input"));
            }
        }
    }
}

base::Result<std::size_t> readHandle(HANDLE h, std::span<char> buffer, std::stop_token stop, const char* what) {
    if (stop.stop_requested()) {
        return base::fail(base::Error::canceled());
    }
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                          DUPLICATE_SAME_ACCESS) == 0) {
        return base::fail(lastError(std::string("read ") + what));
    }
    Handle thread(self);
    std::atomic<bool> done{false};
    {
        // A pipe read cannot wait on an event beside it; the stop cancels the
        // blocking call instead. RACE: the stop may come just before ReadFile
        // starts, when there is nothing to cancel yet, so the callback tries
        // again for a while. It gives up after that rather than hold the
        // thread that asked for the stop: a system that cannot cancel such a
        // read (wine cannot) ends it only when input comes or the pipe closes.
        std::stop_callback onStop(stop, [&] {
            for (int attempt = 0; attempt < 200 && !done.load(); ++attempt) {
                if (::CancelSynchronousIo(thread.get()) != 0) {
                    break;
                }
                ::Sleep(1);
            }
        });
        DWORD n = 0;
        const BOOL ok = ::ReadFile(
            h, buffer.data(), static_cast<DWORD>(buffer.size() > (1u << 30) ? (1u << 30) : buffer.size()), &n, nullptr);
        const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
        done.store(true);
        if (ok) {
            return static_cast<std::size_t>(n);
        }
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
            return std::size_t{0};
        }
        if (err == ERROR_OPERATION_ABORTED && stop.stop_requested()) {
            return base::fail(base::Error::canceled());
        }
        return base::fail(winError(std::string("read ") + what, err));
    }
}

}  // namespace vornlet::platform::windows
