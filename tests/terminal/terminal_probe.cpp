// Runs one terminal session against a test server, as the session driver
// would: terminal_probe <terminal url> <terminal token>.
//
// The interrupt (SIGINT) ends the session context. The outcome goes to
// standard error as one line, "RESULT ok" or "RESULT error <kind> <text>",
// so the test can tell it from the terminal's own output on the pty.
#include <signal.h>
#include <unistd.h>

#include <stop_token>
#include <string>
#include <thread>

#include "cmd/vornlet/terminal.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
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
    const auto st = vornlet::cmd::runTerminal(session.get_token(), conn);

    std::string line = "RESULT ok\n";
    if (!st) {
        line =
            "RESULT error " + std::to_string(static_cast<int>(st.error().kind())) + " " + st.error().message() + "\n";
    }
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
    return 0;
}
