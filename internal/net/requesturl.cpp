#include "internal/net/requesturl.h"

#include "internal/base/strings.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace vornlet::net {

namespace {

base::Error invalid(std::string message) { return base::Error(base::ErrorKind::Invalid, std::move(message)); }

bool isHostChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%!$&'()*+,;=:").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string escapeBeyondAscii(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x80) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

base::Result<RequestUrl> parseRequestUrl(std::string_view text) {
    auto parsed = parseUrl(text);
    if (!parsed) {
        return base::fail(parsed.error());
    }
    const Url& url = *parsed;
    RequestUrl out;
    out.scheme = base::toLowerAscii(url.scheme);
    if (out.scheme != "http" && out.scheme != "https") {
        return base::fail(invalid("unsupported protocol scheme " + base::quote(url.scheme)));
    }
    if (url.host.empty()) {
        return base::fail(invalid("parse " + base::quote(text) + ": no host in URL"));
    }
    for (unsigned char c : url.host) {
        if (!isHostChar(c)) {
            return base::fail(invalid("parse " + base::quote(text) + ": invalid character in host name"));
        }
    }
    out.port = url.port.empty() ? (out.scheme == "https" ? "443" : "80") : url.port;
    if (out.port.size() > 5 || std::stoul(out.port) > 65535 || std::stoul(out.port) == 0) {
        return base::fail(invalid("parse " + base::quote(text) + ": invalid port " + base::quote(out.port)));
    }
    const std::string target = url.target();
    if (target.find(' ') != std::string::npos) {
        return base::fail(invalid("parse " + base::quote(text) + ": invalid character \" \" in URL"));
    }
    out.target = escapeBeyondAscii(target);
    out.host = url.host;
    out.shown = out.scheme + "://" + url.hostPort() + url.path;
    return out;
}

base::Status checkRequestUrl(std::string_view url) {
    auto parsed = parseRequestUrl(url);
    if (!parsed) {
        return base::fail(parsed.error());
    }
    return {};
}

}  // namespace vornlet::net
