// A generic URL-reference splitter (RFC 3986 syntax).
//
// It splits without judging: "http://" gives the scheme "http" and an empty
// host, and a bare host name gives a path, so that callers can report each
// case with a message of their own. It refuses only what is malformed at
// the syntax level: control characters, a bad percent escape, a colon in the
// first segment of a scheme-less reference, a non-numeric port, an unclosed
// IPv6 bracket.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::net {

struct Url {
    std::string scheme;  // as written (letter case kept)
    bool hasAuthority = false;
    bool hasUserinfo = false;
    std::string userinfo;  // raw, before the last '@' of the authority
    std::string host;      // without brackets for IPv6 literals
    std::string port;      // digits, or empty
    std::string path;      // raw (escapes kept)
    bool hasQuery = false;
    std::string query;     // raw, without '?'
    std::string fragment;  // raw, without '#'

    // host, or host:port, with brackets around IPv6 literals.
    [[nodiscard]] std::string hostPort() const;
    // path plus "?query", what goes into an HTTP request line ("/" if empty).
    [[nodiscard]] std::string target() const;
    // Percent-decoded user name and password of the user information.
    [[nodiscard]] std::string user() const;
    [[nodiscard]] std::string password() const;
};

[[nodiscard]] base::Result<Url> parseUrl(std::string_view text);

// Decodes %XX escapes; invalid escapes are kept as they are.
[[nodiscard]] std::string percentDecode(std::string_view s);

}  // namespace vornlet::net
