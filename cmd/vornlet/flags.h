// The command line: -api, -version and the positional arguments, parsed the
// conventional single-dash way.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornlet::cmd {

struct Flags {
    std::string api;                // -api as typed
    bool version = false;           // -version
    std::vector<std::string> args;  // what is left after the flags
};

// Why parsing ended the process: the text for standard error (a message
// line and the usage text, or the usage text alone for -h/-help) and the
// exit status (2 or 0).
struct FlagExit {
    int status = 2;
    std::string text;
};

// Parses `args` (without the program name); `program` is the path the
// program was invoked by, for the usage text.
[[nodiscard]] std::expected<Flags, FlagExit> parseFlags(std::string_view program, std::span<const std::string> args);

[[nodiscard]] std::string flagUsage(std::string_view program);

}  // namespace vornlet::cmd
