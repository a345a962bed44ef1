// Which proxy a connection goes through, decided from the environment by one
// set of rules for HTTP requests and WebSocket dials alike:
//   - https (and wss) use HTTPS_PROXY, else https_proxy;
//   - http (and ws) use HTTP_PROXY, else http_proxy;
//   - NO_PROXY / no_proxy lists exceptions, separated by commas or blanks:
//     "*" (no proxy at all), host names matching the host itself or as a
//     domain suffix at a label boundary (a leading "." or "*." changes
//     nothing), IP addresses and CIDR blocks, each optionally with ":port";
//   - localhost and loopback addresses never use a proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::net {

using EnvLookup = std::function<std::string(std::string_view)>;

// The process environment (empty text for an unset variable).
[[nodiscard]] std::string processEnv(std::string_view name);

// The proxy address for a connection to `host`:`port` by `scheme` ("http",
// "https", "ws" or "wss"), or the empty text for a direct connection. A proxy
// value without a scheme is taken as "http://".
[[nodiscard]] std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                                   const EnvLookup& env = processEnv);

// Where a tunnel through the proxy of proxyFor() goes, read from its address.
struct ProxyRoute {
    std::string host;  // without brackets; empty for a direct connection
    std::string port;  // never empty when `host` is not
    bool hasCredentials = false;
    std::string user;      // percent-decoded, for basic authentication
    std::string password;  // percent-decoded

    [[nodiscard]] bool direct() const noexcept { return host.empty(); }
    // host:port, with brackets around an IPv6 literal.
    [[nodiscard]] std::string hostPort() const;
};

// The route to `host`:`port` by `scheme`. Only http proxies are spoken to;
// the port defaults to 80. Errors have kind Invalid, begin with "proxy: " and
// never show the proxy's password.
[[nodiscard]] base::Result<ProxyRoute> proxyRoute(std::string_view scheme, std::string_view host, std::string_view port,
                                                  const EnvLookup& env = processEnv);

}  // namespace vornlet::net
