// The background sync loop: one round at once, then one every 2 s.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "internal/control/client.h"

namespace vornlet::cmd {

// Returns only after the session context has ended.
void runSync(std::stop_token stop, std::string root, control::Client client, std::string cdk, std::string sessionToken,
             control::ConnectionResponse conn);

// Decides which round failures reach the user: each cause once, and again
// only after it changed or a round went well in between, so that a sync
// that has stopped says so without repeating itself every 2 s.
class FailureReport {
public:
    // Takes the verdict of a round: an empty cause for a round that went
    // well, else a key that stays the same while the cause does, and the
    // message for it. Gives the message to print, or nothing.
    [[nodiscard]] std::optional<std::string> next(const std::string& cause, std::string message);

private:
    std::string last_;
};

// The host name, or "vornlet" when it cannot be read or is empty.
[[nodiscard]] std::string deviceName();

}  // namespace vornlet::cmd
