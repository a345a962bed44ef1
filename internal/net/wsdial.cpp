#include "internal/net/wsdial.h"

#include "internal/base/strings.h"
#include "internal/net/headers.h"
#include "internal/net/url.h"

namespace vornlet::net {

namespace {

// A host as the address decodes it: a name (UTF-8 beyond ASCII is left to
// the resolver), an IPv4 literal, or an IPv6 one with its zone. Escapes are
// decoded by then, so a control character or a delimiter may have come in
// through one; the resolver would read a NUL as the end of the name.
bool isHostText(std::string_view host) {
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80 ||
                             std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
        if (!allowed) {
            return false;
        }
    }
    return base::validUtf8(host);
}

}  // namespace

std::string dialPrefix(const DialPlan& plan) { return "websocket: dial " + plan.shown + ": "; }

base::Result<DialPlan> planDial(std::string_view url, const Headers& headers, const EnvLookup& env) {
    auto parsed = parseUrl(url);
    if (!parsed) {
        return base::fail(base::Error::wrap("websocket: dial: " + parsed.error().message(), parsed.error()));
    }
    const Url& u = *parsed;
    const std::string scheme = base::toLowerAscii(u.scheme);
    DialPlan plan;
    plan.shown = scheme + "://" + u.hostPort() + u.path;
    auto invalid = [&](const std::string& what) {
        return base::fail(base::ErrorKind::Invalid, dialPrefix(plan) + what);
    };
    if (scheme != "ws" && scheme != "wss") {
        return invalid("unsupported scheme " + base::quote(u.scheme) + " (want ws or wss)");
    }
    if (u.hasUserinfo) {
        return invalid("user information in the address is not allowed");
    }
    if (u.host.empty()) {
        return invalid("missing host");
    }
    if (!isHostText(u.host)) {
        return invalid("invalid host " + base::quote(u.host));
    }
    plan.secure = scheme == "wss";
    plan.port = u.port.empty() ? (plan.secure ? "443" : "80") : u.port;
    if (plan.port.size() > 5 || std::stoul(plan.port) == 0 || std::stoul(plan.port) > 65535) {
        return invalid("invalid port " + base::quote(plan.port));
    }
    plan.target = u.target();
    if (plan.target.find(' ') != std::string::npos) {
        return invalid("a space in the address is not allowed");
    }
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) {
            return invalid("invalid header field name " + base::quote(name));
        }
        if (!isFieldValue(value)) {
            return invalid("invalid header field value for " + base::quote(name));
        }
    }
    auto route = proxyRoute(scheme, u.host, plan.port, env);
    if (!route) {
        return base::fail(base::Error::wrap(dialPrefix(plan) + route.error().message(), route.error()));
    }
    plan.host = u.host;
    plan.hostHeader = u.hostPort();
    plan.proxy = std::move(*route);
    return plan;
}

base::Error dialError(const DialPlan& plan, base::ErrorKind kind, std::string_view step, std::string_view what,
                      int sysCode) {
    std::string message = dialPrefix(plan);
    if (!step.empty()) {
        message += std::string(step) + ": ";
    }
    return base::Error(kind, message + std::string(what), sysCode);
}

base::Error dialCanceled(const DialPlan& plan, std::string_view step) {
    return dialError(plan, base::ErrorKind::Canceled, step, "context canceled");
}

base::Error dialTimedOut(const DialPlan& plan, std::string_view step, std::chrono::milliseconds timeout) {
    return dialError(plan, base::ErrorKind::Timeout, step,
                     "timed out after " + std::to_string(timeout.count()) + " ms");
}

}  // namespace vornlet::net
