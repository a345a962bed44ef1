#include "devserver/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devserver/service.h"
#include "internal/base/strings.h"
#include "internal/platform/sha256.h"

namespace vornlet::devserver {

namespace {

using base::ErrorKind;
using base::fail;

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The path (or one of its directories) is simply not there, or not what it
// would have to be: a link or a file where a directory should be.
bool absentErrno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// A name the walk can report as part of a sync path.
bool listableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && !name.starts_with(kTempPrefix) &&
           name.find('\\') == std::string_view::npos && base::validUtf8(name);
}

// Lists the regular files in a directory, depth first: `listFd` is read
// for the names, `dirFd` looks them up (two descriptors, since one would
// share its read position with every other user of it).
base::Status scanTree(int dirFd, UniqueFd listFd, const std::string& prefix, std::vector<Seen>& out) {
    const std::string shown = prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1);
    auto dir = UniqueDir::adopt(std::move(listFd), shown);
    if (!dir) {
        return fail(dir.error());
    }
    auto names = dir->names();
    if (!names) {
        return fail(names.error());
    }
    for (const auto& name : *names) {
        if (!listableName(name)) {
            continue;
        }
        const std::string path = prefix + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return fail(sysError("stat " + path, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dirFd, name.c_str(), kDirFlags));
            UniqueFd subList(sub.get() < 0 ? -1 : ::openat(dirFd, name.c_str(), kDirFlags));
            if (sub.get() < 0 || subList.get() < 0) {
                // Gone, or swapped for something that is no directory.
                if (absentErrno(errno)) {
                    continue;
                }
                return fail(sysError("list " + path, errno));
            }
            if (auto s = scanTree(sub.get(), std::move(subList), path + "/", out); !s) {
                return s;
            }
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({path, st});
        }
    }
    return {};
}

}  // namespace

base::Error sysError(const std::string& what, int err) {
    const ErrorKind kind = absentErrno(err) ? ErrorKind::NotFound : ErrorKind::Io;
    return base::Error(kind, what + ": " + std::strerror(err), err);
}

// ---- UniqueDir ----

UniqueDir::UniqueDir(UniqueDir&& o) noexcept : d_(std::exchange(o.d_, nullptr)), shown_(std::move(o.shown_)) {}

UniqueDir& UniqueDir::operator=(UniqueDir&& o) noexcept {
    if (this != &o) {
        if (d_ != nullptr) {
            ::closedir(d_);
        }
        d_ = std::exchange(o.d_, nullptr);
        shown_ = std::move(o.shown_);
    }
    return *this;
}

UniqueDir::~UniqueDir() {
    if (d_ != nullptr) {
        ::closedir(d_);
    }
}

base::Result<UniqueDir> UniqueDir::adopt(UniqueFd fd, const std::string& shown) {
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) {
        // The descriptor is still ours, and `fd` closes it on the way out.
        return fail(sysError("list " + shown, errno));
    }
    // From here on closedir() closes it.
    (void)fd.release();
    return UniqueDir(d, shown);
}

base::Result<std::vector<std::string>> UniqueDir::names() {
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d_);
        if (e == nullptr) {
            if (errno != 0) {
                return fail(sysError("list " + shown_, errno));
            }
            return out;
        }
        out.emplace_back(e->d_name);
    }
}

// ---- paths ----

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        parts.emplace_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

base::Status syncFd(int fd, const std::string& what) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return fail(sysError("flush " + what, errno));
        }
    }
    return {};
}

base::Result<UniqueFd> openParent(int rootFd, const std::vector<std::string>& parts, bool create) {
    UniqueFd dir;
    // The folder each step starts from: the workspace, then what was opened.
    int from = rootFd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(from, name, kDirFlags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(from, name, 0777) != 0 && errno != EEXIST) {
                return fail(sysError("mkdir " + parts[i], errno));
            }
            if (auto st = syncFd(from, "directory of " + parts[i]); !st) {
                return fail(st.error());
            }
            fd = ::openat(from, name, kDirFlags);
        }
        if (fd < 0) {
            return fail(sysError("open " + parts[i], errno));
        }
        dir.reset(fd);
        from = fd;
    }
    if (!dir.valid()) {
        // The workspace itself, in a descriptor of the caller's own.
        dir.reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
        if (!dir.valid()) {
            return fail(sysError("dup", errno));
        }
    }
    return dir;
}

// rmdir checks and removes in one step.
//
// RACE: the shell may create a file in a folder in the moment after it went;
// that write fails for want of its folder, as with any other rm -r.
void removeEmptyParents(int rootFd, const std::vector<std::string>& parts) {
    for (std::size_t depth = parts.size() - 1; depth > 0; --depth) {
        const std::vector<std::string> folder(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth));
        std::string shown = folder.front();
        for (std::size_t i = 1; i < folder.size(); ++i) {
            shown += "/" + folder[i];
        }
        auto parent = openParent(rootFd, folder, false);
        if (!parent) {
            logLine("store: " + parent.error().message());
            return;
        }
        if (::unlinkat(parent->get(), folder.back().c_str(), AT_REMOVEDIR) != 0) {
            if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
                logLine("store: " + sysError("rmdir " + shown, errno).message());
            }
            return;
        }
        // A folder left behind only blocks a file of its name.
        if (auto st = syncFd(parent->get(), "directory of " + shown); !st) {
            logLine("store: " + st.error().message());
            return;
        }
    }
}

base::Result<int> Folders::parentOf(const std::vector<std::string>& parts, bool create) {
    if (parts.size() == 1) {
        return rootFd_;
    }
    std::string key = parts.front();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        key += '/';
        key += parts[i];
    }
    if (const auto it = open_.find(key); it != open_.end()) {
        return it->second.get();
    }
    auto dir = openParent(rootFd_, parts, create);
    if (!dir) {
        return fail(dir.error());
    }
    if (open_.size() >= kKept) {
        open_.clear();
    }
    const int fd = dir->get();
    open_.emplace(std::move(key), std::move(*dir));
    return fd;
}

base::Result<Probe> probePath(Folders& folders, const std::string& path) {
    const auto parts = splitPath(path);
    auto dir = folders.parentOf(parts, false);
    if (!dir) {
        if (dir.error().kind() == ErrorKind::NotFound) {
            return Probe{};
        }
        return fail(base::Error::wrap("stat " + path + ": " + dir.error().message(), dir.error()));
    }
    Probe p;
    if (::fstatat(*dir, parts.back().c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (absentErrno(errno)) {
            return Probe{};
        }
        return fail(sysError("stat " + path, errno));
    }
    p.regular = S_ISREG(p.st.st_mode);
    return p;
}

base::Result<UniqueFd> openRegular(Folders& folders, const std::string& path, struct stat& st) {
    const auto parts = splitPath(path);
    auto dir = folders.parentOf(parts, false);
    if (!dir) {
        if (dir.error().kind() == ErrorKind::NotFound) {
            return UniqueFd();
        }
        return fail(base::Error::wrap("open " + path + ": " + dir.error().message(), dir.error()));
    }
    // O_NONBLOCK: a FIFO swapped in after a listing must not hang us; a
    // socket answers ENXIO.
    UniqueFd fd(::openat(*dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (absentErrno(errno) || errno == ENXIO) {
            return UniqueFd();
        }
        return fail(sysError("open " + path, errno));
    }
    if (::fstat(fd.get(), &st) != 0) {
        return fail(sysError("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return UniqueFd();
    }
    return fd;
}

base::Result<std::string> hashFd(int fd, const std::string& path) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return fail(sysError("seek " + path, errno));
    }
    platform::Sha256 md;
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(sysError("read " + path, errno));
        }
        if (n == 0) {
            break;
        }
        md.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return md.finish();
}

base::Result<std::vector<Seen>> walkWorkspace(int rootFd) {
    std::vector<Seen> seen;
    UniqueFd rootList(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootList.get() < 0) {
        return fail(sysError("list .", errno));
    }
    if (auto st = scanTree(rootFd, std::move(rootList), "", seen); !st) {
        return fail(st.error());
    }
    return seen;
}

base::Status clearTemporaries(int rootFd) {
    // A description of its own: a duplicate of rootFd would share (and move)
    // its read position.
    UniqueFd list(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!list.valid()) {
        return fail(sysError("list .", errno));
    }
    auto dir = UniqueDir::adopt(std::move(list), ".");
    if (!dir) {
        return fail(dir.error());
    }
    auto names = dir->names();
    if (!names) {
        return fail(names.error());
    }
    for (const auto& name : *names) {
        if (name.starts_with(kTempPrefix) && ::unlinkat(rootFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return fail(sysError("remove " + name, errno));
        }
    }
    return {};
}

}  // namespace vornlet::devserver
