// What every fuzz target shares: how a broken property is reported, and a
// scratch directory for the decoders that only read from files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornlet::fuzz {

// Called when a decoder breaks one of its promises. Under libFuzzer it
// aborts, so the input is kept as a crash; the regression test replaces it
// with a version that throws, so the test can name the case file.
[[noreturn]] void propertyFailed(std::string_view what, std::string_view detail);

inline void check(bool ok, std::string_view what) {
    if (!ok) {
        propertyFailed(what, {});
    }
}

// A directory private to this process, made on first use and removed at
// exit.
[[nodiscard]] const std::string& scratchDir();

[[nodiscard]] inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vornlet::fuzz

// The entry point libFuzzer calls; the regression test calls it under other
// names, one per target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
