// The key prompt of the real program on a pseudo-terminal: echo is off while
// the key is typed, and comes back however the process ends.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/pty_child.h"
#include "tests/support/temp_dir.h"

namespace vornlet::testing {
namespace {

using namespace std::chrono_literals;

struct EndCase {
    const char* name;
    int signal;
};

class KeyPrompt : public ::testing::TestWithParam<EndCase> {};

TEST_P(KeyPrompt, EchoComesBackWhenASignalEndsTheProcess) {
    const EndCase c = GetParam();
    const TempDir home;
    // An address but no key: the program asks for the key before it makes
    // any connection.
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("VUK_API", "http://127.0.0.1:9/api", 1);
    ::unsetenv("VUK_CDK");

    Pty pty(80, 24);
    const termios before = pty.mode();
    ASSERT_NE(before.c_lflag & ECHO, 0U);
    ChildOptions options;
    options.argv = {VORNLET_BIN_DIR "/vornlet"};
    Child child(pty, options);
    ASSERT_TRUE(pty.waitMode([](const termios& t) { return (t.c_lflag & ECHO) == 0; }, 15s))
        << "the prompt never turned echo off";

    child.signal(c.signal);
    const auto st = child.waitExit(15s);
    ASSERT_TRUE(st) << "the program did not end";
    ASSERT_TRUE(WIFSIGNALED(*st)) << *st;
    EXPECT_EQ(WTERMSIG(*st), c.signal);
    EXPECT_TRUE(sameMode(pty.mode(), before))
        << "before: " << describeMode(before) << "\nafter:  " << describeMode(pty.mode());
}

INSTANTIATE_TEST_SUITE_P(Ways, KeyPrompt, ::testing::Values(EndCase{"Terminate", SIGTERM}, EndCase{"HangUp", SIGHUP}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vornlet::testing
