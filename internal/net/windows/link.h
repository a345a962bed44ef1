// One upgraded WebSocket connection on WinHTTP: its handle, and the slots
// its completion callbacks fill. Made by the dial (windows/dial.cpp), used
// by the frame calls (windows/websocket.cpp). Internal to the network
// library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/net/windows/winhttp_support.h"
#include "internal/net/wsnative.h"

namespace vornlet::net::wsnative {

// One operation's completion.
struct Slot {
    bool done = false;
    DWORD error = 0;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

// WinHTTP allows one send and one receive in flight at a time; each has its
// slot, filled by the callback. Buffers WinHTTP reads or writes live here,
// in the handle's AsyncTarget, so a wait abandoned by shut() leaves nothing
// dangling.
struct WinConn : winhttp::AsyncTarget {
    // A receive hands pieces of at most this size on.
    static constexpr DWORD kReadPiece = 64 * 1024;
    // A binary message goes out in frames of at most this size, so a send
    // never copies more than this much at once.
    static constexpr std::size_t kSendPiece = 4 * 1024;

    // Taken shared around every call on the handle and exclusively to close
    // it, so no call can meet a handle being closed.
    std::shared_mutex handleMu;
    HINTERNET handle = nullptr;      // null once shut
    HINTERNET connection = nullptr;  // the parent connection handle, closed after `handle`

    // When a receive, and a send, last completed (steady clock ticks; 0
    // for not since the upgrade).
    std::atomic<std::chrono::steady_clock::rep> received{0};
    std::atomic<std::chrono::steady_clock::rep> sent{0};

    std::mutex mu;
    std::condition_variable_any cv;
    bool closed = false;  // shut() was called
    Slot sendSlot, recvSlot, closeSlot;

    std::string sendBuf;
    std::unique_ptr<char[]> recvBuf = std::make_unique<char[]>(kReadPiece);

    void onStatus(DWORD status, void* info, DWORD length) override;

    // Starts an operation with `call(handle)`; false when the connection
    // was shut first.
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

    // Waits for `slot`; false when the connection was shut (or the deadline
    // passed) first.
    bool await(Slot& slot, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    [[nodiscard]] bool isShut();
    void close();
};

struct Link {
    std::shared_ptr<WinConn> conn;

    // The send side's: the payload of the frame being gathered.
    std::unique_ptr<char[]> gathered = std::make_unique<char[]>(WinConn::kSendPiece);

    // The receiver's: WinHTTP's last buffer (or the peer's close code), read
    // as a frame's payload.
    const char* recvData = nullptr;
    std::size_t recvPos = 0;
    std::size_t recvEnd = 0;
    bool midMessage = false;  // the last data buffer did not end its message
    char closeCode[2] = {};

    ~Link() { conn->close(); }
};

}  // namespace vornlet::net::wsnative
