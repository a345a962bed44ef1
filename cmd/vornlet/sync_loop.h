// The background sync loop: one round at once, then one every 2 s.
#pragma once

#include <stop_token>
#include <string>

#include "internal/control/client.h"

namespace vornlet::cmd {

// Returns only after the session context has ended.
void runSync(std::stop_token stop, std::string root, control::Client client, std::string cdk,
             std::string sessionToken, control::ConnectionResponse conn);

// The host name, or "vornlet" when it cannot be read or is empty.
[[nodiscard]] std::string deviceName();

}  // namespace vornlet::cmd
