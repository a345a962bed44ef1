// The interactive remote terminal over one WebSocket connection.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"
#include "internal/control/client.h"
#include "internal/net/websocket.h"

namespace vornlet::cmd {

// How a terminal session that was opened came to its end.
enum class TerminalEnd {
    InputEnded,    // standard input ended, or the session context did
    RemoteClosed,  // the connection ended: the remote side closed it, or it failed
    EscapeTyped,   // the user typed "~." at the start of a line
};

struct TerminalOutcome {
    TerminalEnd end = TerminalEnd::InputEnded;
    // RemoteClosed: what the connection reported.
    std::optional<base::Error> cause;
};

// Runs one terminal session: raw console, input out at once, remote output
// printed unchanged, window-size reports. Gives how the session ended, or
// the dial's error when it never opened. The end of the connection is
// noticed at once, not at the next key. Keys typed at a console pass an
// EscapeDetector: "~." at the start of a line ends the session. Whenever it
// ends, the console's mode is given back before this returns, and a line the
// remote output left unfinished on the console is ended, so that what the
// caller prints next starts a line of its own.
[[nodiscard]] base::Result<TerminalOutcome> runTerminal(std::stop_token stop, control::ConnectionResponse conn);

// Sends a size report at each 500 ms tick when the window size changed.
void resizeLoop(std::stop_token stop, std::shared_ptr<net::WebSocket> conn);

}  // namespace vornlet::cmd
