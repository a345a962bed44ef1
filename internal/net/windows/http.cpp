// The process-wide HTTP client on WinHTTP. TLS is SChannel's, verified
// against the Windows trust store; the proxy is the one our own rules pick
// from the environment, never WinHTTP's or the system's settings.
#include "internal/net/http.h"

#include "internal/base/strings.h"
#include "internal/net/requesturl.h"
#include "internal/net/windows/winhttp_support.h"

namespace vornlet::net {

namespace {

using winhttp::WaitEnd;

constexpr int kConnectTimeoutMs = 30000;
constexpr DWORD kMaxRedirects = 10;

base::Error invalid(std::string message) { return base::Error(base::ErrorKind::Invalid, std::move(message)); }

bool hasHeader(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (base::equalFold(n, name)) {
            return true;
        }
    }
    return false;
}

void setOptions(HINTERNET request) {
    // HTTP/2 where the server offers it (Windows 10 1607 and later; older
    // systems refuse the option and stay on HTTP/1.1). Not for WebSocket
    // handshakes, which need HTTP/1.1.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    ::WinHttpSetOption(request, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    DWORD features = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Redirects are followed, at most ten in a row, but once on https never
    // down to http: a redirect would carry the request (an exchange's body
    // holds the access key) in the clear. WinHTTP follows only http and https.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD redirects = kMaxRedirects;
    ::WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    // gzip and deflate replies, decompressed by WinHTTP (Windows 8.1 and
    // later; older systems refuse the option and get plain replies).
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
    // Name lookup and connecting are bounded; waiting for and reading the
    // reply is not (0 is no time-out). The stop token ends any wait.
    ::WinHttpSetTimeouts(request, kConnectTimeoutMs, kConnectTimeoutMs, 0, 0);
}

}  // namespace

base::Result<HttpResponse> httpDo(std::stop_token stop, const HttpRequest& request, const BodyWanted& bodyWanted) {
    auto url = parseRequestUrl(request.url);
    if (!url) {
        return base::fail(url.error());
    }
    if (!isToken(request.method)) {
        return base::fail(invalid("invalid method " + base::quote(request.method)));
    }
    Headers headers = request.headers;
    if (!hasHeader(headers, "User-Agent")) {
        headers.emplace_back("User-Agent", "vornlet");
    }
    auto block = winhttp::headerBlock(headers);
    if (!block) {
        return base::fail(block.error());
    }
    auto host = winhttp::widen(url->host);
    auto target = winhttp::widen(url->target);
    auto method = winhttp::widen(request.method);
    if (!host || !target || !method) {
        return base::fail(invalid("parse " + base::quote(request.url) + ": not valid UTF-8"));
    }
    if (stop.stop_requested()) {
        return base::fail(base::Error::canceled());
    }

    // Shown in messages: never the user information or the query.
    const std::string shown = request.method + " " + base::quote(url->shown) + ": ";
    auto network = [&](const std::string& what) { return base::fail(base::ErrorKind::Network, shown + what); };

    auto proxy = winhttp::chooseProxy(url->scheme, url->host, url->port, shown);
    if (!proxy) {
        return base::fail(proxy.error());
    }
    winhttp::RequestCall call;
    if (DWORD e = call.open(*proxy, *host, static_cast<INTERNET_PORT>(std::stoul(url->port)), *method, *target,
                            url->scheme == "https");
        e != ERROR_SUCCESS) {
        return base::fail(base::ErrorKind::Generic, shown + "cannot start a transfer: " + winhttp::errorText(e));
    }
    setOptions(call.handle());

    std::string body = request.body;
    DWORD error = 0;
    WaitEnd end = call.sendAndReceive(stop, std::move(*block), std::move(body), std::nullopt, error);
    if (end == WaitEnd::Stopped || (error == ERROR_WINHTTP_OPERATION_CANCELLED && stop.stop_requested())) {
        return base::fail(base::Error::canceled());
    }
    if (error != 0) {
        const DWORD flags = call.secureFailure();
        return network(error == ERROR_WINHTTP_SECURE_FAILURE && flags != 0 ? winhttp::secureFailureText(flags)
                                                                           : winhttp::errorText(error));
    }

    HttpResponse response;
    response.status = static_cast<int>(winhttp::statusCode(call.handle()));
    if (response.status >= 300 && response.status < 400 && response.status != 304 &&
        winhttp::responseHeader(call.handle(), L"Location")) {
        // WinHTTP stops following after ten redirects, at one to a scheme
        // other than http or https, or from https to http, and hands that
        // reply over.
        return network("redirect not followed (too many, to another scheme, or from https to http)");
    }
    if (bodyWanted && !bodyWanted(response.status)) {
        // The body stays unread; closing the request drops its connection.
        return response;
    }
    for (;;) {
        DWORD bytes = 0;
        end = call.read(stop, response.body, bytes, error);
        if (end == WaitEnd::Stopped || (error == ERROR_WINHTTP_OPERATION_CANCELLED && stop.stop_requested())) {
            return base::fail(base::Error::canceled());
        }
        if (error != 0) {
            return network(winhttp::errorText(error));
        }
        if (bytes == 0) {
            break;
        }
    }
    return response;
}

}  // namespace vornlet::net
