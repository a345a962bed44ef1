// SHA-256 from the system's own cryptography (OpenSSL on POSIX, CNG on
// Windows), both of which use the processor's SHA instructions when present.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

// An incremental SHA-256, reusable: finish() gives the digest of everything
// fed since construction or the previous finish(), and starts afresh. A
// failure of the library is kept and reported by the next finish().
class Sha256Digest {
public:
    using Bytes = std::array<std::uint8_t, 32>;

    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(Sha256Digest&&) noexcept;
    Sha256Digest& operator=(Sha256Digest&&) noexcept;
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    void update(std::string_view data);
    [[nodiscard]] base::Result<Bytes> finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The digest in the form every sync record, the index and the development
// server's store use: 64 lower-case hex characters, high half of each byte
// first. Reusable in the same way.
class Sha256 {
public:
    void update(std::string_view data) { digest_.update(data); }
    [[nodiscard]] base::Result<std::string> finish();

private:
    Sha256Digest digest_;
};

// The digest of `data` in one go.
[[nodiscard]] base::Result<std::string> sha256Hex(std::string_view data);

}  // namespace vornlet::platform
