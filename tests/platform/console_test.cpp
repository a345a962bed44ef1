// The console layer on real descriptors: a pseudo-terminal or a pipe is put
// in place of standard input or output for the length of one call.
#include "internal/platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/pty_child.h"

namespace vornlet::platform {
namespace {

using namespace std::chrono_literals;
using vornlet::testing::Pty;

// Puts `fd` in place of standard descriptor `target` until destroyed.
class Redirect {
public:
    Redirect(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
    ~Redirect() {
        ::dup2(saved_, target_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int target_;
    int saved_;
};

struct Pipe {
    int r = -1;
    int w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        closeWrite();
        ::close(r);
    }
    void closeWrite() {
        if (w >= 0) {
            ::close(w);
            w = -1;
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

bool isRaw(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0 &&
           (t.c_iflag & (IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT)) == 0 && t.c_cc[VMIN] == 1 &&
           t.c_cc[VTIME] == 0;
}

TEST(RawModeGuard, SetsRawInputKeepsOutputAndRestoresExactly) {
    Pty pty(80, 24);
    const termios before = pty.mode();
    ASSERT_FALSE(isRaw(before));
    Redirect in(0, pty.slave());
    {
        auto guard = RawModeGuard::enable();
        ASSERT_TRUE(guard) << guard.error().message();
        EXPECT_TRUE(guard->active());
        const termios raw = pty.mode();
        EXPECT_TRUE(isRaw(raw)) << vornlet::testing::describeMode(raw);
        EXPECT_EQ(raw.c_oflag, before.c_oflag);

        // One holder at a time: a second guard would save the raw mode.
        auto second = RawModeGuard::enable();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(second.error().message(), "console: raw mode is already set");

        // Moving hands the duty over; only the new holder restores.
        RawModeGuard moved = std::move(*guard);
        EXPECT_FALSE(guard->active());
        guard->restore();
        EXPECT_TRUE(isRaw(pty.mode()));

        moved.restore();
        EXPECT_TRUE(vornlet::testing::sameMode(pty.mode(), before)) << vornlet::testing::describeMode(pty.mode());
        // Idempotent: a mode set by someone else afterwards is not overwritten.
        termios other = before;
        other.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        pty.setMode(other);
        moved.restore();
        EXPECT_TRUE(vornlet::testing::sameMode(pty.mode(), other));
        pty.setMode(before);
    }
    // Released: raw mode can be set again, and the destructor restores.
    {
        auto again = RawModeGuard::enable();
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(isRaw(pty.mode()));
    }
    EXPECT_TRUE(vornlet::testing::sameMode(pty.mode(), before));
}

TEST(RawModeGuard, FailsWhenStandardInputIsNotATerminal) {
    Pipe p;
    Redirect in(0, p.r);
    auto guard = RawModeGuard::enable();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind(), base::ErrorKind::Io);
    EXPECT_EQ(guard.error().sysCode(), ENOTTY);
    EXPECT_EQ(guard.error().message(), "console: read terminal mode: " + std::string(std::strerror(ENOTTY)));
}

TEST(WindowSize, OfTheTerminalStandardOutputWritesTo) {
    Pty sized(132, 43);
    Pty unsized(0, 0);
    Pipe p;
    std::optional<WindowSize> onPty;
    std::optional<WindowSize> onUnsized;
    std::optional<WindowSize> onPipe;
    {
        Redirect out(1, sized.slave());
        onPty = windowSize();
        sized.resize(100, 30);
        if (onPty) {
            // Re-read after a change: nothing is cached.
            onPty = windowSize();
        }
    }
    {
        Redirect out(1, unsized.slave());
        onUnsized = windowSize();
    }
    {
        Redirect out(1, p.w);
        onPipe = windowSize();
    }
    ASSERT_TRUE(onPty);
    EXPECT_EQ(*onPty, (WindowSize{100, 30}));
    EXPECT_FALSE(onUnsized);
    EXPECT_FALSE(onPipe);
}

TEST(ReadInput, GivesBytesThenEndOfInput) {
    Pipe p;
    ASSERT_EQ(::write(p.w, "abc", 3), 3);
    p.closeWrite();
    Redirect in(0, p.r);
    char buf[2];
    std::stop_source never;
    auto first = readInput(buf, never.get_token());
    auto second = readInput(buf, never.get_token());
    auto end = readInput(buf, never.get_token());
    auto noToken = readInput(buf, std::stop_token());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 2u);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 1u);
    EXPECT_EQ(buf[0], 'c');
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    ASSERT_TRUE(noToken);
    EXPECT_EQ(*noToken, 0u);
}

TEST(ReadInput, StopEndsAWaitingReadAndWinsOverWaitingInput) {
    Pipe p;
    Redirect in(0, p.r);
    char buf[16];
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    auto waited = readInput(buf, source.get_token());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), base::ErrorKind::Canceled);
    EXPECT_EQ(waited.error().message(), "context canceled");

    // Input that arrives after the stop is left for whoever reads next.
    ASSERT_EQ(::write(p.w, "x", 1), 1);
    auto after = readInput(buf, source.get_token());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), base::ErrorKind::Canceled);
    ASSERT_EQ(::read(p.r, buf, sizeof buf), 1);
}

TEST(ReadInput, ClosedStandardInputIsAnError) {
    const int saved = ::dup(0);
    ::close(0);
    char buf[4];
    auto r = readInput(buf, std::stop_token());
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read standard input: " + std::string(std::strerror(EBADF)));
}

TEST(WriteOutput, WritesEverythingUnchangedThroughAFullPipe) {
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    Pipe p;
    std::string got;
    std::jthread reader([&] {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(p.r, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    base::Status st;
    {
        Redirect out(1, p.w);
        st = writeOutput(data);
    }
    p.closeWrite();
    reader.join();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(WriteOutput, ReportsAClosedReader) {
    Pipe p;
    ::close(p.r);
    p.r = -1;
    // Without the signal the write fails with EPIPE instead of ending us.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    base::Status st;
    {
        Redirect out(1, p.w);
        st = writeOutput("lost");
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write standard output: " + std::string(std::strerror(EPIPE)));
}

}  // namespace
}  // namespace vornlet::platform
