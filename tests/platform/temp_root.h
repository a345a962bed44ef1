// A temporary folder for one test, removed with everything in it; plain
// std::filesystem, so the same on every platform.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "internal/platform/fs.h"

namespace vornlet::testing {

// A UTF-8 path as std::filesystem takes it (from a plain string it would
// read the Windows ANSI code page).
inline std::filesystem::path hostPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class TempRoot {
public:
    TempRoot() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("vornlet-platform-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The folder as the platform layer names it.
    [[nodiscard]] std::string str() const {
        const std::u8string u = path_.u8string();
        return std::string(u.begin(), u.end());
    }
    // rel with '/' joined in the host's form.
    [[nodiscard]] std::string sub(const std::string& rel) const { return platform::joinPath(str(), rel); }

    void write(const std::string& rel, const std::string& data) const {
        const std::filesystem::path p = hostPath(sub(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    [[nodiscard]] std::string read(const std::string& rel) const {
        std::ifstream in(hostPath(sub(rel)), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    [[nodiscard]] bool exists(const std::string& rel) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(hostPath(sub(rel)), ec));
    }

private:
    std::filesystem::path path_;
};

inline bool onWindows() { return platform::kPathSeparator == '\\'; }

}  // namespace vornlet::testing
