// Holds a file open the way an editor does on Windows: reading it, while
// letting others write, rename and remove it (FILE_SHARE_DELETE), until its
// standard input ends. Prints "held" once the file is open.
//
//   hold_open.exe FILE
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hold_open FILE\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "open %s: error %lu\n", path.c_str(), static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char buf[256];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) != 0 && n > 0) {
    }
    ::CloseHandle(file);
    return 0;
}
