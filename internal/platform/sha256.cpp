// The hex form of the digest, the same on every system.
#include "internal/platform/sha256.h"

namespace vornlet::platform {

base::Result<std::string> Sha256::finish() {
    auto raw = digest_.finish();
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

}  // namespace vornlet::platform
