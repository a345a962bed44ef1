// Command line of the development server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vornlet::devserver {

struct Counters {
    std::int64_t fiveHourUsed = 0;
    std::int64_t fiveHourLimit = 100;
    std::int64_t sevenDayUsed = 0;
    std::int64_t sevenDayLimit = 1000;
    std::int64_t diskUsed = 0;
    std::int64_t diskLimit = 10240;
};

struct Options {
    std::string workspace;
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 0;
    std::string portFile;
    std::string stateDir;
    std::vector<std::string> cdks;
    std::string slug = "demo";
    std::string syncMode = "normal";
    bool cleanup = false;
    bool over = false;
    std::string overReason;
    Counters counters;
    std::string tlsCert;
    std::string tlsKey;
    std::string shell;         // empty: the user's login shell
    std::int64_t failConnection = 0;
    std::int64_t failExchange = 0;
    bool help = false;
};

// Parses argv[1..]. The state directory defaults to the workspace path with
// ".devserver" appended (a sibling of the workspace), the keys to "dev-cdk".
[[nodiscard]] base::Result<Options> parseOptions(const std::vector<std::string>& args);

[[nodiscard]] std::string usageText();

}  // namespace vornlet::devserver
