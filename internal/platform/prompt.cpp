// The parts of the prompts that are the same on every system.
#include "internal/platform/detail.h"

namespace vornlet::platform::detail {

bool takeSecretKey(std::string& line, char c) {
    switch (c) {
        case '\b':
        case 0x7f:
            if (!line.empty()) {
                line.pop_back();
            }
            return false;
        case '\n':
            return true;
        case '\r':
            return false;
        default:
            line.push_back(c);
            return false;
    }
}

}  // namespace vornlet::platform::detail
