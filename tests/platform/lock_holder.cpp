// A process of its own for the lock tests: takes the lock of the file named
// by its argument, says on standard output what came of it ("held", or
// "refused" and the holder's id, or "error" and the text), and keeps the
// lock until its standard input ends.
#include <cstdio>
#include <string>

#include "internal/platform/lock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lock_holder FILE\n", stderr);
        return 2;
    }
    auto lock = vornlet::platform::ProcessLock::tryTake(argv[1], 0644);
    if (!lock) {
        std::printf("error %s\n", lock.error().message().c_str());
    } else if (lock->held()) {
        std::printf("held\n");
    } else {
        std::printf("refused %s\n", lock->holder() ? std::to_string(*lock->holder()).c_str() : "unknown");
    }
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
