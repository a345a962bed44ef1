// WebSocket frames on WinHTTP: WinHttpWebSocketSend and -Receive, whose
// buffers stand for frames (a fragment, or the end of a message), and
// WinHttpWebSocketClose for the answer to the peer's close frame. WinHTTP
// answers pings itself and never shows them; it has no call that sends a
// ping of ours, so the watch over a waiting connection bounds only waiting
// sends here. A waiting receive relies on the keep-alive frames WinHTTP is
// documented to send (every 30 s by default): unacknowledged, they make the
// system's TCP give up on a peer that vanished.
#include <algorithm>
#include <cstring>

#include "internal/net/windows/link.h"

namespace vornlet::net::wsnative {

namespace {

Fault shutFault() { return Fault{Fault::Kind::Shut, {}, 0}; }

Fault failure(DWORD error) {
    if (error == ERROR_WINHTTP_CONNECTION_ERROR) {
        return Fault{Fault::Kind::PeerEnded, {}, 0};
    }
    return Fault{Fault::Kind::Failed, winhttp::errorText(error), static_cast<int>(error)};
}

// Starts an operation on `slot` with `call(handle)` and waits for its
// completion (or the deadline).
template <class Call>
Done complete(WinConn& c, Slot& slot, Call call, Deadline deadline = {}) {
    DWORD error = 0;
    if (!c.start(slot, call, error)) {
        return std::unexpected(shutFault());
    }
    if (error != ERROR_SUCCESS) {
        return std::unexpected(failure(error));
    }
    if (!c.await(slot, deadline)) {
        return std::unexpected(c.isShut() ? shutFault() : Fault{Fault::Kind::TimedOut, {}, 0});
    }
    if (slot.error != 0) {
        return std::unexpected(failure(slot.error));
    }
    return {};
}

// Sends one buffer (`type` says whether it ends the message) and waits for it.
Done sendBuffer(WinConn& c, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, std::string_view data) {
    return complete(c, c.sendSlot, [&](HINTERNET h) {
        c.sendBuf.assign(data);
        return ::WinHttpWebSocketSend(h, type, c.sendBuf.data(), static_cast<DWORD>(c.sendBuf.size()));
    });
}

}  // namespace

// ---- WinConn ----

void WinConn::onStatus(DWORD status, void* info, DWORD length) {
    (void)length;
    if (status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE || status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
        (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ? received : sent)
            .store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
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

bool WinConn::await(Slot& slot, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(mu);
    auto over = [&] { return slot.done || closed; };
    if (deadline) {
        cv.wait_until(lk, *deadline, over);
    } else {
        cv.wait(lk, over);
    }
    return slot.done && !closed;
}

bool WinConn::isShut() {
    std::lock_guard lk(mu);
    return closed;
}

void WinConn::close() {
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

// ---- The calls ----

void LinkDeleter::operator()(Link* link) const noexcept { delete link; }

void shut(Link& link) noexcept { link.conn->close(); }

std::size_t gatherSize() noexcept { return WinConn::kSendPiece; }

void gather(Link& link, std::size_t at, std::string_view piece) {
    std::memcpy(link.gathered.get() + at, piece.data(), piece.size());
}

Done sendGathered(Link& link, unsigned opcode, bool fin, std::size_t n, bool) {
    (void)opcode;  // WinHTTP tells a message's first frame from the others itself
    return sendBuffer(
        *link.conn,
        fin ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE : WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE,
        std::string_view(link.gathered.get(), n));
}

Done sendBefore(Link& link, std::string_view text) { return sendMessage(link, MessageType::Text, text); }

Done sendMessage(Link& link, MessageType type, std::string_view data, bool) {
    WinConn& c = *link.conn;
    if (type == MessageType::Text) {
        return sendBuffer(c, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, data);
    }
    while (data.size() > WinConn::kSendPiece) {
        if (auto st =
                sendBuffer(c, WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE, data.substr(0, WinConn::kSendPiece));
            !st) {
            return st;
        }
        data.remove_prefix(WinConn::kSendPiece);
    }
    return sendBuffer(c, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, data);
}

// WinHTTP sends each buffer as it is given: nothing is ever held.
Done flushHeld(Link&, bool) { return {}; }

bool holds(const Link&) noexcept { return false; }

Done sendControl(Link& link, unsigned opcode, std::string_view payload, Deadline deadline) {
    if (opcode != kOpClose) {
        return {};  // a pong: WinHTTP has sent it already
    }
    WinConn& c = *link.conn;
    // The peer's code back, or the normal one when it gave none.
    const USHORT code = payload.size() >= 2 ? static_cast<USHORT>((static_cast<unsigned char>(payload[0]) << 8) |
                                                                  static_cast<unsigned char>(payload[1]))
                                            : static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS);
    return complete(
        c, c.closeSlot, [&](HINTERNET h) { return ::WinHttpWebSocketClose(h, code, nullptr, 0); }, deadline);
}

namespace {

std::chrono::steady_clock::time_point stamped(const std::atomic<std::chrono::steady_clock::rep>& at) {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(at.load(std::memory_order_relaxed)));
}

}  // namespace

std::chrono::steady_clock::time_point lastReceived(const Link& link) noexcept { return stamped(link.conn->received); }

std::chrono::steady_clock::time_point lastSent(const Link& link) noexcept { return stamped(link.conn->sent); }

std::uint64_t bytesTaken(const Link& link) noexcept {
    // Not told; every send is one small buffer (kSendPiece) that completes
    // on its own, so lastSent follows a slow upload closely.
    (void)link;
    return 0;
}

bool canPing() noexcept { return false; }

Got<bool> tryPing(Link& link, Deadline deadline) {
    (void)link;
    (void)deadline;
    return false;
}

Got<FrameHead> readHead(Link& link) {
    WinConn& c = *link.conn;
    if (auto st = complete(c, c.recvSlot,
                           [&](HINTERNET h) {
                               return ::WinHttpWebSocketReceive(h, c.recvBuf.get(), WinConn::kReadPiece, nullptr,
                                                                nullptr);
                           });
        !st) {
        return std::unexpected(st.error());
    }
    const Slot r = c.recvSlot;
    FrameHead head;
    head.fin = true;
    link.recvPos = 0;
    if (r.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        // The peer's close frame: its code, when it gave one, is the payload.
        USHORT code = 0;
        {
            std::shared_lock h(c.handleMu);
            if (c.handle != nullptr) {
                DWORD reasonLength = 0;
                BYTE reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
                if (::WinHttpWebSocketQueryCloseStatus(c.handle, &code, reason, sizeof reason, &reasonLength) !=
                    ERROR_SUCCESS) {
                    code = 0;
                }
            }
        }
        const bool hasCode = code != 0 && code != WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        link.closeCode[0] = static_cast<char>(code >> 8);
        link.closeCode[1] = static_cast<char>(code & 0xff);
        link.recvData = link.closeCode;
        link.recvEnd = hasCode ? 2 : 0;
        head.opcode = kOpClose;
        head.length = link.recvEnd;
        return head;
    }
    const bool text =
        r.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || r.type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
    head.fin = r.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
               r.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
    // WinHTTP names each buffer by its message's type; after the first, the
    // frame it stands for continues that message.
    head.opcode = link.midMessage ? kOpContinuation : text ? kOpText : kOpBinary;
    head.length = r.bytes;
    link.midMessage = !head.fin;
    link.recvData = c.recvBuf.get();
    link.recvEnd = r.bytes;
    return head;
}

Got<std::string_view> readPayload(Link& link, std::uint64_t left) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, link.recvEnd - link.recvPos));
    if (n == 0) {
        // More asked for than the buffer held: the caller's count is off.
        return std::unexpected(Fault{Fault::Kind::Failed, "payload read past its frame", 0});
    }
    const std::string_view piece(link.recvData + link.recvPos, n);
    link.recvPos += n;
    return piece;
}

}  // namespace vornlet::net::wsnative
