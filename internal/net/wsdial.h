// What a WebSocket dial connects to, decided from the address, the caller's
// headers and the environment before anything is sent. Both systems' dials
// start here, so that they accept the same addresses and refuse the others
// with the same messages; each system's own code then only connects.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/proxy.h"
#include "internal/net/websocket.h"

namespace vornlet::net {

struct DialPlan {
    bool secure = false;     // wss: TLS, verified against the host name
    std::string host;        // as decoded from the address, without brackets
    std::string port;        // digits, 1 to 65535; the scheme's own when the address has none
    std::string hostHeader;  // host[:port] as the address wrote it, brackets around IPv6
    std::string target;      // path and query as the address wrote them ("/" at the least)
    std::string shown;       // the address for messages: never its user information or query
    ProxyRoute proxy;        // direct() when no proxy is used
};

// Checks `url` and `headers` and picks the route (net/proxy.h). Every
// refusal has kind Invalid. Only ws and wss are dialled; an address with user
// information is refused (a password there would go out in the clear), as is
// one without a host, with a port outside 1..65535, with a host that is
// neither a name nor an address literal, or with a space (the request line
// would break at it). Header names must be tokens, and values must not be
// able to end the header block.
[[nodiscard]] base::Result<DialPlan> planDial(std::string_view url, const Headers& headers,
                                              const EnvLookup& env = processEnv);

// "websocket: dial <shown>: ", which every dial error begins with.
[[nodiscard]] std::string dialPrefix(const DialPlan& plan);

// The error of a dial that failed at `step` ("resolve", "connect", "proxy
// CONNECT", "tls handshake", "upgrade", ...): "websocket: dial <shown>:
// <step>: <what>".
[[nodiscard]] base::Error dialError(const DialPlan& plan, base::ErrorKind kind, std::string_view step,
                                    std::string_view what, int sysCode = 0);
// A dial ended at `step` by the stop token, or by the handshake's time-out.
[[nodiscard]] base::Error dialCanceled(const DialPlan& plan, std::string_view step);
[[nodiscard]] base::Error dialTimedOut(const DialPlan& plan, std::string_view step, std::chrono::milliseconds timeout);

}  // namespace vornlet::net
