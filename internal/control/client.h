// The control API client: trades the access key for a session token
// (Exchange, retried with back-off) and the token for the connection record
// (Connection, one attempt).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::control {

struct ExchangeResult {
    std::string SessionToken;
    std::string ProjectID;
    std::string ProjectSlug;
};

struct ConnectionResponse {
    std::string ProjectID;
    std::string ProjectSlug;
    std::string TerminalURL;
    std::string SyncURL;
    std::string TerminalToken;
    std::string SyncToken;
    std::string SyncMode;
    std::int64_t DiskUsed = 0;
    std::int64_t DiskLimit = 0;
    std::int64_t FiveHourUsed = 0;
    std::int64_t FiveHourLimit = 0;
    std::int64_t SevenDayUsed = 0;
    std::int64_t SevenDayLimit = 0;
    bool Over = false;
    std::string OverReason;
};

// A small value, passed by value into every call; it holds no other state.
struct Client {
    // Base address; request addresses are Base + path by plain concatenation.
    std::string Base;
    // First wait between attempts of a retried call; zero or negative means 1 s.
    std::chrono::nanoseconds RetryBase{0};

    [[nodiscard]] base::Result<ExchangeResult> Exchange(std::stop_token stop, std::string_view cdk) const;
    [[nodiscard]] base::Result<ConnectionResponse> Connection(std::stop_token stop,
                                                              std::string_view sessionToken) const;
};

// The waits before attempts 2 to 5 of a retried call: `retryBase` (1 s when
// zero or negative) first, then each wait twice the one before, capped at
// 30 s. Only doubled values are capped; a first wait above 30 s stays.
[[nodiscard]] std::array<std::chrono::nanoseconds, 4> retryWaits(std::chrono::nanoseconds retryBase);

// Decoders of the two reply records, by the common reading rules.
[[nodiscard]] base::Result<ExchangeResult> decodeExchangeResult(std::string_view body);
[[nodiscard]] base::Result<ConnectionResponse> decodeConnectionResponse(std::string_view body);

}  // namespace vornlet::control
