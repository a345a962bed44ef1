#include <filesystem>
#include <random>
#include <system_error>

#include "fuzz/check.h"

namespace vornlet::fuzz {

namespace {

class Scratch {
public:
    Scratch() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        // A fresh name; a clash with a leftover of a killed run just means
        // trying another.
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("vornlet-fuzz-" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate.string();
                return;
            }
        }
        propertyFailed("scratch directory", base.string());
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

const std::string& scratchDir() {
    static const Scratch scratch;
    return scratch.path();
}

}  // namespace vornlet::fuzz
