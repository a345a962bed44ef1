// What the network behaviour suite and the Windows-only network tests
// share: the peers' addresses, proxy variables set for one test, and the
// payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/netsuite/peers.h"
#include "tests/support/system.h"

namespace vornlet::net::suite {

// The address of one of the peers, or a skip that says why there is none.
#define REQUIRE_PEER(var, field)                                                             \
    const std::string var = ::vornlet::testing::netPeers().field;                            \
    if (var.empty()) {                                                                       \
        GTEST_SKIP() << "no peer for " #field ": " << ::vornlet::testing::netPeersMissing(); \
    }

// wine's WinHTTP differs from Windows' in a few places the suite knows.
inline bool underWine() {
#ifdef _WIN32
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Sets (or with nullptr unsets) environment variables for one test and
// puts them back. On Windows names are case-insensitive: HTTP_PROXY and
// http_proxy are one.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value != nullptr) {
                testing::setEnv(name, value);
            } else {
                testing::unsetEnv(name);
            }
        }
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                testing::setEnv(it->first, *it->second);
            } else {
                testing::unsetEnv(it->first);
            }
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every test runs without proxy variables, whatever the machine has.
inline EnvGuard noProxy() {
    return EnvGuard{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                    {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                    {"ALL_PROXY", nullptr},   {"all_proxy", nullptr}};
}

inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

inline std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

}  // namespace vornlet::net::suite
