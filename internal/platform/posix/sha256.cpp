#include "internal/platform/sha256.h"

#include <openssl/evp.h>

namespace vornlet::platform {

namespace {

// Fetched once for the whole process: a fetch looks the algorithm up in the
// library's provider tables, which cost more than hashing a small file, and
// a download or a scan makes a digest per file. Shared read-only between
// threads, as OpenSSL allows; never freed.
const EVP_MD* sha256Algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

struct Sha256Digest::State {
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    bool broken = false;
    bool started = false;

    ~State() { EVP_MD_CTX_free(ctx); }

    void start() {
        if (!started) {
            started = true;
            if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
                broken = true;
            }
        }
    }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    // An explicitly fetched algorithm spares the library a lookup per file.
    state_->md = sha256Algorithm();
    state_->ctx = EVP_MD_CTX_new();
}

Sha256Digest::~Sha256Digest() = default;
Sha256Digest::Sha256Digest(Sha256Digest&&) noexcept = default;
Sha256Digest& Sha256Digest::operator=(Sha256Digest&&) noexcept = default;

void Sha256Digest::update(std::string_view data) {
    state_->start();
    if (!state_->broken && !data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
        state_->broken = true;
    }
}

base::Result<Sha256Digest::Bytes> Sha256Digest::finish() {
    state_->start();
    unsigned char raw[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    const bool ok = !state_->broken && EVP_DigestFinal_ex(state_->ctx, raw, &len) == 1 && len == 32;
    state_->started = false;
    state_->broken = false;
    if (!ok) {
        return base::fail(base::ErrorKind::Generic, "sha256: digest failed");
    }
    Bytes out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = raw[i];
    }
    return out;
}

}  // namespace vornlet::platform
