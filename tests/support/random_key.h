// A fresh random key for a development server a test starts: the server has
// no built-in one.
#pragma once

#include <random>
#include <string>

namespace vornlet::testing {

inline std::string randomKey() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 32; ++i) {
        key += "0123456789abcdef"[rd() % 16];
    }
    return key;
}

}  // namespace vornlet::testing
