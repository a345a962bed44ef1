#include "internal/sync/hash.h"

#include "internal/platform/sha256.h"

namespace vornlet::sync {

struct Sha256::State {
    platform::Sha256Digest digest;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { state_->digest.update(data); }

base::Result<std::string> Sha256::finish() {
    auto raw = state_->digest.finish();
    if (!raw) {
        return base::fail(raw.error());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * raw->size(), '\0');
    for (std::size_t i = 0; i < raw->size(); ++i) {
        out[2 * i] = hex[(*raw)[i] >> 4];
        out[2 * i + 1] = hex[(*raw)[i] & 0xF];
    }
    return out;
}

base::Result<std::string> sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

}  // namespace vornlet::sync
