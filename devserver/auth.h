// Access keys and the bearer tokens the server hands out.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vornlet::devserver {

// 32 random bytes as 64 lower-case hex characters.
[[nodiscard]] std::string randomToken();

// Lower-case hex SHA-256 of `data`.
[[nodiscard]] std::string sha256Hex(std::string_view data);

// Compares without an early exit, so the time taken tells nothing about
// where two keys differ (nor, through the digests, about their lengths).
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

// The token "Bearer <token>" carries, or empty.
[[nodiscard]] std::string_view bearerToken(std::string_view authorization);

// Issued tokens by kind. Only digests are kept, so a lookup's timing says
// nothing useful about a guessed token.
class TokenBook {
public:
    enum class Kind { Session, Terminal, Sync };

    [[nodiscard]] std::string issue(Kind kind);
    [[nodiscard]] bool valid(Kind kind, std::string_view token) const;
    void revoke(Kind kind);

private:
    std::unordered_set<std::string>& set(Kind kind);
    const std::unordered_set<std::string>& set(Kind kind) const;

    mutable std::mutex mu_;
    std::unordered_set<std::string> sessions_;
    std::unordered_set<std::string> terminals_;
    std::unordered_set<std::string> syncs_;
};

}  // namespace vornlet::devserver
