// The way out of the remote terminal that needs no cooperation from the
// remote side: "~." typed at the start of a line. Pure, so every rule of it
// can be tested without a console.
#pragma once

#include <string>
#include <string_view>

namespace vornlet::cmd {

// Watches the keys typed into the remote terminal for the escape. At the
// start of a line (the start of the session, or after a carriage return or
// a line feed) a "~" is held back until the next key: "~." ends the
// terminal, "~~" sends one "~", and "~" followed by anything else sends both
// as typed. A "~" anywhere else is an ordinary key. Keys arrive in reads of
// any size, so a held "~" carries over from one read to the next.
class EscapeDetector {
public:
    // Takes the keys of one read and replaces `send` with the bytes to send
    // for them. Returns true when they hold the escape: `send` then has the
    // keys before it, and the keys after it are dropped.
    bool feed(std::string_view keys, std::string& send);

private:
    bool lineStart_ = true;
    bool tildeHeld_ = false;
};

}  // namespace vornlet::cmd
