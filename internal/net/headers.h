// What may stand in an HTTP request's method and header lines, checked
// before anything is sent by every HTTP and WebSocket implementation.
#pragma once

#include <string_view>

namespace vornlet::net {

// An HTTP token: a method or a header name.
[[nodiscard]] bool isToken(std::string_view s);

// A header value that cannot break the header block: no CR, LF or NUL.
[[nodiscard]] bool isFieldValue(std::string_view s);

}  // namespace vornlet::net
