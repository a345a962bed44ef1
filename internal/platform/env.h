// What the process knows about its surroundings: environment variables, the
// user's home directory and the machine's host name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

// The value of an environment variable; the empty text when it is unset.
[[nodiscard]] std::string getEnv(std::string_view name);

// The user's home directory: $HOME when set and not empty, otherwise the
// account database's entry for the current user.
[[nodiscard]] base::Result<std::string> homeDir();

// The machine's host name as the system reports it.
[[nodiscard]] base::Result<std::string> hostName();

}  // namespace vornlet::platform
