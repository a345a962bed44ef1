// The form of a Windows path that passes the 260-character limit of the
// classic calls. Pure and portable, so that every system can test it; only
// the Windows layer uses it.
#pragma once

#include <string>
#include <string_view>

namespace vornlet::platform {

// `full` (a full Windows path: "C:\dir\f", "\\server\share\f") with the
// extended-length prefix: "\\?\C:\dir\f", "\\?\UNC\server\share\f". The
// system then takes the path as it is, without folding "." or ".." and
// without turning '/' into '\', so '/' is turned here; a path that already
// has a prefix ("\\?\", "\\.\"), and anything that is not a full path, comes
// back unchanged.
[[nodiscard]] std::string extendedLengthPath(std::string_view full);

}  // namespace vornlet::platform
