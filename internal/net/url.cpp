#include "internal/net/url.h"

#include "internal/base/strings.h"

namespace vornlet::net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Error urlError(std::string_view text, const std::string& why) {
    return base::Error(base::ErrorKind::Invalid, "parse " + base::quote(text) + ": " + why);
}

bool checkEscapes(std::string_view s, std::string& bad) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            continue;
        }
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            bad = std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
            return false;
        }
        i += 2;
    }
    return true;
}

int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

}  // namespace

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string Url::hostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) {
        h += ":" + port;
    }
    return h;
}

std::string Url::target() const {
    std::string t = path.empty() ? "/" : path;
    if (hasQuery) {
        t += "?" + query;
    }
    return t;
}

std::string Url::user() const {
    const auto colon = userinfo.find(':');
    return percentDecode(std::string_view(userinfo).substr(0, colon));
}

std::string Url::password() const {
    const auto colon = userinfo.find(':');
    if (colon == std::string::npos) {
        return {};
    }
    return percentDecode(std::string_view(userinfo).substr(colon + 1));
}

base::Result<Url> parseUrl(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return base::fail(urlError(text, "invalid control character in URL"));
        }
    }
    Url url;
    std::string_view rest = text;

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }

    // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (isAlpha(c)) {
            continue;
        }
        if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) {
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return base::fail(urlError(text, "missing protocol scheme"));
            }
            url.scheme = std::string(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }

    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.hasQuery = true;
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.starts_with("//")) {
        url.hasAuthority = true;
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.hasUserinfo = true;
            url.userinfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority;
        std::string_view portPart;
        if (authority.starts_with("[")) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) {
                return base::fail(urlError(text, "missing ']' in host"));
            }
            hostPart = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') {
                    return base::fail(urlError(text, "invalid port " + base::quote(after) + " after host"));
                }
                portPart = after.substr(1);
            }
        } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
        }
        for (const char c : portPart) {
            if (!isDigit(c)) {
                return base::fail(urlError(
                    text, "invalid port " + base::quote(std::string(":") + std::string(portPart)) + " after host"));
            }
        }
        std::string bad;
        if (!checkEscapes(hostPart, bad) || !checkEscapes(url.userinfo, bad)) {
            return base::fail(urlError(text, "invalid URL escape " + base::quote(bad)));
        }
        url.host = percentDecode(hostPart);
        url.port = std::string(portPart);
    } else if (url.scheme.empty()) {
        const auto firstSegment = rest.substr(0, rest.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) {
            return base::fail(urlError(text, "first path segment in URL cannot contain colon"));
        }
    }

    std::string bad;
    if (!checkEscapes(rest, bad)) {
        return base::fail(urlError(text, "invalid URL escape " + base::quote(bad)));
    }
    url.path = std::string(rest);
    return url;
}

}  // namespace vornlet::net
