#include "cmd/vornlet/terminal.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/platform/console.h"

namespace vornlet::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kInputBufferSize = 32768;
constexpr auto kResizePeriod = 500ms;

std::string resizeReport(const platform::WindowSize& size) {
    base::JsonWriter w;
    w.beginObject().key("cols").value(size.cols).key("rows").value(size.rows).key("type").value("resize").endObject();
    return w.take();
}

// Receives until the connection fails and prints every payload unchanged.
void outputLoop(const std::shared_ptr<net::WebSocket>& conn) {
    for (;;) {
        auto message = conn->receive();
        if (!message) {
            conn->close();
            return;
        }
        // A terminal that cannot be written to is no reason to stop reading:
        // the remote side would block on a full connection.
        (void)platform::writeOutput(message->data);
    }
}

// Closes the connection when it goes out of scope.
struct CloseOnExit {
    std::shared_ptr<net::WebSocket> conn;
    ~CloseOnExit() { conn->close(); }
};

// Where the input loop is, as seen by the stop callback: a send that the
// remote side never lets finish would otherwise outlast the session context.
enum class InputPhase { Reading, Sending, Stopped };

}  // namespace

base::Status runTerminal(std::stop_token stop, control::ConnectionResponse conn) {
    const net::Headers headers{{"Authorization", "Bearer " + conn.TerminalToken}};
    auto dialed = net::WebSocket::dial(stop, conn.TerminalURL, headers);
    if (!dialed) {
        return std::unexpected(std::move(dialed.error()));
    }
    const std::shared_ptr<net::WebSocket> ws = std::move(*dialed);

    // Destroyed in reverse order: the console is restored before the
    // connection is closed.
    const CloseOnExit closer{ws};
    auto raw = platform::RawModeGuard::enable();
    platform::RawModeGuard guard = raw ? std::move(*raw) : platform::RawModeGuard();

    // The two tasks are not waited for. Each owns a share of the connection
    // and copies of what else it uses, so it may outlive this call: the
    // output task until its receive fails on the closed connection, the
    // resize task until the session context ends or its next send fails.
    std::jthread([ws] { outputLoop(ws); }).detach();
    std::jthread([stop, ws] { resizeLoop(stop, ws); }).detach();

    std::atomic<InputPhase> phase{InputPhase::Reading};
    const std::stop_callback onStop(stop, [&phase, &ws] {
        if (phase.exchange(InputPhase::Stopped) == InputPhase::Sending) {
            ws->close();
        }
    });

    std::vector<char> buffer(kInputBufferSize);
    for (;;) {
        // Ends with the cancellation error when the session context ends
        // (an interrupt from outside; a typed Ctrl-C is data in raw mode).
        auto got = platform::readInput(buffer, stop);
        if (!got || *got == 0) {
            // End of input, a failed read, or the session context ended.
            return {};
        }
        InputPhase expected = InputPhase::Reading;
        if (!phase.compare_exchange_strong(expected, InputPhase::Sending)) {
            return {};
        }
        auto sent = ws->send(net::MessageType::Binary, std::string_view(buffer.data(), *got));
        expected = InputPhase::Sending;
        if (!phase.compare_exchange_strong(expected, InputPhase::Reading)) {
            // The session context ended during the send and the callback
            // closed the connection to end it.
            return {};
        }
        if (!sent) {
            return std::unexpected(std::move(sent.error()));
        }
    }
}

void resizeLoop(std::stop_token stop, std::shared_ptr<net::WebSocket> conn) {
    base::Ticker ticker(kResizePeriod);
    platform::WindowSize last{0, 0};
    while (ticker.wait(stop) && !stop.stop_requested()) {
        const auto size = platform::windowSize();
        if (!size || *size == last) {
            continue;
        }
        if (!conn->send(net::MessageType::Text, resizeReport(*size))) {
            return;
        }
        last = *size;
    }
}

}  // namespace vornlet::cmd
