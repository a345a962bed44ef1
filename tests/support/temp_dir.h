// A temporary folder for one test, removed with everything in it, and the
// few file helpers tests use around it; plain std::filesystem, so the same on
// every platform. Paths in and out are UTF-8.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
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

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("vornlet-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // Tests take search and write rights away from folders; give them
        // back so that the removal can go through. Links are not followed:
        // they may point out of the folder.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder as the platform layer names it.
    [[nodiscard]] std::string str() const {
        const std::u8string u = path_.u8string();
        return std::string(u.begin(), u.end());
    }
    // rel with '/' joined in the host's form.
    [[nodiscard]] std::string sub(const std::string& rel) const { return platform::joinPath(str(), rel); }
    // The same as std::filesystem takes it.
    [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return hostPath(sub(rel)); }

    void write(const std::string& rel, const std::string& data) const {
        const std::filesystem::path p = hostPath(sub(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    [[nodiscard]] std::string read(const std::string& rel) const;
    [[nodiscard]] bool exists(const std::string& rel) const;

private:
    std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The content of a regular file; nothing for a link (not followed), a folder
// or a missing name. What a sync has placed is checked with this: a link or
// a folder where a file should be is a fault, not an empty file.
inline std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
    if (std::filesystem::is_symlink(path) || !std::filesystem::is_regular_file(path)) {
        return std::nullopt;
    }
    return readAll(path);
}

// Creates or replaces the file, and the folders above it.
inline void writeAll(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Whether anything is there, a dangling link included. (A string, not a
// path: with a path argument std::filesystem::exists would be found too.)
inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(hostPath(path), ec));
}

// The permission bits (POSIX); 0xFFFF when there is nothing at `path`.
inline unsigned modeOf(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(hostPath(path), ec);
    if (ec || !std::filesystem::exists(st)) {
        return 0xFFFF;
    }
    return static_cast<unsigned>(st.permissions()) & 07777;
}

inline std::string TempDir::read(const std::string& rel) const { return readAll(hostPath(sub(rel))); }
inline bool TempDir::exists(const std::string& rel) const { return testing::exists(sub(rel)); }

}  // namespace vornlet::testing
