// Access keys and the bearer tokens the server hands out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"

namespace vornlet::devserver {

// 32 random bytes as 64 lower-case hex characters; fails when the system
// has no randomness to give, as no token is safe to hand out then.
[[nodiscard]] base::Result<std::string> randomToken();

// Compares without an early exit, so the time taken tells nothing about
// where two keys differ (nor, through the digests, about their lengths).
// Unequal when a digest cannot be taken: a key that cannot be checked is
// not accepted.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

// The token "Bearer <token>" carries, or empty.
[[nodiscard]] std::string_view bearerToken(std::string_view authorization);

// Issued tokens by kind, each valid for a fixed time from its issue. Only
// digests are kept, so a lookup's timing says nothing useful about a guessed
// token. An expired session token makes the client exchange its key again;
// an expired endpoint token makes it query the connection record again.
class TokenBook {
public:
    enum class Kind { Session, Terminal, Sync };
    using Clock = std::chrono::steady_clock;

    explicit TokenBook(Clock::duration ttl, std::function<Clock::time_point()> now = &Clock::now)
        : ttl_(ttl), now_(std::move(now)) {}

    [[nodiscard]] base::Result<std::string> issue(Kind kind);
    [[nodiscard]] bool valid(Kind kind, std::string_view token) const;
    void revoke(Kind kind);

private:
    using Book = std::unordered_map<std::string, Clock::time_point>;  // digest -> expiry
    Book& book(Kind kind);
    const Book& book(Kind kind) const;

    const Clock::duration ttl_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    Book sessions_;
    Book terminals_;
    Book syncs_;
};

}  // namespace vornlet::devserver
