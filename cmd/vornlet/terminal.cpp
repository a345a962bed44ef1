#include "cmd/vornlet/terminal.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/vornlet/terminal_escape.h"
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

// What the input loop and the output task share. The output task may
// outlive runTerminal, so this is held by both.
struct SessionState {
    // Ends the input loop's wait for a key: requested when the session
    // context ends and when the connection does.
    std::stop_source inputStop;
    std::mutex mu;
    std::optional<base::Error> remoteEnd;  // guarded by mu
    // Whether the remote output so far ends with a line feed.
    std::atomic<bool> outputAtLineStart{true};

    std::optional<base::Error> takeRemoteEnd() {
        std::lock_guard lock(mu);
        return std::exchange(remoteEnd, std::nullopt);
    }
};

// Receives until the connection fails and prints every payload unchanged.
void outputLoop(const std::shared_ptr<net::WebSocket>& conn, SessionState& state) {
    for (;;) {
        auto message = conn->receive();
        if (!message) {
            {
                // Recorded before the close, so that a send the close makes
                // fail finds the first cause here.
                std::lock_guard lock(state.mu);
                state.remoteEnd = std::move(message.error());
            }
            conn->close();
            state.inputStop.request_stop();
            return;
        }
        if (!message->data.empty()) {
            state.outputAtLineStart = message->data.back() == '\n';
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

base::Result<TerminalOutcome> runTerminal(std::stop_token stop, control::ConnectionResponse conn) {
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
    const bool console = guard.active();
    const auto state = std::make_shared<SessionState>();

    // The two tasks are not waited for. Each owns a share of the connection
    // and copies of what else it uses, so it may outlive this call: the
    // output task until its receive fails on the closed connection, the
    // resize task until the session context ends or its next send fails.
    std::jthread([ws, state] { outputLoop(ws, *state); }).detach();
    std::jthread([stop, ws] { resizeLoop(stop, ws); }).detach();

    std::atomic<InputPhase> phase{InputPhase::Reading};
    const std::stop_callback onStop(stop, [&phase, &ws, &state] {
        state->inputStop.request_stop();
        if (phase.exchange(InputPhase::Stopped) == InputPhase::Sending) {
            ws->close();
        }
    });

    // An end the user is told about: the console is theirs again first, and
    // the remote output's last line is ended so the message starts its own.
    auto told = [&](TerminalEnd end, std::optional<base::Error> cause) {
        guard.restore();
        if (console && !state->outputAtLineStart) {
            (void)platform::writeOutput("\r\n");
        }
        return TerminalOutcome{end, std::move(cause)};
    };

    const std::stop_token keysOrEnd = state->inputStop.get_token();
    EscapeDetector escape;
    std::string filtered;
    std::vector<char> buffer(kInputBufferSize);
    for (;;) {
        auto got = platform::readInput(buffer, keysOrEnd);
        if (!got || *got == 0) {
            // End of input, a failed read, or the wait was cut short. A "~"
            // held back for the next key is dropped with the input.
            if (stop.stop_requested()) {
                return TerminalOutcome{};
            }
            if (auto cause = state->takeRemoteEnd()) {
                return told(TerminalEnd::RemoteClosed, std::move(cause));
            }
            return TerminalOutcome{};
        }
        std::string_view keys(buffer.data(), *got);
        bool escaped = false;
        // Only keys typed at a console: input from a file or a pipe goes out
        // unchanged, whatever bytes it holds.
        if (console) {
            escaped = escape.feed(keys, filtered);
            keys = filtered;
        }
        if (!keys.empty()) {
            InputPhase expected = InputPhase::Reading;
            if (!phase.compare_exchange_strong(expected, InputPhase::Sending)) {
                return TerminalOutcome{};
            }
            auto sent = ws->send(net::MessageType::Binary, keys);
            expected = InputPhase::Sending;
            if (!phase.compare_exchange_strong(expected, InputPhase::Reading)) {
                // The session context ended during the send and the callback
                // closed the connection to end it.
                return TerminalOutcome{};
            }
            if (!sent) {
                // The receive's error, when it saw the end first, says more
                // than the send's.
                auto cause = state->takeRemoteEnd();
                if (!cause) {
                    cause = std::move(sent.error());
                }
                return told(TerminalEnd::RemoteClosed, std::move(cause));
            }
        }
        if (escaped) {
            return told(TerminalEnd::EscapeTyped, std::nullopt);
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
