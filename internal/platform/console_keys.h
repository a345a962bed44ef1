// The bytes a terminal sends for the keys a Windows console reports. Pure
// and portable, so that every system can test it; only the Windows console
// layer uses it.
//
// With virtual-terminal input (Windows 10 and later) the console itself
// turns special keys into escape sequences, delivered as characters; a
// console without it (older hosts, wine's) reports them as keys without a
// character. Both reach the remote side as the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/strings.h"

namespace vornlet::platform {

// One KEY_EVENT_RECORD, in portable types.
struct ConsoleKey {
    bool down = false;
    std::uint16_t virtualKey = 0;  // VK_*
    char16_t unit = 0;             // the UTF-16 code unit typed; 0 for none
    std::uint16_t repeat = 1;
    std::uint32_t modifiers = 0;  // the control-key state (*_ALT_PRESSED, *_CTRL_PRESSED, SHIFT_PRESSED)
};

class ConsoleKeyDecoder {
public:
    // The bytes for one event: its character as UTF-8 (a surrogate pair may
    // span two events), or the xterm sequence of an arrow, editing or
    // function key without one; nothing for a release or any other key.
    [[nodiscard]] std::string decode(const ConsoleKey& key);

private:
    base::Utf16Decoder text_;
};

}  // namespace vornlet::platform
