// The user's stored settings (server address and access key) and where each
// value comes from at start-up: flag, environment, stored file or a prompt.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::cmd {

// What "config.json" holds. Both members are always written.
struct localConfig {
    std::string API;  // normalised server address
    std::string CDK;  // access key, trimmed when it was typed
};

// Maps a variable name to its value; the empty text when unset.
using EnvLookup = std::function<std::string(std::string_view)>;
// Shows a prompt and gives what was typed.
using Prompt = std::function<base::Result<std::string>(std::string_view)>;

// The example address shown in the -api help and in the address prompt.
inline constexpr std::string_view kExampleAPI = "https://vornlet.example.com";

// The home directory joined with ".vuk"; the relative ".vuk" when the home
// directory cannot be had.
[[nodiscard]] std::string configDir();
// The same, given what the platform said about the home directory.
[[nodiscard]] std::string configDirFor(const base::Result<std::string>& home);

[[nodiscard]] std::string configPath(std::string_view dir);
[[nodiscard]] std::string legacyPath(std::string_view dir);

// Reads "config.json"; without it, migrates the legacy key file (once).
[[nodiscard]] base::Result<localConfig> loadLocalConfig(const std::string& dir);
// Writes "config.json" in place (directory 0700, file 0600).
[[nodiscard]] base::Status saveLocalConfig(const std::string& dir, std::string_view api, std::string_view cdk);
// Removes "config.json" and then the legacy key file; absent files are fine.
[[nodiscard]] base::Status clearLocalConfig(const std::string& dir);
// Forgets the stored key and keeps the address (the whole file when it
// cannot be read).
[[nodiscard]] base::Status clearCDKField(const std::string& dir);

// Checks a server address and brings it into the form the control client
// appends its paths to.
[[nodiscard]] base::Result<std::string> normalizeAPI(std::string_view text);

// The server address: the -api value (saved), VUK_API, the stored address,
// or the prompt's answer (saved), first that applies.
[[nodiscard]] base::Result<std::string> resolveAPI(const std::string& dir, std::string_view flagValue,
                                                   const EnvLookup& env, const Prompt& promptLine);
// The access key: VUK_CDK, the stored key, or the prompt's answer (saved).
[[nodiscard]] base::Result<std::string> resolveCDK(const std::string& dir, const EnvLookup& env,
                                                   const Prompt& promptSecret);

}  // namespace vornlet::cmd
