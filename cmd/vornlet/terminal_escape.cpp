#include "cmd/vornlet/terminal_escape.h"

namespace vornlet::cmd {

bool EscapeDetector::feed(std::string_view keys, std::string& send) {
    send.clear();
    send.reserve(keys.size() + 1);
    for (const char c : keys) {
        if (tildeHeld_) {
            tildeHeld_ = false;
            if (c == '.') {
                return true;
            }
            send.push_back('~');
            if (c == '~') {
                lineStart_ = false;
                continue;
            }
        } else if (lineStart_ && c == '~') {
            tildeHeld_ = true;
            continue;
        }
        send.push_back(c);
        // Enter is a carriage return in raw mode; a line feed starts a line
        // too (Ctrl-J, or a paste from a file with Unix line ends).
        lineStart_ = c == '\r' || c == '\n';
    }
    return false;
}

}  // namespace vornlet::cmd
