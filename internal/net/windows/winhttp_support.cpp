#include "internal/net/windows/winhttp_support.h"

#include <map>
#include <utility>

#include "internal/base/strings.h"
#include "internal/net/proxy.h"

namespace vornlet::net::winhttp {

namespace {

constexpr DWORD kReadPiece = 64 * 1024;

void CALLBACK onCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context == 0) {
        return;  // a handle we attached nothing to (the session, a connection)
    }
    auto* holder = reinterpret_cast<std::shared_ptr<AsyncTarget>*>(context);
    (*holder)->onStatus(status, info, length);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // The last callback WinHTTP makes for this handle.
        delete holder;
    }
}

}  // namespace

std::optional<std::wstring> widen(std::string_view utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    }
    return out;
}

HINTERNET session(const std::wstring& proxy) {
    static std::mutex mu;
    static auto* sessions = new std::map<std::wstring, HINTERNET>();
    std::lock_guard lk(mu);
    if (auto it = sessions->find(proxy); it != sessions->end()) {
        return it->second;
    }
    // No agent of its own: the HTTP client names itself per request, and the
    // WebSocket handshake carries only its own headers and the caller's.
    HINTERNET h = proxy.empty() ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                                : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (h == nullptr) {
        return nullptr;
    }
    ::WinHttpSetStatusCallback(h, &onCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    sessions->emplace(proxy, h);
    return h;
}

DWORD_PTR makeContext(std::shared_ptr<AsyncTarget> target) {
    return reinterpret_cast<DWORD_PTR>(new std::shared_ptr<AsyncTarget>(std::move(target)));
}

void releaseContext(DWORD_PTR context) { delete reinterpret_cast<std::shared_ptr<AsyncTarget>*>(context); }

std::string errorText(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "name not resolved";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "operation canceled";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "cannot connect";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "connection reset or closed by peer";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "invalid server response";
        case ERROR_WINHTTP_INVALID_HEADER:
            return "invalid header";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "redirect failed";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
            return "certificate verify failed";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "tls error";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "certificate verify failed (hostname mismatch)";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "certificate verify failed (unknown authority)";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "certificate verify failed (expired or not yet valid)";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return "certificate verify failed (revoked)";
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
            return "certificate verify failed (revocation check failed)";
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            return "certificate verify failed (invalid certificate)";
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            return "certificate verify failed (wrong usage)";
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return "client certificate needed";
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return "header too large";
        case ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH:
            return "http protocol mismatch";
        case ERROR_WINHTTP_RESEND_REQUEST:
            return "resend needed";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "out of memory";
        case ERROR_INVALID_OPERATION:
            return "invalid operation";
        case ERROR_INVALID_PARAMETER:
            return "invalid parameter";
        case ERROR_INVALID_HANDLE:
            return "invalid handle";
        default:
            return "winhttp error " + std::to_string(code);
    }
}

std::string secureFailureText(DWORD flags) {
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
        return "certificate verify failed (hostname mismatch)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
        return "certificate verify failed (unknown authority)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
        return "certificate verify failed (expired or not yet valid)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
        return "certificate verify failed (revoked)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) != 0) {
        return "certificate verify failed (revocation check failed)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) != 0) {
        return "certificate verify failed (wrong usage)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) != 0) {
        return "certificate verify failed (invalid certificate)";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) != 0) {
        return "tls error";
    }
    return "certificate verify failed";
}

bool isProtocolError(DWORD code) {
    return code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_INVALID_HEADER ||
           code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW || code == ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH;
}

base::Result<std::wstring> headerBlock(const Headers& headers) {
    std::wstring block;
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) {
            return base::fail(base::ErrorKind::Invalid, "invalid header field name " + base::quote(name));
        }
        if (!isFieldValue(value)) {
            return base::fail(base::ErrorKind::Invalid, "invalid header field value for " + base::quote(name));
        }
        auto wideValue = widen(value);
        if (!wideValue) {
            return base::fail(base::ErrorKind::Invalid,
                              "header field value for " + base::quote(name) + " is not valid UTF-8");
        }
        block += *widen(name);
        block += L": ";
        block += *wideValue;
        block += L"\r\n";
    }
    return block;
}

base::Result<ProxyChoice> proxyChoice(const ProxyRoute& route, const std::string& what) {
    ProxyChoice choice;
    if (route.direct()) {
        return choice;
    }
    // WinHTTP reads a list of proxies from this text: a blank, ';' or '='
    // would start another entry.
    auto hostPort = widen(route.hostPort());
    if (!hostPort || hostPort->find_first_of(L" ;=") != std::wstring::npos) {
        return base::fail(base::ErrorKind::Invalid, what + "proxy: malformed proxy address");
    }
    choice.hostPort = std::move(*hostPort);
    if (route.hasCredentials) {
        auto user = widen(route.user);
        auto password = widen(route.password);
        if (!user || !password) {
            return base::fail(base::ErrorKind::Invalid, what + "proxy: user information is not valid UTF-8");
        }
        choice.hasCredentials = true;
        choice.user = std::move(*user);
        choice.password = std::move(*password);
    }
    return choice;
}

base::Result<ProxyChoice> chooseProxy(std::string_view scheme, const std::string& host, const std::string& port,
                                      const std::string& what) {
    auto route = proxyRoute(scheme, host, port);
    if (!route) {
        return base::fail(base::Error::wrap(what + route.error().message(), route.error()));
    }
    return proxyChoice(*route, what);
}

// ---- RequestCall ----

struct RequestCall::State : AsyncTarget {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;  // the operation in flight completed (or failed)
    DWORD error = 0;
    DWORD bytes = 0;
    DWORD secureFlags = 0;
    bool secure = false;
    const char* step = "resolve";

    // Handed to WinHTTP; kept here so an abandoned wait cannot free them.
    std::wstring headers;
    std::string body;
    std::unique_ptr<char[]> buffer;

    void onStatus(DWORD status, void* info, DWORD length) override {
        std::lock_guard lk(mu);
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
                step = "resolve";
                break;
            case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
                step = "connect";
                break;
            case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
                step = secure ? "tls handshake" : "request";
                break;
            case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
                step = "request";
                break;
            case WINHTTP_CALLBACK_STATUS_REDIRECT: {
                // Only http and https are followed. The wait in progress ends
                // here with an error, and the caller closes the request before
                // anything comes from the new address.
                const std::wstring_view to(info != nullptr ? static_cast<const wchar_t*>(info) : L"");
                // The address may be relative (no scheme at all).
                std::wstring scheme;
                const auto colon = to.find(L':');
                if (colon != std::wstring_view::npos && colon > 0 &&
                    to.substr(0, colon).find_first_of(L"/?#") == std::wstring_view::npos) {
                    for (wchar_t c : to.substr(0, colon)) {
                        scheme += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
                    }
                }
                if (!scheme.empty() && scheme != L"http" && scheme != L"https" && !done) {
                    error = ERROR_WINHTTP_REDIRECT_FAILED;
                    done = true;
                }
                break;
            }
            case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
                if (info != nullptr && length >= sizeof(DWORD)) {
                    secureFlags = *static_cast<DWORD*>(info);
                }
                break;
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                done = true;
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                bytes = length;
                done = true;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                error =
                    info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
                done = true;
                break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                if (!done) {
                    error = ERROR_WINHTTP_OPERATION_CANCELLED;
                    done = true;
                }
                break;
            default:
                return;
        }
        cv.notify_all();
    }

    WaitEnd wait(std::unique_lock<std::mutex>& lk, std::stop_token& stop,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
        auto completed = [this] { return done; };
        if (deadline) {
            cv.wait_until(lk, stop, *deadline, completed);
        } else {
            cv.wait(lk, stop, completed);
        }
        if (done) {
            return WaitEnd::Completed;
        }
        return stop.stop_requested() ? WaitEnd::Stopped : WaitEnd::TimedOut;
    }
};

RequestCall::RequestCall() : state_(std::make_shared<State>()) {}

RequestCall::~RequestCall() {
    close();
    if (connect_ != nullptr) {
        ::WinHttpCloseHandle(connect_);
    }
}

DWORD RequestCall::open(const ProxyChoice& proxy, const std::wstring& host, INTERNET_PORT port,
                        const std::wstring& method, const std::wstring& target, bool secure) {
    HINTERNET s = session(proxy.hostPort);
    if (s == nullptr) {
        return ::GetLastError();
    }
    connect_ = ::WinHttpConnect(s, host.c_str(), port, 0);
    if (connect_ == nullptr) {
        return ::GetLastError();
    }
    // The target is already escaped as the URL had it; WinHTTP must not
    // escape it again.
    const DWORD flags =
        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0);
    request_ = ::WinHttpOpenRequest(connect_, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (request_ == nullptr) {
        return ::GetLastError();
    }
    state_->secure = secure;
    if (proxy.hasCredentials) {
        proxy_ = proxy;
        // Offered up front where WinHTTP sends them unasked; otherwise they
        // go out again after the proxy's 407 (sendAndReceive).
        ::WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy.user.c_str(),
                                proxy.password.c_str(), nullptr);
    }
    DWORD_PTR context = makeContext(state_);
    if (!::WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        const DWORD error = ::GetLastError();
        releaseContext(context);
        return error;
    }
    return ERROR_SUCCESS;
}

HINTERNET RequestCall::handle() const { return request_; }

WaitEnd RequestCall::sendAndReceive(std::stop_token stop, std::wstring headers, std::string body,
                                    std::optional<std::chrono::steady_clock::time_point> deadline, DWORD& error) {
    State& st = *state_;
    {
        std::lock_guard lk(st.mu);
        st.headers = std::move(headers);
        st.body = std::move(body);
    }
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard lk(st.mu);
            st.done = false;
            st.error = 0;
        }
        const DWORD size = static_cast<DWORD>(st.body.size());
        if (!::WinHttpSendRequest(request_, st.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : st.headers.c_str(),
                                  static_cast<DWORD>(st.headers.size()),
                                  size == 0 ? WINHTTP_NO_REQUEST_DATA : st.body.data(), size, size, 0)) {
            error = ::GetLastError();
            return WaitEnd::Completed;
        }
        {
            std::unique_lock lk(st.mu);
            WaitEnd end = st.wait(lk, stop, deadline);
            if (end != WaitEnd::Completed || st.error != 0) {
                error = st.error;
                return end;
            }
            st.done = false;
        }
        if (!::WinHttpReceiveResponse(request_, nullptr)) {
            error = ::GetLastError();
            return WaitEnd::Completed;
        }
        WaitEnd end;
        {
            std::unique_lock lk(st.mu);
            end = st.wait(lk, stop, deadline);
            error = st.error;
        }
        // The proxy asked for credentials: answer once with ours (basic).
        if (end == WaitEnd::Completed && error == 0 && attempt == 0 && proxy_.hasCredentials &&
            statusCode(request_) == HTTP_STATUS_PROXY_AUTH_REQ &&
            ::WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy_.user.c_str(),
                                    proxy_.password.c_str(), nullptr)) {
            continue;
        }
        return end;
    }
}

WaitEnd RequestCall::read(std::stop_token stop, std::string& out, DWORD& bytes, DWORD& error) {
    State& st = *state_;
    {
        std::lock_guard lk(st.mu);
        if (!st.buffer) {
            st.buffer = std::make_unique<char[]>(kReadPiece);
        }
        st.done = false;
        st.error = 0;
        st.bytes = 0;
    }
    if (!::WinHttpReadData(request_, st.buffer.get(), kReadPiece, nullptr)) {
        error = ::GetLastError();
        bytes = 0;
        return WaitEnd::Completed;
    }
    std::unique_lock lk(st.mu);
    WaitEnd end = st.wait(lk, stop, std::nullopt);
    error = st.error;
    bytes = end == WaitEnd::Completed && error == 0 ? st.bytes : 0;
    out.append(st.buffer.get(), bytes);
    return end;
}

std::string RequestCall::step() const {
    std::lock_guard lk(state_->mu);
    return state_->step;
}

DWORD RequestCall::secureFailure() const {
    std::lock_guard lk(state_->mu);
    return state_->secureFlags;
}

HINTERNET RequestCall::takeConnection() { return std::exchange(connect_, nullptr); }

void RequestCall::close() {
    if (request_ != nullptr) {
        ::WinHttpCloseHandle(request_);
        request_ = nullptr;
    }
}

DWORD statusCode(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return status;
}

std::optional<std::string> responseHeader(HINTERNET request, const wchar_t* name) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return narrow(value);
}

}  // namespace vornlet::net::winhttp
