// The parts of the file-system helpers that are the same on every system.
#include <random>

#include "internal/platform/detail.h"

namespace vornlet::platform::detail {

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 12; ++i) {
        s.push_back(digits[rng() % 36]);
    }
    return s;
}

}  // namespace vornlet::platform::detail
