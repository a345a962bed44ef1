#include "internal/net/proxy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/strings.h"
#include "internal/net/url.h"
#include "internal/platform/env.h"

namespace vornlet::net {

namespace {

// An address as 16 bytes; IPv4 is kept in its IPv4-mapped IPv6 form so one
// prefix comparison serves both families.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Dotted quad, strictly four decimal parts of at most 255 each.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (true) {
        if (i >= s.size() || !isDigit(s[i])) {
            return std::nullopt;
        }
        int value = 0;
        std::size_t digits = 0;
        while (i < s.size() && isDigit(s[i])) {
            value = value * 10 + (s[i] - '0');
            if (++digits > 3 || value > 255) {
                return std::nullopt;
            }
            ++i;
        }
        out[part++] = static_cast<std::uint8_t>(value);
        if (part == 4) {
            break;
        }
        if (i >= s.size() || s[i] != '.') {
            return std::nullopt;
        }
        ++i;
    }
    if (i != s.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view s) {
    std::array<std::uint8_t, 16> out{};
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    bool compressed = false;
    std::optional<std::array<std::uint8_t, 4>> v4tail;
    if (s.starts_with("::")) {
        compressed = true;
        s.remove_prefix(2);
    } else if (s.starts_with(":")) {
        return std::nullopt;
    }
    while (!s.empty()) {
        auto& groups = compressed ? tail : head;
        const std::size_t colon = s.find(':');
        const std::string_view group = s.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            v4tail = parseIpv4(group);
            if (!v4tail) {
                return std::nullopt;
            }
            s = {};
            break;
        }
        if (group.empty() || group.size() > 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (char c : group) {
            const int h = hexValue(c);
            if (h < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) {
            s = {};
            break;
        }
        s.remove_prefix(colon + 1);
        if (s.starts_with(":")) {
            if (compressed) {
                return std::nullopt;
            }
            compressed = true;
            s.remove_prefix(1);
        } else if (s.empty()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    const std::size_t words = head.size() + tail.size() + (v4tail ? 2 : 0);
    if (compressed ? words > 7 : words != 8) {
        return std::nullopt;
    }
    std::size_t at = 0;
    for (std::uint16_t w : head) {
        out[at++] = static_cast<std::uint8_t>(w >> 8);
        out[at++] = static_cast<std::uint8_t>(w & 0xFF);
    }
    at = 16 - (tail.size() * 2) - (v4tail ? 4 : 0);
    for (std::uint16_t w : tail) {
        out[at++] = static_cast<std::uint8_t>(w >> 8);
        out[at++] = static_cast<std::uint8_t>(w & 0xFF);
    }
    if (v4tail) {
        for (std::uint8_t b : *v4tail) {
            out[at++] = b;
        }
    }
    return out;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return b[10] == 0xFF && b[11] == 0xFF;
}

std::optional<IpAddress> parseIp(std::string_view s) {
    if (const auto percent = s.find('%'); percent != std::string_view::npos) {
        s = s.substr(0, percent);  // an IPv6 zone does not change the address
    }
    IpAddress ip;
    if (auto v4 = parseIpv4(s)) {
        ip.bytes[10] = 0xFF;
        ip.bytes[11] = 0xFF;
        for (std::size_t i = 0; i < 4; ++i) {
            ip.bytes[12 + i] = (*v4)[i];
        }
        ip.v4 = true;
        return ip;
    }
    if (auto v6 = parseIpv6(s)) {
        ip.bytes = *v6;
        ip.v4 = isV4Mapped(ip.bytes);
        return ip;
    }
    return std::nullopt;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
    for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) {
            return false;
        }
        bits -= take;
    }
    return true;
}

bool isLoopback(const IpAddress& ip) {
    if (ip.v4) {
        return ip.bytes[12] == 127;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        if (ip.bytes[i] != 0) {
            return false;
        }
    }
    return ip.bytes[15] == 1;
}

// "[v6]" or "[v6]:port" or "host:port" or "host"; a bare IPv6 address has
// more than one colon and no port.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
    port = {};
    if (entry.starts_with("[")) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            host = entry;
            return;
        }
        host = entry.substr(1, close - 1);
        std::string_view rest = entry.substr(close + 1);
        if (rest.starts_with(":")) {
            port = rest.substr(1);
        }
        return;
    }
    const auto colon = entry.rfind(':');
    if (colon != std::string_view::npos && entry.find(':') == colon) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
        return;
    }
    host = entry;
}

std::string defaultPort(std::string_view scheme) { return (scheme == "https" || scheme == "wss") ? "443" : "80"; }

std::string firstSet(const EnvLookup& env, std::string_view upper, std::string_view lower) {
    std::string value = env(upper);
    if (value.empty()) {
        value = env(lower);
    }
    return value;
}

// Whether one NO_PROXY entry covers the destination.
bool entryMatches(std::string_view entry, std::string_view host, const std::optional<IpAddress>& hostIp,
                  std::string_view port) {
    // CIDR: only addresses are compared, never names.
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        auto net = parseIp(entry.substr(0, slash));
        const std::string_view bitsText = entry.substr(slash + 1);
        if (!net || !hostIp || bitsText.empty() || bitsText.size() > 3) {
            return false;
        }
        unsigned bits = 0;
        for (char c : bitsText) {
            if (!isDigit(c)) {
                return false;
            }
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        }
        if (net->v4) {
            if (bits > 32 || !hostIp->v4) {
                return false;
            }
            bits += 96;
        } else if (bits > 128) {
            return false;
        }
        return samePrefix(*net, *hostIp, bits);
    }

    // A bare IPv6 address would be split at its last colon; try it whole first.
    if (auto whole = parseIp(entry)) {
        return hostIp && samePrefix(*whole, *hostIp, 128);
    }

    std::string_view entryHost;
    std::string_view entryPort;
    splitHostPort(entry, entryHost, entryPort);
    if (!entryPort.empty() && entryPort != port) {
        return false;
    }
    if (auto ip = parseIp(entryHost)) {
        return hostIp && samePrefix(*ip, *hostIp, 128);
    }
    if (entryHost.starts_with("*.")) {
        entryHost.remove_prefix(2);
    } else if (entryHost.starts_with(".")) {
        entryHost.remove_prefix(1);
    }
    if (entryHost.empty()) {
        return false;
    }
    if (host == entryHost) {
        return true;
    }
    return host.size() > entryHost.size() && host.ends_with(entryHost) &&
           host[host.size() - entryHost.size() - 1] == '.';
}

bool excluded(std::string_view noProxy, std::string_view host, std::string_view port) {
    const std::optional<IpAddress> hostIp = parseIp(host);
    std::size_t i = 0;
    while (i < noProxy.size()) {
        const auto end = noProxy.find_first_of(", \t", i);
        const std::string_view raw =
            noProxy.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        i = end == std::string_view::npos ? noProxy.size() : end + 1;
        if (raw.empty()) {
            continue;
        }
        const std::string entry = base::toLowerAscii(raw);
        if (entry == "*") {
            return true;
        }
        if (entryMatches(entry, host, hostIp, port)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string processEnv(std::string_view name) { return platform::getEnv(name); }

std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port, const EnvLookup& env) {
    const std::string s = base::toLowerAscii(scheme);
    std::string proxy;
    if (s == "https" || s == "wss") {
        proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
    } else if (s == "http" || s == "ws") {
        proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
    } else {
        return {};
    }
    proxy = std::string(base::trimSpace(proxy));
    if (proxy.empty()) {
        return {};
    }

    std::string h = base::toLowerAscii(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
    }
    if (h == "localhost") {
        return {};
    }
    if (auto ip = parseIp(h); ip && isLoopback(*ip)) {
        return {};
    }
    const std::string p = port.empty() ? defaultPort(s) : std::string(port);
    if (excluded(firstSet(env, "NO_PROXY", "no_proxy"), h, p)) {
        return {};
    }
    if (proxy.find("://") == std::string::npos) {
        proxy = "http://" + proxy;
    }
    return proxy;
}

std::string ProxyRoute::hostPort() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

base::Result<ProxyRoute> proxyRoute(std::string_view scheme, std::string_view host, std::string_view port,
                                    const EnvLookup& env) {
    ProxyRoute route;
    const std::string proxy = proxyFor(scheme, host, port, env);
    if (proxy.empty()) {
        return route;
    }
    auto u = parseUrl(proxy);
    if (!u) {
        // The parser quotes the address, which may hold a password: only the
        // cause keeps that text.
        return base::fail(base::Error::wrap(base::ErrorKind::Invalid, "proxy: malformed proxy address", u.error()));
    }
    if (base::toLowerAscii(u->scheme) != "http") {
        return base::fail(base::ErrorKind::Invalid,
                          "proxy: unsupported scheme " + base::quote(u->scheme) + " (want http)");
    }
    if (u->host.empty()) {
        return base::fail(base::ErrorKind::Invalid, "proxy: missing host");
    }
    route.port = u->port.empty() ? "80" : u->port;
    if (route.port.size() > 5 || std::stoul(route.port) == 0 || std::stoul(route.port) > 65535) {
        return base::fail(base::ErrorKind::Invalid, "proxy: invalid port " + base::quote(route.port));
    }
    route.host = u->host;
    if (u->hasUserinfo) {
        route.hasCredentials = true;
        route.user = u->user();
        route.password = u->password();
    }
    return route;
}

}  // namespace vornlet::net
