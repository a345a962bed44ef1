// Prints the input mode of a console in hex, or "none" when there is no
// console to read it from.
//
//   console_probe.exe              the console it runs in (run it there,
//                                  its output redirected to a file)
//   console_probe.exe --of NAME    the console of the running program NAME
//                                  (attached from outside, while that
//                                  program still runs)
#include <windows.h>

// After <windows.h>, which it needs first.
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD processNamed(const std::wstring& name) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) {
            found = entry.th32ProcessID;
        }
    }
    ::CloseHandle(snapshot);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (argc == 3 && std::string(argv[1]) == "--of") {
        const std::string name = argv[2];  // ASCII
        const DWORD pid = processNamed(std::wstring(name.begin(), name.end()));
        ::FreeConsole();
        if (pid == 0 || ::AttachConsole(pid) == 0) {
            std::puts("none");
            return 1;
        }
        in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    DWORD mode = 0;
    if (::GetConsoleMode(in, &mode) == 0) {
        std::puts("none");
        return 1;
    }
    std::printf("%04lx\n", static_cast<unsigned long>(mode));
    return 0;
}
