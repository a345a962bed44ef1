// What every connection of the server shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "devserver/auth.h"
#include "devserver/options.h"
#include "devserver/store.h"

namespace vornlet::devserver {

struct Service {
    explicit Service(Options o) : opt(std::move(o)), tokens(std::chrono::seconds(opt.tokenTtlSeconds)) {}

    Options opt;
    TokenBook tokens;
    std::unique_ptr<Store> store;
    std::atomic<bool> cleanup{false};
    std::atomic<std::int64_t> connectionFailuresLeft{0};
    std::atomic<std::int64_t> exchangeFailuresLeft{0};
    std::atomic<bool> stopping{false};
    std::string projectId;
};

// One line on standard error, whole even when connections log at once.
// Callers never pass tokens or keys.
void logLine(std::string_view line);
// Several lines in their order, in one write.
void logLines(std::span<const std::string> lines);

// Takes one unit from `left` if any is left; true when it did.
[[nodiscard]] inline bool takeOne(std::atomic<std::int64_t>& left) {
    std::int64_t n = left.load();
    while (n > 0) {
        if (left.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

// Runs the server until SIGINT or SIGTERM; the process's exit status.
int runServer(Options opt);

}  // namespace vornlet::devserver
