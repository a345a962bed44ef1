// The session driver: from the command line to the end of the process.
//
// Everything the driver touches outside itself comes in through DriverHooks,
// so that the whole start-up and session loop can run in a test with fakes;
// main() passes the real process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/vornlet/config.h"
#include "cmd/vornlet/terminal.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/control/client.h"

namespace vornlet::cmd {

inline constexpr std::string_view kProgramName = "vornlet";
inline constexpr std::string_view kVersion = "v0.1.0";

// The session context and its stop operation.
class SessionContext {
public:
    virtual ~SessionContext() = default;
    [[nodiscard]] virtual std::stop_token token() const = 0;
    // Ends the context and uninstalls whatever ends it.
    virtual void stop() = 0;
};

struct DriverHooks {
    // Standard output and standard error; each call is one whole message.
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;

    EnvLookup env;
    std::function<std::string()> configDir;
    // Installs the interrupt watch.
    std::function<base::Result<std::unique_ptr<SessionContext>>()> watchInterrupt;
    // The address prompt and the key prompt; the context may cut them short.
    std::function<base::Result<std::string>(std::string_view, std::stop_token)> promptLine;
    std::function<base::Result<std::string>(std::string_view, std::stop_token)> promptSecret;
    std::function<base::Result<std::string>()> workingDir;

    std::function<base::Result<std::string>(std::stop_token, const control::Client&, std::string_view)> exchange;
    std::function<base::Result<control::ConnectionResponse>(std::stop_token, const control::Client&, std::string_view)>
        connection;
    std::function<base::Result<TerminalOutcome>(std::stop_token, control::ConnectionResponse)> terminal;
    std::function<void(std::stop_token, std::string, control::Client, std::string, std::string,
                       control::ConnectionResponse)>
        sync;
    // The pause after a failed re-exchange.
    std::function<void(std::stop_token, base::Duration)> sleep;
    // For `status`: the wall clock, and whether a process id is in use.
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<bool(unsigned long)> processExists;
};

// The status line, with its line feed.
[[nodiscard]] std::string statusLine(const control::ConnectionResponse& conn);

// The real process: its standard streams and environment, the home
// directory, Ctrl-C, the console prompts, the control API and base::sleepFor,
// with the remote terminal and the sync loop given by the caller.
[[nodiscard]] DriverHooks processHooks(decltype(DriverHooks::terminal) terminal, decltype(DriverHooks::sync) sync);

// Runs the program with `args` (args[0] is the program path as invoked) and
// returns the exit status: 0 after -version, -h, logout or the interrupt, 1
// for a start-up failure, 2 for a malformed command line; `status` gives
// those of status_cmd.h.
[[nodiscard]] int runMain(std::span<const std::string> args, const DriverHooks& hooks);

// runMain as the whole process, with the console given back on the ways out
// that no guard sees to: an exception out of runMain (its guards restore the
// console as it passes them) is reported on standard error and gives status
// 1; one that escapes any other thread reaches std::terminate, which gives
// the console mode back before the process aborts.
[[nodiscard]] int runProcess(std::span<const std::string> args, const DriverHooks& hooks);

}  // namespace vornlet::cmd
