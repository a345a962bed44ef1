#include "internal/platform/process.h"

// win32.h brings <windows.h>, which <shellapi.h> needs first.
#include "internal/platform/windows/win32.h"

#include <shellapi.h>

#include <cstdlib>

namespace vornlet::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (wide == nullptr) {
        // Out of memory, practically: the code-page arguments are better
        // than none.
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        args.push_back(windows::narrow(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

// Windows has no broken-pipe signal: a write to a pipe whose reader has gone
// fails with ERROR_NO_DATA and is reported like any other failed write.
void ignoreBrokenPipe() {}

void giveBackLargeBlocks() {}

void exitNow(int status) {
    // Does not return for the calling process; the fallback is for the
    // impossible case that it does.
    (void)::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

unsigned long processId() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

bool processExists(unsigned long id) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (h == nullptr) {
        // A process of another account that we may not look at still exists.
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(h, &code) != 0 && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

}  // namespace vornlet::platform
