// The remote terminal end to end: terminal_probe runs runTerminal on a
// pseudo-terminal made here, against a scripted WebSocket server on
// 127.0.0.1; the test types on the pty's master side, reads what the client
// prints there, and looks at what the server received.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "tests/support/pty_child.h"
#include "tests/wspeer/ws_peer.h"

namespace vornlet::testing {
namespace {

using namespace std::chrono_literals;

const std::string kProbe = std::string(VORNLET_BIN_DIR) + "/terminal_probe";
const std::string kToken = "tok-1";
constexpr auto kWait = 15s;

// What the remote side received, observable while the session runs.
class Remote {
public:
    void push(PeerMessage m) {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(m));
        cv_.notify_all();
    }
    void markEnded() {
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    // Receives and records until the connection ends.
    void pump(WsPeerSession& s) {
        while (auto m = s.receive()) {
            push(std::move(*m));
        }
        markEnded();
    }
    // Holds a handler (and so its connection) until release().
    void hold() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

    bool waitFor(const std::function<bool(const std::vector<PeerMessage>&)>& pred,
                 std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(got_); });
    }
    bool waitEnded(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }
    bool waitBinary(std::string_view bytes) {
        return waitFor([&](const auto& got) { return binaryOf(got).size() >= bytes.size(); }) && binary() == bytes;
    }

    std::vector<PeerMessage> messages() {
        std::lock_guard lock(mu_);
        return got_;
    }
    std::string binary() {
        std::lock_guard lock(mu_);
        return binaryOf(got_);
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& m : got_) {
            if (!m.binary) {
                out.push_back(m.data);
            }
        }
        return out;
    }

    static std::string binaryOf(const std::vector<PeerMessage>& got) {
        std::string out;
        for (const auto& m : got) {
            if (m.binary) {
                out += m.data;
            }
        }
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PeerMessage> got_;
    bool ended_ = false;
    bool released_ = false;
};

std::string resizeReport(int cols, int rows) {
    return "{\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + ",\"type\":\"resize\"}";
}

bool isRaw(const termios& t) { return (t.c_lflag & ICANON) == 0; }

int textCount(const std::vector<PeerMessage>& got) {
    int n = 0;
    for (const auto& m : got) {
        n += m.binary ? 0 : 1;
    }
    return n;
}

// One line of /proc/net/tcp or tcp6: a TCP socket of this network namespace.
struct TcpSocket {
    std::string inode;
    unsigned remotePort = 0;
    unsigned state = 0;  // the kernel's TCP state number
};

std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = remote.rfind(':');
            if (colon == std::string::npos || state.empty()) {
                continue;
            }
            out.push_back({inode, static_cast<unsigned>(std::stoul(remote.substr(colon + 1), nullptr, 16)),
                           static_cast<unsigned>(std::stoul(state, nullptr, 16))});
        }
    }
    return out;
}

// The inodes of the sockets that process `pid` holds connected to port
// `port` on the loopback interface.
std::set<std::string> socketsTo(pid_t pid, std::uint16_t port) {
    std::set<std::string> connected;
    for (const auto& s : tcpSockets()) {
        if (s.remotePort == port) {
            connected.insert("socket:[" + s.inode + "]");
        }
    }
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code rl;
        const std::string target = std::filesystem::read_symlink(it->path(), rl).string();
        if (!rl && connected.count(target) != 0) {
            out.insert(target.substr(8, target.size() - 9));
        }
    }
    return out;
}

// Whether this end of the TCP connection behind socket `inode` can still
// send: established, or closed by the peer only (CLOSE_WAIT). Once this end
// has shut its side down or closed the socket, it is in neither state.
bool sendingSideOpen(const std::string& inode) {
    constexpr unsigned kEstablished = 1;
    constexpr unsigned kCloseWait = 8;
    for (const auto& s : tcpSockets()) {
        if (s.inode == inode && (s.state == kEstablished || s.state == kCloseWait)) {
            return true;
        }
    }
    return false;
}

// One terminal session: server, pty and the probe on it.
class TerminalSession : public ::testing::Test {
protected:
    void TearDown() override {
        remote_->release();
        child_.reset();
        peer_.reset();
    }

    // Starts the server with `body` as what it does on the connection (by
    // default: record everything) and the probe on the pty.
    void start(std::function<void(WsPeerSession&, Remote&)> body = nullptr, std::string token = kToken,
               std::optional<std::string> stdinFile = std::nullopt, bool jobControl = false, bool linger = false) {
        WsPeerOptions opt;
        opt.expectAuthorization = "Bearer " + kToken;
        opt.handler = [remote = remote_, body = std::move(body)](WsPeerSession& s) {
            if (body) {
                body(s, *remote);
            } else {
                remote->pump(s);
            }
        };
        peer_ = std::make_unique<WsPeer>(std::move(opt));
        before_ = pty_.mode();
        ChildOptions co;
        co.argv = {kProbe, peer_->url("/term"), std::move(token)};
        if (linger) {
            co.argv.emplace_back("--linger");
        }
        co.stdinFile = std::move(stdinFile);
        co.jobControl = jobControl;
        child_ = std::make_unique<Child>(pty_, co);
    }

    // The probe with --linger: it stays after a session that ended on its
    // own, as the program does while it syncs, until the interrupt.
    void startLingering(std::function<void(WsPeerSession&, Remote&)> body = nullptr) {
        start(std::move(body), kToken, std::nullopt, false, /*linger=*/true);
    }

    void waitRaw() { ASSERT_TRUE(pty_.waitMode(isRaw, kWait)) << describeMode(pty_.mode()); }

    // Waits for the probe to end on its own and gives its result line.
    std::string result() {
        const auto st = child_->waitExit(kWait);
        if (!st) {
            return "still running";
        }
        if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
            return "bad exit status " + std::to_string(*st) + ": " + child_->errText();
        }
        std::string text = child_->errText();
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // With --linger: waits for the result line of a session that ended
    // while the probe stays, as the program does while it syncs.
    std::string lingeringResult() {
        std::string text = child_->errUntil("\n", kWait);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // Ends a lingering probe and expects it to go quietly.
    void interruptLingering() {
        ASSERT_TRUE(child_->running()) << "the probe did not stay after the session";
        child_->signal(SIGINT);
        const auto st = child_->waitExit(kWait);
        ASSERT_TRUE(st);
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }

    // The probe's one connection to the peer, while the session runs.
    std::string heldConnection() {
        const auto held = socketsTo(child_->pid(), peer_->port());
        EXPECT_EQ(held.size(), 1u) << "the probe's connections to the peer";
        return held.empty() ? std::string() : *held.begin();
    }

    void expectModeRestored() {
        EXPECT_TRUE(sameMode(pty_.mode(), before_))
            << "before: " << describeMode(before_) << "\nafter:  " << describeMode(pty_.mode());
    }

    std::shared_ptr<Remote> remote_ = std::make_shared<Remote>();
    Pty pty_{120, 30};
    std::unique_ptr<WsPeer> peer_;
    std::unique_ptr<Child> child_;
    termios before_{};
};

TEST_F(TerminalSession, TypedKeysGoOutAsBinaryMessagesWithoutEchoAndCtrlCIsData) {
    start();
    waitRaw();
    const termios raw = pty_.mode();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(raw.c_oflag, before_.c_oflag) << "the output side is left alone";
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    // Enter as typed (CR, not translated), UTF-8, an arrow key.
    const std::string typed =
        "ls -l\r"
        "\xc3\xa9"
        "\x1b[A";
    pty_.type(typed);
    ASSERT_TRUE(remote_->waitBinary(typed)) << remote_->binary();

    pty_.type("\x03");
    ASSERT_TRUE(remote_->waitBinary(typed + "\x03"));
    const auto got = remote_->messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), PeerMessage::bin("\x03"));
    // Ctrl-C ended nothing: the next key still goes out.
    pty_.type("q");
    ASSERT_TRUE(remote_->waitBinary(typed + "\x03q"));
    EXPECT_TRUE(child_->running());

    // Nothing was echoed: the pty shows only what the remote side sends,
    // and this session's remote side sent nothing.
    EXPECT_EQ(pty_.read(1, 300ms), "");

    child_->signal(SIGINT);
    EXPECT_EQ(result(), "RESULT ok");
    expectModeRestored();
}

TEST_F(TerminalSession, RemoteOutputOfBothTypesIsPrintedByteForByte) {
    // No output translation on this pty, so bytes arrive on the master as
    // written to the slave.
    termios plain = pty_.mode();
    plain.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    pty_.setMode(plain);

    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Text, "€" split between two binary messages (a text message must be
    // valid UTF-8 on its own), every byte value, a large message.
    const std::vector<PeerMessage> sent = {PeerMessage::text("caf\xc3\xa9 "),
                                           PeerMessage::bin("\xe2\x82"),
                                           PeerMessage::bin("\xac"),
                                           PeerMessage::bin(all),
                                           PeerMessage::bin(std::string(200000, 'z')),
                                           PeerMessage::text("END")};
    std::string expected;
    for (const auto& m : sent) {
        expected += m.data;
    }
    start([sent](WsPeerSession& s, Remote& r) {
        for (const auto& m : sent) {
            if (!(m.binary ? s.sendBinary(m.data) : s.sendText(m.data))) {
                break;
            }
        }
        r.pump(s);
    });
    const std::string shown = pty_.read(expected.size(), kWait);
    EXPECT_EQ(shown.size(), expected.size());
    EXPECT_TRUE(shown == expected);

    child_->signal(SIGINT);
    EXPECT_EQ(result(), "RESULT ok");
    expectModeRestored();
}

TEST_F(TerminalSession, WindowSizeIsReportedAtTheFirstTickThenOnlyOnChange) {
    start();
    ASSERT_TRUE(remote_->waitFor([](const auto& got) { return textCount(got) >= 1; }));
    EXPECT_EQ(remote_->texts(), std::vector<std::string>{resizeReport(120, 30)});

    pty_.resize(100, 30);
    ASSERT_TRUE(remote_->waitFor([](const auto& got) { return textCount(got) >= 2; }));
    // Same size set again, then left alone for several ticks.
    pty_.resize(100, 30);
    EXPECT_FALSE(remote_->waitFor([](const auto& got) { return textCount(got) >= 3; }, 1600ms));
    pty_.resize(100, 31);
    ASSERT_TRUE(remote_->waitFor([](const auto& got) { return textCount(got) >= 3; }));
    EXPECT_EQ(remote_->texts(),
              (std::vector<std::string>{resizeReport(120, 30), resizeReport(100, 30), resizeReport(100, 31)}));
    for (const auto& m : remote_->messages()) {
        EXPECT_FALSE(m.binary) << "nothing was typed: " << describe(m);
    }

    child_->signal(SIGINT);
    EXPECT_EQ(result(), "RESULT ok");
}

TEST_F(TerminalSession, RefusedUpgradeReturnsTheDialErrorWithTheConsoleUntouched) {
    start(nullptr, "wrong");
    const std::string line = result();
    EXPECT_EQ(line.rfind("RESULT error " + std::to_string(static_cast<int>(base::ErrorKind::Rejected)) + " ", 0), 0u)
        << line;
    EXPECT_NE(line.find("401"), std::string::npos) << line;
    auto conn = peer_->waitConnection(0, kWait);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->header("Authorization"), "Bearer wrong");
    EXPECT_FALSE(conn->upgraded);
    expectModeRestored();
    EXPECT_EQ(pty_.read(1, 100ms), "") << "nothing printed";
}

// The terminal's mode after each way the session can end while raw.
struct EndCase {
    const char* name;
    int signal;    // sent to the probe
    int killedBy;  // the signal it dies of, or 0 when it returns
};

class TerminalEnd : public TerminalSession, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TerminalEnd, LeavesTheTerminalModeAsItFoundIt) {
    const EndCase c = GetParam();
    start();
    waitRaw();
    pty_.type("x");
    ASSERT_TRUE(remote_->waitBinary("x"));

    child_->signal(c.signal);
    const auto st = child_->waitExit(kWait);
    ASSERT_TRUE(st) << "the probe did not end";
    if (c.killedBy != 0) {
        ASSERT_TRUE(WIFSIGNALED(*st)) << *st;
        EXPECT_EQ(WTERMSIG(*st), c.killedBy);
    } else {
        ASSERT_TRUE(WIFEXITED(*st)) << *st;
        EXPECT_EQ(child_->errText(), "RESULT ok\n");
        // The connection was closed: the server's receive ended.
        EXPECT_TRUE(remote_->waitEnded());
    }
    expectModeRestored();
}

INSTANTIATE_TEST_SUITE_P(Ways, TerminalEnd,
                         ::testing::Values(EndCase{"Interrupt", SIGINT, 0}, EndCase{"Terminate", SIGTERM, SIGTERM},
                                           EndCase{"HangUp", SIGHUP, SIGHUP}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TerminalSession, StoppedJobGivesTheTerminalBackAndTakesRawModeAgainWhenContinued) {
    start(nullptr, kToken, std::nullopt, /*jobControl=*/true);
    waitRaw();
    pty_.type("x");
    ASSERT_TRUE(remote_->waitBinary("x"));

    child_->signal(SIGTSTP);
    ASSERT_TRUE(child_->waitJob('T', kWait)) << "the job did not stop";
    expectModeRestored();

    child_->signal(SIGCONT);
    ASSERT_TRUE(child_->waitJob('C', kWait));
    waitRaw();
    pty_.type("y");
    ASSERT_TRUE(remote_->waitBinary("xy"));

    child_->signal(SIGINT);
    EXPECT_EQ(result(), "RESULT ok");
    expectModeRestored();
}

TEST_F(TerminalSession, StopSignalThatCannotStopLeavesTheSessionRaw) {
    // The probe leads its own session here: its process group is orphaned,
    // so the kernel drops the stop after the handler gave the mode back.
    start();
    waitRaw();
    child_->signal(SIGTSTP);
    pty_.type("z");
    ASSERT_TRUE(remote_->waitBinary("z"));
    EXPECT_TRUE(isRaw(pty_.mode())) << describeMode(pty_.mode());
    // Still handled the same way a second time.
    child_->signal(SIGTSTP);
    pty_.type("w");
    ASSERT_TRUE(remote_->waitBinary("zw"));
    EXPECT_TRUE(isRaw(pty_.mode())) << describeMode(pty_.mode());

    child_->signal(SIGINT);
    EXPECT_EQ(result(), "RESULT ok");
    expectModeRestored();
}

TEST_F(TerminalSession, InterruptEndsTheSessionWhileASendIsStuck) {
    // The server never reads: once the connection's buffers are full the
    // client's send cannot finish.
    start([](WsPeerSession&, Remote& r) { r.hold(); });
    waitRaw();
    const std::string chunk(4096, 'k');
    std::size_t typed = 0;
    for (;;) {
        const ssize_t n = ::write(pty_.master(), chunk.data(), chunk.size());
        if (n > 0) {
            typed += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << std::strerror(errno);
        pollfd p{pty_.master(), POLLOUT, 0};
        if (::poll(&p, 1, 2000) == 0) {
            break;  // the pty is full: the client no longer reads
        }
        ASSERT_LT(typed, std::size_t{512} << 20) << "the client never stopped taking input";
    }
    ASSERT_TRUE(child_->running());
    child_->signal(SIGINT);
    EXPECT_EQ(result(), "RESULT ok");
    expectModeRestored();
}

// How the remote side goes away while the client waits for a key.
struct RemoteCloseCase {
    const char* name;
    bool closeHandshake;  // a close frame first, else only a FIN
    const char* cause;    // what the receive reported
    friend void PrintTo(const RemoteCloseCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalRemoteClose : public TerminalSession, public ::testing::WithParamInterface<RemoteCloseCase> {};

TEST_P(TerminalRemoteClose, EndsAtOnceWithTheReceiveErrorAndTheConsoleGivenBack) {
    const RemoteCloseCase c = GetParam();
    termios plain = pty_.mode();
    plain.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    pty_.setMode(plain);
    startLingering([closeHandshake = c.closeHandshake](WsPeerSession& s, Remote& r) {
        if (auto m = s.receive()) {
            r.push(std::move(*m));
        }
        // A prompt the user has not answered: the line is unfinished.
        (void)s.sendBinary("$ ");
        r.hold();  // until the test has seen the session running
        if (closeHandshake) {
            (void)s.close(1000);
        } else {
            s.shutdownSend();
        }
        r.markEnded();
        // What the client still sends (a window-size report) is read: data
        // arriving at a socket that no longer reads would make the kernel
        // reset the connection.
        while (s.receive()) {
        }
    });
    waitRaw();
    pty_.type("a");
    ASSERT_TRUE(remote_->waitBinary("a"));
    EXPECT_EQ(pty_.read(2, kWait), "$ ");
    const std::string conn = heldConnection();
    ASSERT_TRUE(sendingSideOpen(conn));

    remote_->release();
    // No key is typed: the end of the connection alone ends the session,
    // the console is given back and the prompt's line is ended.
    EXPECT_EQ(lingeringResult(),
              "RESULT remote-closed " + std::to_string(static_cast<int>(base::ErrorKind::Network)) + " " + c.cause);
    expectModeRestored();
    EXPECT_EQ(pty_.read(2, kWait), "\r\n");
    EXPECT_FALSE(sendingSideOpen(conn)) << "the client's end of the connection is still open";
    EXPECT_EQ(remote_->binary(), "a");
    interruptLingering();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TerminalRemoteClose,
    ::testing::Values(RemoteCloseCase{"CloseHandshake", true, "websocket: receive: closed by peer with code 1000"},
                      RemoteCloseCase{"TcpClose", false, "websocket: receive: connection closed by peer"}),
    [](const auto& p) { return std::string(p.param.name); });

// The escape typed at the console: what reaches the remote side, and
// whether the session ends.
struct EscapeStep {
    std::string keys;      // typed at once
    std::string received;  // all the remote side has once they are taken
};

struct EscapeCase {
    const char* description;
    const char* name;
    std::vector<EscapeStep> steps;
    std::string lastMessage;  // the last binary message the remote side got
    bool ends;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.description; }
};

class TerminalEscape : public TerminalSession, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(TerminalEscape, TypedKeys) {
    const EscapeCase& c = GetParam();
    startLingering();
    waitRaw();
    const std::string conn = heldConnection();
    for (const auto& step : c.steps) {
        pty_.type(step.keys);
        ASSERT_TRUE(remote_->waitBinary(step.received)) << remote_->binary();
    }
    if (c.ends) {
        EXPECT_EQ(lingeringResult(), "RESULT escape");
        expectModeRestored();
        // The session closed the connection, without a close frame, while
        // the program goes on.
        EXPECT_TRUE(remote_->waitEnded());
        EXPECT_FALSE(sendingSideOpen(conn));
        interruptLingering();
    } else {
        EXPECT_TRUE(child_->running());
        child_->signal(SIGINT);
        EXPECT_EQ(result(), "RESULT ok");
    }
    EXPECT_EQ(remote_->binary(), c.steps.back().received);
    const auto got = remote_->messages();
    const auto last = std::find_if(got.rbegin(), got.rend(), [](const PeerMessage& m) { return m.binary; });
    ASSERT_NE(last, got.rend());
    EXPECT_EQ(last->data, c.lastMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalEscape,
    ::testing::Values(EscapeCase{.description = "after Enter, ~. ends the session; the keys before it went out",
                                 .name = "TildeDotEnds",
                                 .steps = {{"ls\r", "ls\r"}, {"~.", "ls\r"}},
                                 .lastMessage = "ls\r",
                                 .ends = true},
                      EscapeCase{.description = "a paste that holds the escape sends what comes before it",
                                 .name = "PastedEscape",
                                 .steps = {{"one\rtwo\r~.three\r", "one\rtwo\r"}},
                                 .lastMessage = "one\rtwo\r",
                                 .ends = true},
                      EscapeCase{.description = "~~ after Enter sends one ~",
                                 .name = "DoubleTilde",
                                 .steps = {{"x\r", "x\r"}, {"~~", "x\r~"}, {"y", "x\r~y"}},
                                 .lastMessage = "y",
                                 .ends = false},
                      EscapeCase{.description = "a ~ inside a line, even before a dot, goes out as typed",
                                 .name = "TildeInsideALine",
                                 .steps = {{"a~.b", "a~.b"}},
                                 .lastMessage = "a~.b",
                                 .ends = false},
                      EscapeCase{.description = "a read that ends after ~ holds it: it goes out with the next key",
                                 .name = "HeldTilde",
                                 .steps = {{"cd\r~", "cd\r"}, {"/", "cd\r~/"}},
                                 .lastMessage = "~/",
                                 .ends = false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TerminalSession, InputFromAFileGoesOutInMessagesOfAtMost32768Bytes) {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 31) ^ (i >> 9));
    }
    char path[] = "/tmp/vornlet-terminal-input-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);

    start(nullptr, kToken, std::string(path));
    EXPECT_EQ(result(), "RESULT ok");
    ASSERT_TRUE(remote_->waitEnded());
    ::unlink(path);
    const auto got = remote_->messages();
    std::string joined;
    for (const auto& m : got) {
        ASSERT_TRUE(m.binary) << describe(m);
        EXPECT_GE(m.data.size(), 1u);
        EXPECT_LE(m.data.size(), 32768u);
        joined += m.data;
    }
    EXPECT_GE(got.size(), 4u);
    EXPECT_TRUE(joined == data) << joined.size() << " bytes arrived";
    // Standard input was no terminal: the pty's mode was never touched.
    expectModeRestored();
}

}  // namespace
}  // namespace vornlet::testing
