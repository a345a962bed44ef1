// Logging in: the access key for a session token.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/control/client.h"

namespace vornlet::cmd {

// Exchanges the access key; gives the reply's session token or the error.
[[nodiscard]] base::Result<std::string> exchangeSession(std::stop_token stop, const control::Client& client,
                                                        std::string_view cdk);

}  // namespace vornlet::cmd
