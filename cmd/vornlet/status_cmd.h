// `vornlet status`: what the client running in this sync root (or the last
// one that ran there) says about its sync, for a person and for scripts.
//
// Whether the client runs is read from status.json: it names the process
// that writes it and the time of its last write. The client rewrites it
// about once a second while a round runs and at least every few seconds
// between rounds, and marks it stopped on its way out; so it counts as
// running when it is not marked stopped, its process exists, and the last
// write is at most kStaleAfter old.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/sync/status.h"

namespace vornlet::cmd {

// The exit statuses of `vornlet status`.
inline constexpr int kStatusFine = 0;        // running, no problem reported, the last round went well
inline constexpr int kStatusUnreadable = 1;  // status.json cannot be read or is damaged
inline constexpr int kStatusNotRunning = 3;  // no client runs in this root (or none ever did)
inline constexpr int kStatusProblem = 4;     // running, with a problem or a failed or halted last round

inline constexpr std::chrono::seconds kStaleAfter{10};

[[nodiscard]] bool clientRunning(const sync::StatusRecord& r, std::int64_t nowMs, bool processExists);

// "[###############...............]  50%": `width` marks between brackets.
[[nodiscard]] std::string progressBar(std::int64_t done, std::int64_t total, int width = 30);

// The text for a person, every line ended by a line feed.
[[nodiscard]] std::string renderStatus(const sync::StatusRecord& r, std::int64_t nowMs, bool running);

[[nodiscard]] int statusExit(const sync::StatusRecord& r, bool running);

struct StatusCommandIO {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    std::int64_t nowMs = 0;
    std::function<bool(unsigned long)> processExists;
};

// Reads the root's status.json and prints it; gives the exit status.
[[nodiscard]] int runStatusCommand(const std::string& root, const StatusCommandIO& io);

}  // namespace vornlet::cmd
