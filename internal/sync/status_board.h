// Keeps ".vornlet/status.json" and ".vornlet/sync.log" of a sync root up to
// date from what the engine and the loop report.
//
// The engine's calls only change the record in memory and queue log lines:
// a round of many small files must not wait for a write per file. The files
// are written at the end of every round, when the client ends, and by a
// heartbeat thread about once a second while a round runs (or something
// changed), and every few seconds otherwise, so that a reader can tell a
// running client by the age of the last write. Failures to write are not
// reported: the next write tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sync/status.h"

namespace vornlet::sync {

// Where a sync root keeps them.
[[nodiscard]] std::string statusFilePath(const std::string& root);
[[nodiscard]] std::string syncLogPath(const std::string& root);

struct StatusBoardOptions {
    std::string Root;
    std::int64_t Pid = 0;
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
    // How often the heartbeat looks, and how soon after a write the next one
    // may follow while a round runs.
    std::chrono::milliseconds Period{1000};
    // Between rounds, the longest silence.
    std::chrono::milliseconds KeepAlive{5000};
    // sync.log is moved to sync.log.1 (replacing it) once it grows past this.
    std::uint64_t LogLimit = std::uint64_t{1} << 20;
    // Without it, only tick() and the round's end write (for tests).
    bool Heartbeat = true;
};

class StatusBoard final : public SyncObserver {
public:
    explicit StatusBoard(StatusBoardOptions options);
    ~StatusBoard() override;
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    void roundBegan() override;
    void planned(const Plan& plan) override;
    void transferBegan(TransferOp op, std::string_view path, std::int64_t total) override;
    void transferProgressed(std::int64_t done) override;
    void transferEnded(TransferOp op, std::string_view path, std::int64_t bytes, std::string_view failure) override;
    void deleted(DeleteSide side, std::string_view path, std::string_view failure) override;
    void conflictCopyMade(std::string_view path, std::string_view copy) override;
    void halted(std::string_view message) override;
    void problemRaised(std::string_view path, std::string_view cause, std::string_view message) override;
    void problemCleared(std::string_view path, std::string_view cause) override;
    // Writes both files before it returns.
    void roundEnded(std::string_view failure) override;

    // The client ends: marks the record stopped and writes both files.
    void finish();
    // What the heartbeat does: writes when a write is due.
    void tick();

    [[nodiscard]] StatusRecord snapshot() const;
    [[nodiscard]] std::string statusPath() const;
    [[nodiscard]] std::string logPath() const;

private:
    [[nodiscard]] std::int64_t nowMs() const;
    // Queues one time-stamped line for sync.log. Holds mu_.
    void log(std::int64_t atMs, std::string text);
    // Writes status.json and appends the queued lines.
    void write();

    const StatusBoardOptions options_;
    const std::string dir_;

    mutable std::mutex mu_;
    StatusRecord record_;
    std::vector<std::string> lines_;
    bool dirty_ = false;
    bool haltedThisRound_ = false;
    std::int64_t lastWriteMs_ = 0;

    // One writer at a time; the record's lock is not held while writing.
    std::mutex writeMu_;

    std::jthread heartbeat_;
};

}  // namespace vornlet::sync
