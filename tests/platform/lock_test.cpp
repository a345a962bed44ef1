// The root lock within one process: a second taker is refused and told who
// holds it, and the lock is free again once its owner is gone. Each taker
// opens the file on its own, as another process would.
#include "internal/platform/lock.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/process.h"
#include "tests/support/temp_dir.h"

namespace vornlet::platform {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

TEST(ProcessLock, SecondTakerIsRefusedAndToldTheHolder) {
    TempDir tmp;
    const std::string path = tmp.sub("lock");
    auto first = ProcessLock::tryTake(path, 0644);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->held());
    EXPECT_EQ(readAll(path), std::to_string(processId()) + "\n");

    auto second = ProcessLock::tryTake(path, 0644);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->held());
    EXPECT_EQ(second->holder(), processId());
    // The refused taker leaves the record alone.
    EXPECT_EQ(readAll(path), std::to_string(processId()) + "\n");

    // Moving the lock keeps it held; only the end of its last owner frees it.
    ProcessLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(ProcessLock::tryTake(path, 0644)->held());
    { const ProcessLock gone = std::move(moved); }
    auto third = ProcessLock::tryTake(path, 0644);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(third->held());
}

TEST(ProcessLock, AnEarlierHoldersRecordIsReplaced) {
    TempDir tmp;
    const std::string path = tmp.sub("lock");
    // A holder that ended (crashed) leaves its id and a longer text behind.
    writeAll(path, "123456789\nleft over\n");
    auto lock = ProcessLock::tryTake(path, 0644);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(readAll(path), std::to_string(processId()) + "\n");
}

TEST(ProcessLock, AFolderThatIsNotThereIsAnError) {
    TempDir tmp;
    auto lock = ProcessLock::tryTake(tmp.sub("missing/lock"), 0644);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), base::ErrorKind::NotFound) << lock.error().message();
    EXPECT_NE(lock.error().message().find(tmp.sub("missing/lock")), std::string::npos) << lock.error().message();
}

TEST(ParseLockHolder, Table) {
    struct Case {
        std::string_view what;
        std::string_view text;
        std::optional<unsigned long> pid;
    };
    const Case cases[] = {
        {.what = "as written", .text = "4711\n", .pid = 4711},
        {.what = "without a line end", .text = "4711", .pid = 4711},
        {.what = "nothing written yet", .text = "", .pid = std::nullopt},
        {.what = "a line end alone", .text = "\n", .pid = std::nullopt},
        {.what = "not a number", .text = "pid 4711\n", .pid = std::nullopt},
        {.what = "trailing text", .text = "4711\nx", .pid = std::nullopt},
        {.what = "zero is no process", .text = "0\n", .pid = std::nullopt},
        {.what = "negative", .text = "-5\n", .pid = std::nullopt},
        {.what = "too large", .text = "99999999999999999999999\n", .pid = std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseLockHolder(c.text), c.pid) << c.what;
    }
}

}  // namespace
}  // namespace vornlet::platform
