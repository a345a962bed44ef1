// The opening of a WebSocket connection on WinHTTP: the handshake as an
// HTTP request upgraded in place. TLS is SChannel's, verified against the
// Windows trust store; the proxy is the one the dial's plan names, never
// WinHTTP's or the system's own.
#include "internal/net/requesturl.h"
#include "internal/net/windows/link.h"

namespace vornlet::net::wsnative {

using base::ErrorKind;
using winhttp::WaitEnd;

base::Result<LinkPtr> open(std::stop_token stop, const DialPlan& plan, const Headers& headers,
                           std::chrono::milliseconds timeout) {
    const std::string prefix = dialPrefix(plan);
    // The plan has checked the headers; WinHTTP also wants their values in
    // UTF-8.
    auto block = winhttp::headerBlock(headers);
    if (!block) {
        return std::unexpected(base::Error::wrap(prefix + block.error().message(), block.error()));
    }
    auto wideHost = winhttp::widen(plan.host);
    // WinHTTP takes the target as UTF-16 and must send the address's bytes
    // as they are.
    auto wideTarget = winhttp::widen(escapeBeyondAscii(plan.target));
    if (!wideHost || !wideTarget) {
        return std::unexpected(dialError(plan, ErrorKind::Invalid, {}, "malformed address"));
    }
    auto proxy = winhttp::proxyChoice(plan.proxy, prefix);
    if (!proxy) {
        return std::unexpected(proxy.error());
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool viaProxy = !plan.proxy.direct();
    winhttp::RequestCall call;
    if (DWORD e = call.open(*proxy, *wideHost, static_cast<INTERNET_PORT>(std::stoul(plan.port)), L"GET", *wideTarget,
                            plan.secure);
        e != ERROR_SUCCESS) {
        return std::unexpected(dialError(plan, ErrorKind::Generic, {}, "cannot start: " + winhttp::errorText(e)));
    }
    HINTERNET request = call.handle();
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
        return std::unexpected(dialError(plan, ErrorKind::Generic, {},
                                         "cannot ask for an upgrade: " + winhttp::errorText(::GetLastError())));
    }
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // The handshake's deadline is ours; once upgraded, nothing times out
    // (the handle inherits these).
    ::WinHttpSetTimeouts(request, 0, 0, 0, 0);

    DWORD error = 0;
    const WaitEnd end = call.sendAndReceive(stop, std::move(*block), {}, deadline, error);
    // WinHTTP's steps, named as the POSIX dial names its own.
    std::string step = call.step();
    if (step == "request") {
        step = viaProxy ? "proxy CONNECT or upgrade" : "upgrade";
    } else if (viaProxy && step == "resolve") {
        step = "resolve proxy";
    } else if (viaProxy && step == "connect") {
        step = "connect to proxy";
    }
    if (end == WaitEnd::Stopped || (error == ERROR_WINHTTP_OPERATION_CANCELLED && stop.stop_requested())) {
        return std::unexpected(dialCanceled(plan, step));
    }
    if (end == WaitEnd::TimedOut) {
        return std::unexpected(dialTimedOut(plan, step, timeout));
    }
    if (error != 0) {
        const DWORD flags = call.secureFailure();
        const std::string what = error == ERROR_WINHTTP_SECURE_FAILURE && flags != 0 ? winhttp::secureFailureText(flags)
                                                                                     : winhttp::errorText(error);
        return std::unexpected(
            dialError(plan, winhttp::isProtocolError(error) ? ErrorKind::Protocol : ErrorKind::Network, step, what));
    }
    const DWORD status = winhttp::statusCode(request);
    if (status != 101) {
        if (viaProxy && status == 407) {
            return std::unexpected(dialError(plan, ErrorKind::Rejected, "proxy CONNECT", "status 407"));
        }
        return std::unexpected(dialError(plan, ErrorKind::Rejected, "upgrade", "bad status " + std::to_string(status)));
    }

    auto conn = std::make_shared<WinConn>();
    const DWORD_PTR context = winhttp::makeContext(conn);
    HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(request, context);
    if (ws == nullptr) {
        const DWORD e = ::GetLastError();
        winhttp::releaseContext(context);
        return std::unexpected(dialError(plan, ErrorKind::Protocol, "upgrade", winhttp::errorText(e)));
    }
    conn->handle = ws;
    call.close();
    conn->connection = call.takeConnection();
    LinkPtr link(new Link);
    link->conn = std::move(conn);
    return link;
}

}  // namespace vornlet::net::wsnative
