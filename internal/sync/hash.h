// SHA-256 digests in the form every sync record uses: 64 lower-case hex
// characters, high half of each byte first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::sync {

// An incremental SHA-256, reusable: `finish` gives the digest of everything
// fed since construction or the previous `finish`, and starts afresh.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    [[nodiscard]] base::Result<std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `data` in one go.
[[nodiscard]] base::Result<std::string> sha256Hex(std::string_view data);

// The digest of empty input.
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace vornlet::sync
