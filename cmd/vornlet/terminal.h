// The interactive remote terminal over one WebSocket connection.
#pragma once

#include <memory>
#include <stop_token>

#include "internal/base/error.h"
#include "internal/control/client.h"
#include "internal/net/websocket.h"

namespace vornlet::cmd {

// Runs one terminal session: raw console, input out at once, remote output
// printed unchanged, window-size reports. Returns no error when standard
// input ends (or the session context ends); the dial's error, or the error
// of a failed send of input, otherwise.
[[nodiscard]] base::Status runTerminal(std::stop_token stop, control::ConnectionResponse conn);

// Sends a size report at each 500 ms tick when the window size changed.
void resizeLoop(std::stop_token stop, std::shared_ptr<net::WebSocket> conn);

}  // namespace vornlet::cmd
