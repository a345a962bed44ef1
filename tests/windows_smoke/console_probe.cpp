// Prints the input mode of the console it runs in, in hex, or "none" when
// standard input is no console. Run from the console under test with its
// output redirected to a file.
#include <windows.h>

#include <cstdio>

int main() {
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) == 0) {
        std::puts("none");
        return 1;
    }
    std::printf("%04lx\n", static_cast<unsigned long>(mode));
    return 0;
}
