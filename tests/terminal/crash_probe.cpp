// The program's way out when something throws from the terminal:
// crash_probe main|thread runs the driver as the program does (runProcess
// over the process's own hooks) with a terminal that holds the console in
// raw mode, waits for a key and then throws, on its own thread ("main") or
// on another one ("thread"). The control API is scripted; the address and
// the key come from the environment.
#include <sys/resource.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/vornlet/driver.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"

namespace {

using namespace vornlet;

void throwFromTerminal() { throw std::runtime_error("thrown from the terminal"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string where = argv[1];
    // An abort here is expected: no core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    auto terminal = [where](std::stop_token stop, control::ConnectionResponse) -> base::Result<cmd::TerminalOutcome> {
        auto guard = platform::RawModeGuard::enable();
        if (!guard) {
            return base::fail(guard.error());
        }
        std::vector<char> key(1);
        (void)platform::readInput(key, stop);
        if (where == "thread") {
            std::thread(throwFromTerminal).join();
        }
        throwFromTerminal();
        return cmd::TerminalOutcome{};
    };
    auto sync = [](std::stop_token stop, std::string, control::Client, std::string, std::string,
                   control::ConnectionResponse) { (void)base::sleepFor(stop, std::chrono::hours(1)); };
    cmd::DriverHooks hooks = cmd::processHooks(terminal, sync);
    hooks.exchange = [](std::stop_token, const control::Client&, std::string_view) {
        return base::Result<std::string>("session-token");
    };
    hooks.connection = [](std::stop_token, const control::Client&, std::string_view) {
        control::ConnectionResponse conn;
        conn.ProjectSlug = "demo";
        conn.SyncMode = "normal";
        return base::Result<control::ConnectionResponse>(conn);
    };
    const std::vector<std::string> args = {"crash_probe"};
    platform::exitNow(cmd::runProcess(args, hooks));
}
