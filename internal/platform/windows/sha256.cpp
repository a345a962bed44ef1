#include "internal/platform/sha256.h"

// windows.h first: bcrypt.h uses its types.
#include <windows.h>

#include <bcrypt.h>

namespace vornlet::platform {

namespace {

// One algorithm provider for the process: opening it is the expensive part,
// and a provider handle may be shared between threads.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE{nullptr};
        }
        return h;
    }();
    return alg;
}

}  // namespace

struct Sha256Digest::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool broken = false;

    ~State() {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
    }

    void start() {
        if (hash != nullptr || broken) {
            return;
        }
        BCRYPT_ALG_HANDLE alg = provider();
        // A reusable hash object: finishing it leaves it ready for the next
        // digest, so one file after another costs no new object.
        if (alg == nullptr ||
            !BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
            hash = nullptr;
            broken = true;
        }
    }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {}
Sha256Digest::~Sha256Digest() = default;
Sha256Digest::Sha256Digest(Sha256Digest&&) noexcept = default;
Sha256Digest& Sha256Digest::operator=(Sha256Digest&&) noexcept = default;

void Sha256Digest::update(std::string_view data) {
    state_->start();
    // BCryptHashData takes a 32-bit length.
    while (!state_->broken && !data.empty()) {
        const ULONG piece = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes, piece, 0))) {
            state_->broken = true;
        }
        data.remove_prefix(piece);
    }
}

base::Result<Sha256Digest::Bytes> Sha256Digest::finish() {
    state_->start();
    Bytes out{};
    bool ok = !state_->broken;
    if (ok) {
        ok = BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0));
    }
    if (!ok) {
        // Start the next digest on a fresh object: a failed one may hold
        // half-fed data.
        if (state_->hash != nullptr) {
            ::BCryptDestroyHash(state_->hash);
            state_->hash = nullptr;
        }
        state_->broken = false;
        return base::fail(base::ErrorKind::Generic, "sha256: digest failed");
    }
    return out;
}

}  // namespace vornlet::platform
