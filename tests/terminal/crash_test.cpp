// The console is given back when an exception ends the program: crash_probe
// runs the driver on a pseudo-terminal with a terminal that throws once raw
// mode is set.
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

struct CrashCase {
    const char* description;
    const char* where;  // the probe's argument
    // How the process ends: its exit status, or 0 and the signal it dies of.
    int status;
    int killedBy;
    std::string errPart;  // on standard error
    friend void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.description; }
};

class Crash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(Crash, GivesTheConsoleModeBack) {
    const CrashCase& c = GetParam();
    const TempDir home;
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("VUK_API", "http://127.0.0.1:9/api", 1);
    ::setenv("VUK_CDK", "key", 1);

    Pty pty(80, 24);
    const termios before = pty.mode();
    ChildOptions options;
    options.argv = {VORNLET_BIN_DIR "/crash_probe", c.where};
    Child child(pty, options);
    ASSERT_TRUE(pty.waitMode([](const termios& t) { return (t.c_lflag & ICANON) == 0; }, 15s))
        << "the terminal never set raw mode";
    pty.type("x");
    const auto st = child.waitExit(15s);
    ASSERT_TRUE(st) << "the program did not end";
    if (c.killedBy != 0) {
        ASSERT_TRUE(WIFSIGNALED(*st)) << *st;
        EXPECT_EQ(WTERMSIG(*st), c.killedBy);
    } else {
        ASSERT_TRUE(WIFEXITED(*st)) << *st;
        EXPECT_EQ(WEXITSTATUS(*st), c.status);
    }
    EXPECT_NE(child.errText().find(c.errPart), std::string::npos);
    EXPECT_TRUE(sameMode(pty.mode(), before))
        << "before: " << describeMode(before) << "\nafter:  " << describeMode(pty.mode());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Crash,
    ::testing::Values(
        CrashCase{.description = "thrown on the driver's thread: caught at the top, reported, status 1",
                  .where = "main",
                  .status = 1,
                  .killedBy = 0,
                  .errPart = "vornlet: 内部错误（thrown from the terminal），程序已结束；请重新运行 vornlet。\n"},
        CrashCase{.description = "thrown on another thread: std::terminate gives the mode back, then aborts",
                  .where = "thread",
                  .status = 0,
                  .killedBy = SIGABRT,
                  .errPart = "thrown from the terminal"}),
    [](const auto& p) { return std::string(p.param.where); });

}  // namespace
}  // namespace vornlet::testing
