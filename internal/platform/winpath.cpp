#include "internal/platform/winpath.h"

#include <algorithm>

namespace vornlet::platform {

std::string extendedLengthPath(std::string_view full) {
    std::string path(full);
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\") || path.starts_with("\\??\\")) {
        return std::string(full);
    }
    const bool drive = path.size() >= 3 && path[1] == ':' && path[2] == '\\' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (drive) {
        return "\\\\?\\" + path;
    }
    if (path.size() > 2 && path.starts_with("\\\\") && path[2] != '\\') {
        return "\\\\?\\UNC\\" + path.substr(2);
    }
    return std::string(full);
}

}  // namespace vornlet::platform
