#include <string>
#include <vector>

#include "cmd/vornlet/driver.h"
#include "cmd/vornlet/sync_loop.h"
#include "cmd/vornlet/terminal.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
    vornlet::platform::ignoreBrokenPipe();
    vornlet::platform::giveBackLargeBlocks();
    const std::vector<std::string> args = vornlet::platform::commandLine(argc, argv);
    const int status =
        vornlet::cmd::runProcess(args, vornlet::cmd::processHooks(vornlet::cmd::runTerminal, vornlet::cmd::runSync));
    // The terminal's output task may still be blocked in a receive; end the
    // process without running static destructors underneath it. Everything
    // the program prints has been written with write() already.
    vornlet::platform::exitNow(status);
}
