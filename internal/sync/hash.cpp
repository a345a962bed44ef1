#include "internal/sync/hash.h"

#include <openssl/evp.h>

#include <array>

namespace vornlet::sync {

struct Sha256::State {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    // Set once a call into the library failed; reported by finish.
    bool broken = false;
    bool started = false;

    ~State() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }

    void start() {
        if (!started) {
            started = true;
            if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
                broken = true;
            }
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // An explicitly fetched algorithm spares the library a lookup per file.
    state_->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    state_->ctx = EVP_MD_CTX_new();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
    state_->start();
    if (!state_->broken && !data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
        state_->broken = true;
    }
}

base::Result<std::string> Sha256::finish() {
    state_->start();
    std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
    unsigned int len = 0;
    const bool ok = !state_->broken && EVP_DigestFinal_ex(state_->ctx, raw.data(), &len) == 1 && len == 32;
    state_->started = false;
    state_->broken = false;
    if (!ok) {
        return base::fail(base::ErrorKind::Generic, "sha256: digest failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * len, '\0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = hex[raw[i] >> 4];
        out[2 * i + 1] = hex[raw[i] & 0xF];
    }
    return out;
}

base::Result<std::string> sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

}  // namespace vornlet::sync
