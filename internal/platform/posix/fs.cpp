#include "internal/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/detail.h"
#include "internal/platform/posix/errors.h"
#include "internal/platform/posix/unique_fd.h"

namespace vornlet::platform {

const char kPathSeparator = '/';

std::string joinPath(std::string_view base, std::string_view rel) {
    std::string out(base);
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string_view::npos) {
            end = rel.size();
        }
        const std::string_view part = rel.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') {
                out.push_back('/');
            }
            out.append(part);
        }
        pos = end + 1;
    }
    return out;
}

base::Result<std::string> readFile(const std::string& path) {
    const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    std::string data;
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
            break;
        }
        data.append(buf.data(), static_cast<std::size_t>(n));
    }
    return data;
}

namespace {

std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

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

base::Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                                 std::string_view tempPrefix) {
    const std::string tmp = joinPath(dirOf(path), std::string(tempPrefix) + detail::randomSuffix());
    posix::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) {
        return base::fail(posix::errnoError("create " + tmp, errno));
    }
    // Closed before the temporary is removed, on every way out.
    auto fail = [&](base::Error e) -> base::Status {
        fd.reset();
        ::unlink(tmp.c_str());
        return base::fail(std::move(e));
    };
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        return fail(posix::errnoError("chmod " + tmp, errno));
    }
    if (auto st = posix::writeAll(fd.get(), data, tmp); !st) {
        return fail(st.error());
    }
    if (::fsync(fd.get()) != 0) {
        return fail(posix::errnoError("sync " + tmp, errno));
    }
    if (const int err = fd.closeChecked(); err != 0) {
        return fail(posix::errnoError("close " + tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(posix::errnoError("rename " + tmp + " " + path, errno));
    }
    // Make the rename itself durable; a failure here leaves a complete file
    // in place either way, so it is not reported.
    if (const posix::UniqueFd dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
        (void)::fsync(dir.get());
    }
    return {};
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

base::Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return {};
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return base::fail(posix::errnoError("mkdir " + path, ENOTDIR));
    }
    const std::string parent = dirOf(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = makeDirs(parent, mode); !r) {
            return r;
        }
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return base::fail(posix::errnoError("mkdir " + path, errno));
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
