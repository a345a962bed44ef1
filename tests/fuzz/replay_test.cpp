// Feeds every stored fuzz input to its target. A target reports a broken
// property through propertyFailed (which throws here) and a memory fault
// through the sanitizers of the sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/fs.h"

namespace vornlet::fuzz {

void propertyFailed(std::string_view what, std::string_view detail) {
    throw std::runtime_error(std::string(what) + ": " + std::string(detail));
}

}  // namespace vornlet::fuzz

#define VORNLET_FUZZ_ENTRY(name) extern "C" int vornletFuzz_##name(const std::uint8_t*, std::size_t);
VORNLET_FUZZ_ENTRY(control_reply)
VORNLET_FUZZ_ENTRY(sync_reply)
VORNLET_FUZZ_ENTRY(index)
VORNLET_FUZZ_ENTRY(config)
VORNLET_FUZZ_ENTRY(flags)
VORNLET_FUZZ_ENTRY(normalize_api)
VORNLET_FUZZ_ENTRY(ws_frame)
VORNLET_FUZZ_ENTRY(ws_message)
VORNLET_FUZZ_ENTRY(json_fast)
#undef VORNLET_FUZZ_ENTRY

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"control_reply", vornletFuzz_control_reply},
    {"sync_reply", vornletFuzz_sync_reply},
    {"index", vornletFuzz_index},
    {"config", vornletFuzz_config},
    {"flags", vornletFuzz_flags},
    {"normalize_api", vornletFuzz_normalize_api},
    {"ws_frame", vornletFuzz_ws_frame},
    {"ws_message", vornletFuzz_ws_message},
    {"json_fast", vornletFuzz_json_fast},
};

std::vector<fs::path> storedInputs(const std::string& target) {
    std::vector<fs::path> files;
    for (const fs::path& dir : {fs::path(VORNLET_SOURCE_DIR) / "fuzz" / "corpus" / target,
                                fs::path(VORNLET_SOURCE_DIR) / "tests" / "fuzz" / "cases" / target}) {
        if (!fs::is_directory(dir)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryStoredInputKeepsItsProperties) {
    const Target& target = GetParam();
    const auto files = storedInputs(target.name);
    ASSERT_FALSE(files.empty()) << "no stored inputs for " << target.name;
    for (const auto& file : files) {
        auto bytes = vornlet::platform::readFile(file.string());
        ASSERT_TRUE(bytes.has_value()) << file << ": " << bytes.error().message();
        try {
            EXPECT_EQ(target.entry(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), 0) << file;
        } catch (const std::exception& e) {
            ADD_FAILURE() << file << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}  // namespace
