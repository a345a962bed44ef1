#include "internal/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/detail.h"
#include "internal/platform/native.h"
#include "internal/platform/posix/errors.h"
#include "internal/platform/posix/unique_fd.h"

namespace vornlet::platform {

const char kPathSeparator = '/';

base::Status readFileInPieces(const std::string& path, const std::function<base::Status(std::string_view)>& piece,
                              std::uint64_t* size) {
    const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    if (size != nullptr) {
        struct stat st {};
        *size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(posix::errnoError("read " + path, errno));
        }
        if (n == 0) {
            return {};
        }
        if (auto st = piece(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
            return st;
        }
    }
}

base::Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    // An existing file keeps its old bits through open(); set them explicitly.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        return base::fail(posix::errnoError("chmod " + path, errno));
    }
    auto st = posix::writeAll(fd.get(), data, path);
    if (const int err = fd.closeChecked(); err != 0 && st) {
        return base::fail(posix::errnoError("close " + path, err));
    }
    return st;
}

base::Result<std::uint64_t> appendFile(const std::string& path, std::string_view data, unsigned mode) {
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    if (auto st = posix::writeAll(fd.get(), data, path); !st) {
        return base::fail(st.error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return base::fail(posix::errnoError("stat " + path, errno));
    }
    if (const int err = fd.closeChecked(); err != 0) {
        return base::fail(posix::errnoError("close " + path, err));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

base::Status renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return base::fail(posix::errnoError("rename " + from + " " + to, errno));
    }
    return {};
}

base::Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        return base::fail(posix::errnoError("remove " + path, errno));
    }
    return {};
}

base::Result<std::string> currentDir() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            return std::string(buf.data());
        }
        if (errno != ERANGE) {
            return base::fail(posix::errnoError("getwd", errno));
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace vornlet::platform

namespace vornlet::platform::native {

std::size_t driveLength(std::string_view) noexcept { return 0; }

base::Result<bool> directoryAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        return true;
    }
    return base::fail(posix::errnoError("mkdir " + path, ENOTDIR));
}

base::Status makeDirectory(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return base::fail(posix::errnoError("mkdir " + path, errno));
    }
    return {};
}

base::Result<Handle> createNewFile(const std::string& path, unsigned mode) {
    Handle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file.valid()) {
        return base::fail(posix::errnoError("create " + path, errno));
    }
    // The umask took bits off at open(); set them as asked.
    if (::fchmod(static_cast<int>(file.get()), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        file.reset();
        ::unlink(path.c_str());
        return base::fail(posix::errnoError("chmod " + path, err));
    }
    return file;
}

base::Status closeFile(Handle file, const std::string& path) {
    if (::close(static_cast<int>(file.release())) != 0) {
        return base::fail(posix::errnoError("close " + path, errno));
    }
    return {};
}

base::Status setModeOfClosed(const std::string&, unsigned) { return {}; }

base::Status replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return base::fail(posix::errnoError("rename " + from + " " + to, errno));
    }
    return {};
}

void flushRenameIn(const std::string& dir) noexcept {
    if (const posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.valid()) {
        (void)::fsync(fd.get());
    }
}

void removeQuietly(const std::string& path) noexcept { (void)::unlink(path.c_str()); }

}  // namespace vornlet::platform::native
