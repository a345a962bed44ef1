// The WebSocket client on WinHTTP: the opening handshake as an HTTP request
// upgraded in place, then WinHTTP's WebSocket calls. TLS is SChannel's,
// verified against the Windows trust store; the proxy is the one our own
// rules pick from the environment.
#include "internal/net/websocket.h"

#include <shared_mutex>

#include "internal/base/strings.h"
#include "internal/net/url.h"
#include "internal/net/windows/winhttp_support.h"

namespace vornlet::net {

using base::Error;
using base::ErrorKind;
using winhttp::WaitEnd;

namespace {

// A receive hands pieces of at most this size to its sink.
constexpr DWORD kReadPiece = 64 * 1024;
// A whole binary message larger than this goes out as several frames, so a
// send never copies more than this much at once.
constexpr std::size_t kSendPiece = 4 * 1024;
// How long the close reply to a peer's close frame may take to go out.
constexpr auto kClosingTimeout = std::chrono::seconds(5);

struct Slot {
    bool done = false;
    DWORD error = 0;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

}  // namespace

namespace wsdetail {

// One connection. WinHTTP allows one send and one receive in flight at a
// time; each has its slot, filled by the callback. Buffers WinHTTP reads or
// writes live here, so a wait abandoned by close() leaves nothing dangling.
struct Conn : winhttp::AsyncTarget {
    // Taken shared around every call on the handle and exclusively to close
    // it, so no call can meet a handle being closed.
    std::shared_mutex handleMu;
    HINTERNET handle = nullptr;      // null once closed locally
    HINTERNET connection = nullptr;  // the parent connection handle, closed after `handle`

    std::mutex mu;
    std::condition_variable_any cv;
    bool closed = false;      // close() was called
    bool peerClosed = false;  // a close frame came from the peer
    Slot sendSlot, recvSlot, closeSlot;
    bool sending = false;  // a whole message or a streaming writer holds the send side

    std::string sendBuf;
    std::unique_ptr<char[]> recvBuf = std::make_unique<char[]>(kReadPiece);
    std::mutex recvMu;  // one receiver at a time

    void onStatus(DWORD status, void* info, DWORD length) override {
        (void)length;
        std::lock_guard lk(mu);
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
                sendSlot.done = true;
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
                auto* ws = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
                recvSlot.bytes = ws != nullptr ? ws->dwBytesTransferred : 0;
                recvSlot.type = ws != nullptr ? ws->eBufferType : WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
                recvSlot.done = true;
                break;
            }
            case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
                closeSlot.done = true;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
                auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
                if (r == nullptr) {
                    break;
                }
                Slot* slot = r->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION      ? &sendSlot
                             : r->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION ? &recvSlot
                             : r->Operation == WINHTTP_WEB_SOCKET_CLOSE_OPERATION   ? &closeSlot
                                                                                    : nullptr;
                if (slot != nullptr) {
                    slot->error = r->AsyncResult.dwError != 0 ? r->AsyncResult.dwError : ERROR_WINHTTP_INTERNAL_ERROR;
                    slot->done = true;
                }
                break;
            }
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                for (Slot* slot : {&sendSlot, &recvSlot, &closeSlot}) {
                    if (!slot->done) {
                        slot->error = ERROR_WINHTTP_OPERATION_CANCELLED;
                        slot->done = true;
                    }
                }
                break;
            default:
                return;
        }
        cv.notify_all();
    }

    // Starts an operation with `call(handle)`; false when the connection
    // was closed locally first.
    template <class Call>
    bool start(Slot& slot, Call call, DWORD& error) {
        {
            std::lock_guard lk(mu);
            if (closed) {
                return false;
            }
            slot = Slot{};
        }
        std::shared_lock h(handleMu);
        if (handle == nullptr) {
            return false;
        }
        error = call(handle);
        return true;
    }

    // Waits for `slot`; false when the connection was closed locally (or
    // the deadline passed) first.
    bool await(Slot& slot, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        std::unique_lock lk(mu);
        auto over = [&] { return slot.done || closed; };
        if (deadline) {
            cv.wait_until(lk, *deadline, over);
        } else {
            cv.wait(lk, over);
        }
        return slot.done && !closed;
    }

    bool isClosed() {
        std::lock_guard lk(mu);
        return closed;
    }

    void close() {
        {
            std::lock_guard lk(mu);
            if (closed) {
                return;
            }
            closed = true;
        }
        cv.notify_all();
        HINTERNET h = nullptr;
        HINTERNET parent = nullptr;
        {
            std::unique_lock hl(handleMu);
            std::swap(h, handle);
            std::swap(parent, connection);
        }
        if (h != nullptr) {
            // Closing the handle without WinHttpWebSocketClose ends the
            // connection without a close frame and cancels what is pending.
            ::WinHttpCloseHandle(h);
        }
        if (parent != nullptr) {
            ::WinHttpCloseHandle(parent);
        }
    }

    bool acquireSend() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !sending || closed; });
        if (closed) {
            return false;
        }
        sending = true;
        return true;
    }

    void releaseSend() {
        {
            std::lock_guard lk(mu);
            sending = false;
        }
        cv.notify_all();
    }

    Error ioError(std::string_view op, DWORD error, bool closedLocally) {
        auto e = [&](const std::string& what) {
            return Error(ErrorKind::Network, "websocket: " + std::string(op) + ": " + what, static_cast<int>(error));
        };
        bool byPeer = false;
        {
            std::lock_guard lk(mu);
            closedLocally = closedLocally || closed;
            byPeer = peerClosed;
        }
        if (closedLocally) {
            return e("use of closed connection");
        }
        if (byPeer || error == ERROR_WINHTTP_CONNECTION_ERROR) {
            return e("connection closed by peer");
        }
        return e(winhttp::errorText(error));
    }

    // Sends one frame of a message (`type` says whether it is the last).
    base::Status sendFrame(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, std::string_view data, std::string_view op) {
        DWORD error = 0;
        bool started = start(
            sendSlot,
            [&](HINTERNET h) {
                sendBuf.assign(data);
                return ::WinHttpWebSocketSend(h, type, sendBuf.data(), static_cast<DWORD>(sendBuf.size()));
            },
            error);
        if (!started) {
            return std::unexpected(ioError(op, 0, true));
        }
        if (error != ERROR_SUCCESS) {
            return std::unexpected(ioError(op, error, false));
        }
        if (!await(sendSlot)) {
            return std::unexpected(ioError(op, 0, true));
        }
        if (sendSlot.error != 0) {
            return std::unexpected(ioError(op, sendSlot.error, false));
        }
        return {};
    }

    base::Status sendMessage(MessageType type, std::string_view data) {
        if (type == MessageType::Text) {
            return sendFrame(WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, data, "send");
        }
        while (data.size() > kSendPiece) {
            if (auto st = sendFrame(WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE, data.substr(0, kSendPiece), "send");
                !st) {
                return st;
            }
            data.remove_prefix(kSendPiece);
        }
        return sendFrame(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, data, "send");
    }

    // The peer sent a close frame: answer it with the same code, then report
    // the end of receiving.
    Error onPeerClose() {
        USHORT code = 0;
        {
            std::shared_lock h(handleMu);
            if (handle != nullptr) {
                DWORD reasonLength = 0;
                BYTE reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
                if (::WinHttpWebSocketQueryCloseStatus(handle, &code, reason, sizeof reason, &reasonLength) !=
                    ERROR_SUCCESS) {
                    code = 0;
                }
            }
        }
        {
            std::lock_guard lk(mu);
            peerClosed = true;
        }
        const bool hasCode = code != 0 && code != WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        DWORD error = 0;
        // A close frame carries no code when the peer's had none.
        if (start(
                closeSlot,
                [&](HINTERNET h) {
                    return ::WinHttpWebSocketClose(
                        h, hasCode ? code : static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS), nullptr, 0);
                },
                error) &&
            error == ERROR_SUCCESS) {
            (void)await(closeSlot, std::chrono::steady_clock::now() + kClosingTimeout);
        }
        if (hasCode) {
            return Error(ErrorKind::Network, "websocket: receive: closed by peer with code " + std::to_string(code));
        }
        return Error(ErrorKind::Network, "websocket: receive: connection closed by peer");
    }
};

}  // namespace wsdetail

using wsdetail::Conn;

struct WebSocket::Impl {
    std::shared_ptr<Conn> conn;
    ~Impl() { conn->close(); }
};

// ---- MessageWriter ----

struct MessageWriter::State {
    std::shared_ptr<Conn> conn;
    bool ended = false;
};

MessageWriter::MessageWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageWriter::MessageWriter(MessageWriter&&) noexcept = default;

MessageWriter& MessageWriter::operator=(MessageWriter&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->ended) {
            (void)end();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

MessageWriter::~MessageWriter() {
    if (state_ && !state_->ended) {
        // Best effort: a final empty frame keeps the stream well-formed.
        (void)end();
    }
}

base::Status MessageWriter::write(std::string_view piece) {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: write: message already ended");
    }
    while (!piece.empty()) {
        std::string_view part = piece.substr(0, kSendPiece);
        if (auto st = state_->conn->sendFrame(WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE, part, "write"); !st) {
            return st;
        }
        piece.remove_prefix(part.size());
    }
    return {};
}

base::Status MessageWriter::end() {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: end: message already ended");
    }
    state_->ended = true;
    base::Status st = state_->conn->sendFrame(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, {}, "write");
    state_->conn->releaseSend();
    return st;
}

// ---- WebSocket ----

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

base::Result<std::shared_ptr<WebSocket>> WebSocket::dial(std::stop_token stop, std::string_view url,
                                                         const Headers& headers, const DialOptions& options) {
    auto parsed = parseUrl(url);
    if (!parsed) {
        return std::unexpected(Error::wrap("websocket: dial: " + parsed.error().message(), parsed.error()));
    }
    const Url& u = *parsed;
    const std::string scheme = base::toLowerAscii(u.scheme);
    const std::string shown = winhttp::shownUrl(u, scheme);
    const std::string prefix = "websocket: dial " + shown + ": ";
    auto invalid = [&](const std::string& what) { return base::fail(ErrorKind::Invalid, prefix + what); };
    if (scheme != "ws" && scheme != "wss") {
        return invalid("unsupported scheme " + base::quote(u.scheme) + " (want ws or wss)");
    }
    if (u.hasUserinfo) {
        return invalid("user information in the address is not allowed");
    }
    if (u.host.empty()) {
        return invalid("missing host");
    }
    const bool secure = scheme == "wss";
    const std::string port = u.port.empty() ? (secure ? "443" : "80") : u.port;
    if (port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535) {
        return invalid("invalid port " + base::quote(port));
    }
    auto block = winhttp::headerBlock(headers);
    if (!block) {
        return std::unexpected(Error::wrap(prefix + block.error().message(), block.error()));
    }
    // Bytes beyond ASCII in the target go out escaped.
    std::string target;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : u.target()) {
        if (c >= 0x80) {
            target += '%';
            target += kHex[c >> 4];
            target += kHex[c & 15];
        } else {
            target += static_cast<char>(c);
        }
    }
    auto wideHost = winhttp::widen(u.host);
    auto wideTarget = winhttp::widen(target);
    if (!wideHost || !wideTarget || target.find(' ') != std::string::npos) {
        return invalid("malformed address");
    }
    if (stop.stop_requested()) {
        return base::fail(ErrorKind::Canceled, prefix + "context canceled");
    }

    const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
    auto proxy = winhttp::chooseProxy(scheme, u.host, port, prefix);
    if (!proxy) {
        return base::fail(proxy.error());
    }
    const bool viaProxy = !proxy->hostPort.empty();
    winhttp::RequestCall call;
    if (DWORD e =
            call.open(*proxy, *wideHost, static_cast<INTERNET_PORT>(std::stoul(port)), L"GET", *wideTarget, secure);
        e != ERROR_SUCCESS) {
        return base::fail(ErrorKind::Generic, prefix + "cannot start: " + winhttp::errorText(e));
    }
    HINTERNET request = call.handle();
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
        return base::fail(ErrorKind::Generic,
                          prefix + "cannot ask for an upgrade: " + winhttp::errorText(::GetLastError()));
    }
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // The handshake's deadline is ours; once upgraded, nothing times out
    // (the handle inherits these).
    ::WinHttpSetTimeouts(request, 0, 0, 0, 0);

    DWORD error = 0;
    const WaitEnd end = call.sendAndReceive(stop, std::move(*block), {}, deadline, error);
    std::string step = call.step();
    if (step == "request") {
        step = viaProxy ? "proxy CONNECT or upgrade" : "upgrade";
    } else if (viaProxy && step == "resolve") {
        step = "resolve proxy";
    } else if (viaProxy && step == "connect") {
        step = "connect to proxy";
    }
    if (end == WaitEnd::Stopped || (error == ERROR_WINHTTP_OPERATION_CANCELLED && stop.stop_requested())) {
        return base::fail(ErrorKind::Canceled, prefix + step + ": context canceled");
    }
    if (end == WaitEnd::TimedOut) {
        return base::fail(ErrorKind::Timeout, prefix + step + ": timed out after " +
                                                  std::to_string(options.handshakeTimeout.count()) + " ms");
    }
    if (error != 0) {
        const DWORD flags = call.secureFailure();
        const std::string what = error == ERROR_WINHTTP_SECURE_FAILURE && flags != 0 ? winhttp::secureFailureText(flags)
                                                                                     : winhttp::errorText(error);
        return base::fail(winhttp::isProtocolError(error) ? ErrorKind::Protocol : ErrorKind::Network,
                          prefix + step + ": " + what);
    }
    const DWORD status = winhttp::statusCode(request);
    if (status != 101) {
        if (viaProxy && status == 407) {
            return base::fail(ErrorKind::Rejected, prefix + "proxy CONNECT: status 407");
        }
        return base::fail(ErrorKind::Rejected, prefix + "upgrade: bad status " + std::to_string(status));
    }

    auto conn = std::make_shared<Conn>();
    const DWORD_PTR context = winhttp::makeContext(conn);
    HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(request, context);
    if (ws == nullptr) {
        const DWORD e = ::GetLastError();
        winhttp::releaseContext(context);
        return base::fail(ErrorKind::Protocol, prefix + "upgrade: " + winhttp::errorText(e));
    }
    conn->handle = ws;
    call.close();
    conn->connection = call.takeConnection();

    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(conn);
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

base::Status WebSocket::send(MessageType type, std::string_view data) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        return std::unexpected(c.ioError("send", 0, true));
    }
    base::Status st = c.sendMessage(type, data);
    c.releaseSend();
    return st;
}

base::Result<MessageWriter> WebSocket::beginBinary(std::string_view leadingText) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        return std::unexpected(c.ioError("send", 0, true));
    }
    if (!leadingText.empty()) {
        if (auto st = c.sendMessage(MessageType::Text, leadingText); !st) {
            c.releaseSend();
            return std::unexpected(st.error());
        }
    }
    auto state = std::make_unique<MessageWriter::State>();
    state->conn = impl_->conn;
    return MessageWriter(std::move(state));
}

namespace {

// One message piece by piece into `sink`. WinHTTP does not show a frame's
// length, so a message over `maxSize` fails once the bytes received pass it
// (one piece beyond the limit at most is held).
base::Result<MessageType> receiveMessage(Conn& c, const WebSocket::Sink& sink, std::uint64_t maxSize) {
    std::lock_guard lk(c.recvMu);
    {
        std::lock_guard sl(c.mu);
        if (c.peerClosed && !c.closed) {
            return std::unexpected(Error(ErrorKind::Network, "websocket: receive: connection closed by peer"));
        }
    }
    base::Status sinkStatus;
    bool delivered = false;
    std::optional<MessageType> type;
    std::uint64_t total = 0;
    // A failed read ends the receive; the sink's own error, when it came
    // first (it may have closed the connection), is the one told.
    auto readFailed = [&sinkStatus](Error e) -> std::unexpected<Error> {
        if (!sinkStatus) {
            return std::unexpected(sinkStatus.error());
        }
        return std::unexpected(std::move(e));
    };
    for (;;) {
        DWORD error = 0;
        bool started = c.start(
            c.recvSlot,
            [&](HINTERNET h) { return ::WinHttpWebSocketReceive(h, c.recvBuf.get(), kReadPiece, nullptr, nullptr); },
            error);
        if (!started) {
            return readFailed(c.ioError("receive", 0, true));
        }
        if (error != ERROR_SUCCESS) {
            return readFailed(c.ioError("receive", error, false));
        }
        if (!c.await(c.recvSlot)) {
            return readFailed(c.ioError("receive", 0, true));
        }
        const Slot r = c.recvSlot;
        if (r.error != 0) {
            return readFailed(c.ioError("receive", r.error, false));
        }
        if (r.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
            return readFailed(c.onPeerClose());
        }
        const bool text = r.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                          r.type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
        const bool messageDone = r.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                                 r.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
        if (!type) {
            type = text ? MessageType::Text : MessageType::Binary;
        }
        if (r.bytes > maxSize - total) {
            c.close();
            return std::unexpected(Error(
                ErrorKind::Protocol, "websocket: receive: message longer than " + std::to_string(maxSize) + " bytes"));
        }
        total += r.bytes;
        // After a sink error the rest of the message is read and dropped, so
        // the next receive starts at a message boundary.
        if (sinkStatus && (r.bytes > 0 || (messageDone && !delivered))) {
            sinkStatus = sink(*type, std::string_view(c.recvBuf.get(), r.bytes));
            delivered = true;
        }
        if (messageDone) {
            break;
        }
    }
    if (!sinkStatus) {
        return std::unexpected(sinkStatus.error());
    }
    return *type;
}

}  // namespace

base::Result<MessageType> WebSocket::receiveInto(const Sink& sink) {
    return receiveMessage(*impl_->conn, sink, kNoLimit);
}

base::Result<Message> WebSocket::receive(std::uint64_t maxSize) {
    Message m;
    auto type = receiveMessage(
        *impl_->conn,
        [&m](MessageType, std::string_view piece) -> base::Status {
            m.data.append(piece);
            return {};
        },
        maxSize);
    if (!type) {
        return std::unexpected(type.error());
    }
    m.type = *type;
    return m;
}

void WebSocket::close() { impl_->conn->close(); }

}  // namespace vornlet::net
