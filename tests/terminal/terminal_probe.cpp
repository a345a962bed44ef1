// Runs one terminal session against a test server, as the session driver
// would: terminal_probe <terminal url> <terminal token> [--linger].
// With --linger the probe stays, as the program does while it syncs, after
// a session that ended on its own, until the interrupt.
//
// The interrupt (SIGINT) ends the session context. The outcome goes to
// standard error as one line, so the test can tell it from the terminal's
// own output on the pty: "RESULT ok" (input or the session ended),
// "RESULT remote-closed <kind> <text>", "RESULT escape", or
// "RESULT error <kind> <text>" (the dial failed).
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/vornlet/terminal.h"

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "--linger")) {
        return 2;
    }
    const bool linger = argc == 4;
    // Blocked before any thread starts, so only the watcher takes it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    std::stop_source session;
    std::thread([interrupt, session]() mutable {
        int sig = 0;
        while (sigwait(&interrupt, &sig) == 0) {
            session.request_stop();
        }
    }).detach();

    vornlet::control::ConnectionResponse conn;
    conn.TerminalURL = argv[1];
    conn.TerminalToken = argv[2];
    const auto ended = vornlet::cmd::runTerminal(session.get_token(), conn);

    auto describe = [](const vornlet::base::Error& e) {
        return std::to_string(static_cast<int>(e.kind())) + " " + e.message();
    };
    std::string line = "RESULT ok\n";
    if (!ended) {
        line = "RESULT error " + describe(ended.error()) + "\n";
    } else if (ended->end == vornlet::cmd::TerminalEnd::RemoteClosed) {
        line = "RESULT remote-closed " + (ended->cause ? describe(*ended->cause) : std::string("no cause")) + "\n";
    } else if (ended->end == vornlet::cmd::TerminalEnd::EscapeTyped) {
        line = "RESULT escape\n";
    }
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
    if (linger) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, session.get_token(), [] { return false; });
    }
    return 0;
}
