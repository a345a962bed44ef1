// Command line of the development server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vornlet::devserver {

// The environment variable an access key may come from.
inline constexpr const char* kKeyVariable = "VORNLET_DEVSERVER_CDK";

// Disk figures (the disk counters and the limit enforced on uploads) are in
// these units.
inline constexpr std::int64_t kDiskUnit = 1024 * 1024;

struct Counters {
    std::int64_t fiveHourUsed = 0;
    std::int64_t fiveHourLimit = 100;
    std::int64_t sevenDayUsed = 0;
    std::int64_t sevenDayLimit = 1000;
    std::int64_t diskUsed = 0;  // used by the project besides the workspace
    std::int64_t diskLimit = 10240;
};

struct Options {
    std::string workspace;
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 0;
    std::string portFile;
    std::string stateDir;
    std::vector<std::string> cdkFiles;
    std::vector<std::string> cdks;  // filled by loadKeys, never from the command line
    std::string slug = "demo";
    std::string syncMode = "normal";
    bool cleanup = false;
    bool over = false;
    std::string overReason;
    Counters counters;
    std::string tlsCert;
    std::string tlsKey;
    std::string shell;  // empty: the user's login shell
    bool testHooks = false;
    std::int64_t failConnection = 0;
    std::int64_t failExchange = 0;
    std::int64_t maxConnections = 64;
    std::int64_t requestDeadlineSeconds = 10;
    std::int64_t tokenTtlSeconds = 3600;
    bool help = false;
};

// Parses argv[1..]. The state directory defaults to the workspace path with
// ".devserver" appended (a sibling of the workspace). No key comes from
// here: see loadKeys.
[[nodiscard]] base::Result<Options> parseOptions(const std::vector<std::string>& args);

// Fills opt.cdks: every key of every --cdk-file (one a line), or else the
// key in `fromEnvironment` (the value of kKeyVariable, if set). Invalid when
// neither gives a key, naming both ways to give one.
[[nodiscard]] base::Status loadKeys(Options& opt, const std::optional<std::string>& fromEnvironment);

[[nodiscard]] std::string usageText();

}  // namespace vornlet::devserver
