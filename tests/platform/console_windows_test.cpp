// The console layer on a real Windows console: the test gets a console of
// its own, puts its input in place of standard input, and types into it by
// writing key events to the input buffer, as the console's window does.
#include <windows.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/console.h"

namespace vornlet::platform {
namespace {

using namespace std::chrono_literals;

// A console of this process's own, its input as standard input, until
// destroyed.
class OwnConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // The console wine gives a program started from a pipe is not one
        // that keys can be typed into.
        ::FreeConsole();
        ASSERT_NE(::AllocConsole(), 0) << "AllocConsole: " << ::GetLastError();
        // AllocConsole made the new console's input standard input.
        in_ = ::GetStdHandle(STD_INPUT_HANDLE);
        ASSERT_NE(::GetConsoleMode(in_, &cooked_), 0) << "GetConsoleMode: " << ::GetLastError();
    }
    void TearDown() override { ::FreeConsole(); }

    DWORD mode() const {
        DWORD m = 0;
        EXPECT_NE(::GetConsoleMode(in_, &m), 0);
        return m;
    }

    // A key pressed, or let go, in the console's window.
    void key(bool down, wchar_t ch, WORD vk) const {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = vk;
        r.Event.KeyEvent.uChar.UnicodeChar = ch;
        DWORD written = 0;
        ASSERT_NE(::WriteConsoleInputW(in_, &r, 1, &written), 0);
        ASSERT_EQ(written, 1u);
    }
    void focus() const {
        INPUT_RECORD r{};
        r.EventType = FOCUS_EVENT;
        r.Event.FocusEvent.bSetFocus = TRUE;
        DWORD written = 0;
        ASSERT_NE(::WriteConsoleInputW(in_, &r, 1, &written), 0);
    }

    HANDLE in_ = INVALID_HANDLE_VALUE;
    DWORD cooked_ = 0;
};

struct Read {
    bool ok = false;
    std::string bytes;
    base::ErrorKind kind = base::ErrorKind::Invalid;
};

// readInput on a thread of its own, as the terminal's input loop calls it.
// The thread is not waited for: a read that never ends fails the test
// instead of holding it.
std::future<Read> readAsync(std::stop_token stop) {
    auto done = std::make_shared<std::promise<Read>>();
    auto result = done->get_future();
    std::thread([stop, done] {
        std::vector<char> buffer(64);
        auto got = readInput(buffer, stop);
        Read r;
        if (got) {
            r.ok = true;
            r.bytes.assign(buffer.data(), *got);
        } else {
            r.kind = got.error().kind();
        }
        done->set_value(std::move(r));
    }).detach();
    return result;
}

TEST_F(OwnConsole, RawKeysArriveAndTheStopEndsAWaitingRead) {
    auto guard = RawModeGuard::enable();
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(mode() & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u);

    {
        // A key typed while the read waits.
        std::stop_source never;
        auto read = readAsync(never.get_token());
        key(true, L'q', 'Q');
        key(false, L'q', 'Q');
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
        const Read r = read.get();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, "q");
    }

    struct Case {
        const char* what;
        // Records that reach the console after the read starts waiting,
        // none of which makes a byte.
        int keyUps;
        bool focusChange;
    };
    const Case cases[] = {
        {.what = "nothing in the console", .keyUps = 0, .focusChange = false},
        {.what = "the last key let go", .keyUps = 1, .focusChange = false},
        {.what = "a focus change and keys let go", .keyUps = 2, .focusChange = true},
    };
    // The stop and the reader's waking race each other: rounds give the
    // race its chances.
    for (int round = 0; round < 10; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            std::stop_source end;
            auto read = readAsync(end.get_token());
            for (int i = 0; i < c.keyUps; ++i) {
                key(false, L'q', 'Q');
            }
            if (c.focusChange) {
                focus();
            }
            EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "the read ended without a key";
            end.request_stop();
            ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the stop did not end the read";
            const Read r = read.get();
            EXPECT_FALSE(r.ok) << r.bytes;
            EXPECT_EQ(r.kind, base::ErrorKind::Canceled);
        }
    }

    // Given back right after a stopped read, from the thread that read.
    guard->restore();
    EXPECT_EQ(mode(), cooked_);
}

}  // namespace
}  // namespace vornlet::platform
