// The root lock between processes: one holds it, another is refused and
// told the holder's id, and the lock is free once the holder is gone,
// whether it ended on its own or was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "internal/platform/lock.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vornlet::platform {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::SpawnOptions;
using testing::TempDir;

const std::string kHolder = VORNLET_BIN_DIR "/lock_holder";

auto saidLine(const std::string& out) { return out.find('\n') != std::string::npos; }

TEST(ProcessLockAcrossProcesses, RefusedWhileHeldAndFreedWhenTheHolderEnds) {
    struct Case {
        std::string_view what;
        bool killed;
    };
    const Case cases[] = {
        {.what = "the holder exits", .killed = false},
        {.what = "the holder is killed", .killed = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = tmp.sub("lock");
        Process first(SpawnOptions{.argv = {kHolder, path}, .env = {}, .cwd = {}});
        ASSERT_TRUE(first.waitOut(saidLine, 20s)) << first.err();
        ASSERT_EQ(first.out(), "held\n");

        Process second(SpawnOptions{.argv = {kHolder, path}, .env = {}, .cwd = {}});
        ASSERT_TRUE(second.waitOut(saidLine, 20s)) << second.err();
        EXPECT_EQ(second.out(), "refused " + std::to_string(first.pid()) + "\n");
        // And in this process as well.
        auto here = ProcessLock::tryTake(path, 0644);
        ASSERT_TRUE(here) << here.error().message();
        EXPECT_FALSE(here->held());
        EXPECT_EQ(here->holder(), static_cast<unsigned long>(first.pid()));
        second.closeStdin();
        EXPECT_EQ(second.wait(20s), 0);

        if (c.killed) {
            first.signal(SIGKILL);
            EXPECT_EQ(first.wait(20s), 128 + SIGKILL);
        } else {
            first.closeStdin();
            EXPECT_EQ(first.wait(20s), 0);
        }
        auto taken = ProcessLock::tryTake(path, 0644);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_TRUE(taken->held());
    }
}

}  // namespace
}  // namespace vornlet::platform
