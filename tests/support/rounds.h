// Waiting for a running client's sync rounds, seen from outside: every round
// ends with a rewrite of the root's ".vornlet/status.json", which names when
// that round began and when it ended. A test that expects the next round to
// do something (or a few rounds to leave something alone) waits for those
// rounds rather than for a time it guessed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace vornlet::testing {

// Waits until `n` rounds that began after the call have ended, whether they
// went well or not. A round under way at the call does not count: whatever
// the test did before the call, each counted round saw it. Fails, naming the
// root and the last record read, when that takes longer than `deadline`.
[[nodiscard]] ::testing::AssertionResult waitForRounds(const std::filesystem::path& root, int n,
                                                       std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace vornlet::testing
