// Counts the opens of one file by any process, as they happen (Linux's
// inotify). For a test that must see another program try something again:
// a client waiting for a lock opens the lock file at every attempt.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vornlet::testing {

class FileOpens {
public:
    // Watches `path`, which must exist; failure() says why it cannot.
    explicit FileOpens(const std::filesystem::path& path);
    ~FileOpens();
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Waits until the file has been opened `n` times since the watch began
    // or since the last wait; fails, with how many were seen, after
    // `deadline`.
    [[nodiscard]] ::testing::AssertionResult waitForOpens(int n, std::chrono::milliseconds deadline);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string failure_;
};

}  // namespace vornlet::testing
