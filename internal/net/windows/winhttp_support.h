// Shared by the WinHTTP implementations of the HTTP client and the WebSocket
// client (private to internal/net/windows; the public headers stay free of
// system headers).
//
// Everything runs on WinHTTP's asynchronous API. Each blocking call of ours
// starts one WinHTTP operation and waits for its completion callback, or for
// the stop token, a deadline or a local close, whichever comes first. The
// synchronous API was not used because closing a handle does not reliably
// release a call blocked on it, and our callers must be able to stop any
// wait at once. A wait that is abandoned leaves its operation to WinHTTP:
// the handle is closed, and every buffer WinHTTP may still touch belongs to
// the operation's shared state, which lives until WinHTTP reports the handle
// closing.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/headers.h"
#include "internal/net/proxy.h"
#include "internal/net/websocket.h"

namespace vornlet::net::winhttp {

// UTF-8 to UTF-16; nullopt for ill-formed UTF-8 (URLs and headers are
// refused rather than altered).
[[nodiscard]] std::optional<std::wstring> widen(std::string_view utf8);
// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD).
[[nodiscard]] std::string narrow(std::wstring_view wide);

// The process-wide asynchronous session for connections through `proxy`
// ("host:port"; empty for direct ones). One per proxy, created on first use
// and never closed: a request still finishing at exit must not find it
// gone. The proxy is always the one our rules chose; WinHTTP's and the
// system's own proxy settings are never read.
[[nodiscard]] HINTERNET session(const std::wstring& proxy);

// Receives the status callbacks of one handle.
class AsyncTarget {
public:
    virtual ~AsyncTarget() = default;
    // Called on a WinHTTP thread, or on the caller's thread from within a
    // WinHttp* call. Must not call WinHTTP on the same handle.
    virtual void onStatus(DWORD status, void* info, DWORD length) = 0;
};

// The context value for a handle whose callbacks go to `target`. WinHTTP
// keeps `target` alive until it reports the handle closing. Pass the value
// to WINHTTP_OPTION_CONTEXT_VALUE (or WinHttpWebSocketCompleteUpgrade) at
// once; if it cannot be attached, give it back with releaseContext.
[[nodiscard]] DWORD_PTR makeContext(std::shared_ptr<AsyncTarget> target);
void releaseContext(DWORD_PTR context);

// Why a wait ended.
enum class WaitEnd { Completed, Stopped, TimedOut, Closed };

// A short English text for a WinHTTP or system error code.
[[nodiscard]] std::string errorText(DWORD code);
// The reason a certificate was refused, from the flags of a secure failure.
[[nodiscard]] std::string secureFailureText(DWORD flags);
// Whether `code` means the peer answered, but not as HTTP or the WebSocket
// protocol require.
[[nodiscard]] bool isProtocolError(DWORD code);

// The header block for WinHttpSendRequest. Fails (kind Invalid) on a name
// that is no token, a value holding CR, LF or NUL, or text that is not UTF-8.
[[nodiscard]] base::Result<std::wstring> headerBlock(const Headers& headers);

// A proxy route as WinHTTP takes it: the proxy's "host:port" (empty for a
// direct connection) and the basic credentials from its user information.
struct ProxyChoice {
    std::wstring hostPort;
    bool hasCredentials = false;
    std::wstring user;
    std::wstring password;
};
// `what` prefixes error texts (never the proxy's password).
[[nodiscard]] base::Result<ProxyChoice> proxyChoice(const ProxyRoute& route, const std::string& what);
// The route our rules choose for `scheme`://`host`:`port` (net/proxy.h), so.
[[nodiscard]] base::Result<ProxyChoice> chooseProxy(std::string_view scheme, const std::string& host,
                                                    const std::string& port, const std::string& what);

// One request handle (and its connection handle) with its completion state.
// The shared state is the handle's AsyncTarget, so buffers handed to WinHTTP
// outlive an abandoned wait.
class RequestCall {
public:
    struct State;

    RequestCall();
    ~RequestCall();  // closes the handles
    RequestCall(const RequestCall&) = delete;
    RequestCall& operator=(const RequestCall&) = delete;

    // Opens the connection and request handles. `target` is the request
    // line's target as given (no escaping is added).
    [[nodiscard]] DWORD open(const ProxyChoice& proxy, const std::wstring& host, INTERNET_PORT port,
                             const std::wstring& method, const std::wstring& target, bool secure);
    [[nodiscard]] HINTERNET handle() const;

    // Sends the request, then waits for its headers. Headers and body are
    // copied into the shared state first.
    [[nodiscard]] WaitEnd sendAndReceive(std::stop_token stop, std::wstring headers, std::string body,
                                         std::optional<std::chrono::steady_clock::time_point> deadline, DWORD& error);
    // Reads the next piece of the body into `out` (appending); 0 bytes at
    // the end.
    [[nodiscard]] WaitEnd read(std::stop_token stop, std::string& out, DWORD& bytes, DWORD& error);

    // The step the request was at, from WinHTTP's progress notifications:
    // "resolve", "connect", "tls handshake", "request".
    [[nodiscard]] std::string step() const;
    // Flags of the last certificate failure, 0 if none.
    [[nodiscard]] DWORD secureFailure() const;

    // Closes the request handle; a pending operation ends. Idempotent.
    void close();
    // Hands the connection handle over to the caller (who closes it).
    [[nodiscard]] HINTERNET takeConnection();

private:
    std::shared_ptr<State> state_;
    ProxyChoice proxy_;  // kept only when it has credentials
    HINTERNET connect_ = nullptr;
    HINTERNET request_ = nullptr;
};

// The status code of a request whose headers are available, 0 if none.
[[nodiscard]] DWORD statusCode(HINTERNET request);
// The first value of a response header, or nullopt.
[[nodiscard]] std::optional<std::string> responseHeader(HINTERNET request, const wchar_t* name);

}  // namespace vornlet::net::winhttp
