#include "devserver/auth.h"

#include "internal/platform/sha256.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace vornlet::devserver {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::string randomToken() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without randomness no token is safe to hand out.
        throw std::runtime_error("RAND_bytes failed");
    }
    return hex(bytes.data(), bytes.size());
}

std::string sha256Hex(std::string_view data) {
    auto digest = platform::sha256Hex(data);
    if (!digest) {
        // Tokens are compared by their digests: without one, none is safe
        // to check.
        throw std::runtime_error("SHA-256 failed: " + digest.error().message());
    }
    return std::move(*digest);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    const std::string da = sha256Hex(a);
    const std::string db = sha256Hex(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string_view bearerToken(std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.size() < prefix.size()) {
        return {};
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = authorization[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const char want = (prefix[i] >= 'A' && prefix[i] <= 'Z') ? static_cast<char>(prefix[i] - 'A' + 'a') : prefix[i];
        if (lower != want) {
            return {};
        }
    }
    return authorization.substr(prefix.size());
}

std::string TokenBook::issue(Kind kind) {
    std::string token = randomToken();
    const auto now = now_();
    std::lock_guard lock(mu_);
    Book& b = book(kind);
    // Expired tokens go when new ones come, so the book stays as small as
    // the number of tokens issued within one lifetime.
    std::erase_if(b, [now](const auto& entry) { return entry.second <= now; });
    b.emplace(sha256Hex(token), now + ttl_);
    return token;
}

bool TokenBook::valid(Kind kind, std::string_view token) const {
    if (token.empty()) {
        return false;
    }
    const std::string digest = sha256Hex(token);
    const auto now = now_();
    std::lock_guard lock(mu_);
    const Book& b = book(kind);
    const auto it = b.find(digest);
    return it != b.end() && now < it->second;
}

void TokenBook::revoke(Kind kind) {
    std::lock_guard lock(mu_);
    book(kind).clear();
}

TokenBook::Book& TokenBook::book(Kind kind) {
    switch (kind) {
        case Kind::Session:
            return sessions_;
        case Kind::Terminal:
            return terminals_;
        case Kind::Sync:
            break;
    }
    return syncs_;
}

const TokenBook::Book& TokenBook::book(Kind kind) const { return const_cast<TokenBook*>(this)->book(kind); }

}  // namespace vornlet::devserver
