#include "devserver/auth.h"

#include "internal/platform/sha256.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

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

base::Result<std::string> randomToken() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return base::fail(base::ErrorKind::Io, "random token: the system has no randomness to give");
    }
    return hex(bytes.data(), bytes.size());
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    const auto da = platform::sha256Hex(a);
    const auto db = platform::sha256Hex(b);
    return da && db && CRYPTO_memcmp(da->data(), db->data(), da->size()) == 0;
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

base::Result<std::string> TokenBook::issue(Kind kind) {
    auto token = randomToken();
    if (!token) {
        return token;
    }
    // Only the digest is kept: without one, the token could never be checked.
    auto digest = platform::sha256Hex(*token);
    if (!digest) {
        return base::fail(digest.error());
    }
    const auto now = now_();
    std::lock_guard lock(mu_);
    Book& b = book(kind);
    // Expired tokens go when new ones come, so the book stays as small as
    // the number of tokens issued within one lifetime.
    std::erase_if(b, [now](const auto& entry) { return entry.second <= now; });
    b.emplace(std::move(*digest), now + ttl_);
    return token;
}

bool TokenBook::valid(Kind kind, std::string_view token) const {
    if (token.empty()) {
        return false;
    }
    const auto digest = platform::sha256Hex(token);
    if (!digest) {
        return false;
    }
    const auto now = now_();
    std::lock_guard lock(mu_);
    const Book& b = book(kind);
    const auto it = b.find(*digest);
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
