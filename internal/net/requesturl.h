// The address of an HTTP request, checked before anything is sent by the
// same rules on every system: both HTTP clients accept the same addresses
// and refuse the others with the same messages, whatever their transport
// would make of them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::net {

struct RequestUrl {
    std::string scheme;  // "http" or "https", in lower case
    std::string host;    // as decoded from the address, without brackets
    std::string port;    // digits, 1 to 65535; the scheme's own when the address has none
    std::string target;  // path and query for the request line, bytes beyond ASCII escaped
    std::string shown;   // the address for messages: never its user information or query
};

// Splits and checks `url`. Every refusal has kind Invalid: an address that
// does not parse (net/url.h), a scheme other than http or https, no host, a
// host with a character no host name or address literal holds, a port
// outside 1..65535, or a blank in the path or query (the request line would
// break at it).
[[nodiscard]] base::Result<RequestUrl> parseRequestUrl(std::string_view url);

// `text` with every byte beyond ASCII written as %XX: a request line that a
// system's API takes as UTF-16 still carries the address's own bytes.
[[nodiscard]] std::string escapeBeyondAscii(std::string_view text);

}  // namespace vornlet::net
