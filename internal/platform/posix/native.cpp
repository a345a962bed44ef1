#include "internal/platform/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/platform/names.h"
#include "internal/platform/posix/errors.h"

namespace vornlet::platform::native {

namespace {

int fd(Raw raw) { return static_cast<int>(raw); }

base::Error inTheWay(const std::string& display) {
    return base::Error(base::ErrorKind::Invalid,
                       "open " + display + ": a symbolic link or a non-directory is in the way");
}

// renameat2's flags are refused by some file systems (and by kernels before
// 3.15).
bool flagsUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

// Regular files at least this large are worth a read-ahead hint.
constexpr off_t kSequentialHintBytes = 256 * 1024;

}  // namespace

void Handle::reset() noexcept {
    if (raw_ != kNone) {
        ::close(fd(raw_));
        raw_ = kNone;
    }
}

bool isSeparator(char) noexcept { return false; }
bool nameAllowed(std::string_view) noexcept { return true; }

}  // namespace vornlet::platform::native

namespace vornlet::platform {

// Names are bytes here: any but '/' and NUL, compared exactly.
NameRules hostNameRules() noexcept { return NameRules{}; }

}  // namespace vornlet::platform

namespace vornlet::platform::native {

base::Result<Handle> openDirectory(const std::string& path) {
    const int d = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    return Handle(d);
}

base::Result<Handle> openSubdirectory(Raw dir, std::string_view name, bool create, const std::string& display) {
    const std::string n(name);
    for (int attempt = 0;; ++attempt) {
        const int d = ::openat(fd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d >= 0) {
            return Handle(d);
        }
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            return base::fail(inTheWay(display));
        }
        if (err != ENOENT || !create || attempt > 0) {
            return base::fail(posix::errnoError("open " + display, err));
        }
        if (::mkdirat(fd(dir), n.c_str(), 0755) != 0 && errno != EEXIST) {
            return base::fail(posix::errnoError("mkdir " + display, errno));
        }
    }
}

// A name is found only under its own bytes here.
base::Result<std::string> nameOnDisk(Raw, std::string_view name, const std::string&) { return std::string(name); }

base::Result<NodeKind> kindOf(Raw dir, std::string_view name, const std::string& display) {
    struct stat st {};
    if (::fstatat(fd(dir), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return NodeKind::Absent;
        }
        return base::fail(posix::errnoError("stat " + display, errno));
    }
    return S_ISREG(st.st_mode) ? NodeKind::Regular : NodeKind::Other;
}

namespace {

// O_NONBLOCK: should a named pipe stand there, opening it must not wait for
// a writer; it is refused by readyForReading.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A file just opened with kReadFlags, once it shows to be a regular file.
base::Result<Handle> readyForReading(Handle file, const std::string& display, bool sequential) {
    struct stat st {};
    if (::fstat(fd(file.get()), &st) != 0) {
        return base::fail(posix::errnoError("stat " + display, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::fail(base::Error(base::ErrorKind::Io, "open " + display + ": not a regular file"));
    }
    // Of the flags F_SETFL sets, the open gave only O_NONBLOCK: clearing
    // them all clears it without asking first.
    (void)::fcntl(fd(file.get()), F_SETFL, 0);
    if (sequential && st.st_size >= kSequentialHintBytes) {
        // Only a hint: a failure changes nothing but speed.
        (void)::posix_fadvise(fd(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return file;
}

// Set once the kernel (or a sandbox) refuses openat2: not asked again.
std::atomic<bool> gNoOpenat2{false};

}  // namespace

base::Result<Handle> openForReading(Raw dir, std::string_view name, const std::string& display, bool sequential) {
    Handle file(::openat(fd(dir), std::string(name).c_str(), kReadFlags));
    if (!file.valid()) {
        const int err = errno;
        if (err == ELOOP) {
            return base::fail(base::Error(base::ErrorKind::Invalid, "open " + display + ": a symbolic link"));
        }
        return base::fail(posix::errnoError("open " + display, err));
    }
    return readyForReading(std::move(file), display, sequential);
}

std::optional<Handle> openBeneath(Raw dir, const std::string& rel, bool directory) {
#if defined(SYS_openat2)
    if (gNoOpenat2.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    open_how how{};
    how.flags = directory ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : kReadFlags;
    // Every link refused, the last element's too, and no way out of `dir`:
    // what the walk one element at a time makes sure of.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long got = ::syscall(SYS_openat2, fd(dir), rel.c_str(), &how, sizeof how);
    if (got < 0) {
        if (errno == ENOSYS || errno == EPERM) {
            gNoOpenat2.store(true, std::memory_order_relaxed);
        }
        return std::nullopt;
    }
    Handle file(static_cast<int>(got));
    if (directory) {
        return file;
    }
    auto ready = readyForReading(std::move(file), rel, false);
    if (!ready) {
        return std::nullopt;
    }
    return std::move(*ready);
#else
    (void)dir;
    (void)rel;
    (void)directory;
    return std::nullopt;
#endif
}

base::Result<std::size_t> readSome(Raw file, std::span<char> buffer, const std::string& display) {
    for (;;) {
        const ssize_t n = ::read(fd(file), buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return base::fail(posix::errnoError("read " + display, errno));
        }
    }
}

base::Result<Handle> createFile(Raw dir, std::string_view name, const std::string& display) {
    const std::string n(name);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int f = ::openat(fd(dir), n.c_str(), kFlags, 0666);
    if (f < 0 && errno == EEXIST) {
        // A leftover of an earlier process with the same id: ours to replace.
        (void)::unlinkat(fd(dir), n.c_str(), 0);
        f = ::openat(fd(dir), n.c_str(), kFlags, 0666);
    }
    if (f < 0) {
        return base::fail(posix::errnoError("create " + display, errno));
    }
    return Handle(f);
}

base::Status writeAll(Raw file, std::string_view data, const std::string& display) {
    return posix::writeAll(fd(file), data, display);
}

base::Status flushFile(Raw file, const std::string& display) {
    if (::fsync(fd(file)) != 0) {
        return base::fail(posix::errnoError("sync " + display, errno));
    }
    return {};
}

base::Status flushFiles(std::span<const Raw> files, const std::string& display) {
    // One flush of each file system they lie on: syncfs writes out every
    // file of it and commits its journal once, where an fsync each commits
    // it once per file (10,000 small downloads: 3.0-3.9 s instead of
    // 5.7-6.7 s on ext4; starting the writeback of all first, then an fsync
    // each, gained nothing). It also writes out what other programs left
    // unwritten there, which costs time, never correctness.
    std::vector<dev_t> done;
    for (const Raw file : files) {
        struct stat st {};
        if (::fstat(fd(file), &st) != 0) {
            return base::fail(posix::errnoError("stat " + display, errno));
        }
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) {
            continue;
        }
        if (::syncfs(fd(file)) != 0) {
            return base::fail(posix::errnoError("sync " + display, errno));
        }
        done.push_back(st.st_dev);
    }
    return {};
}

base::Status flushDirectory(Raw dir, const std::string& display) {
    if (::fsync(fd(dir)) != 0) {
        const int err = errno;
        // Some file systems cannot flush a directory on its own; nothing
        // stronger is possible there.
        if (err == EINVAL || err == ENOTSUP || err == EROFS) {
            return {};
        }
        return base::fail(posix::errnoError("sync " + display, err));
    }
    return {};
}

base::Status keepMode(Raw file, Raw dir, std::string_view name, const std::string& display) {
    struct stat target {};
    if (::fstatat(fd(dir), std::string(name).c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode) &&
        ::fchmod(fd(file), target.st_mode & 0777) != 0) {
        return base::fail(posix::errnoError("chmod " + display, errno));
    }
    return {};
}

base::Result<Renamed> rename(Raw dir, std::string_view from, std::string_view to, RenameHow how, const std::string&) {
    const std::string f(from);
    const std::string t(to);
    int rc = 0;
    switch (how) {
        case RenameHow::Replace:
            rc = ::renameat(fd(dir), f.c_str(), fd(dir), t.c_str());
            break;
        case RenameHow::NoReplace:
            rc = ::renameat2(fd(dir), f.c_str(), fd(dir), t.c_str(), RENAME_NOREPLACE);
            break;
        case RenameHow::Exchange:
            rc = ::renameat2(fd(dir), f.c_str(), fd(dir), t.c_str(), RENAME_EXCHANGE);
            break;
    }
    if (rc == 0) {
        return Renamed::Done;
    }
    const int err = errno;
    if (how != RenameHow::Replace && flagsUnsupported(err)) {
        return Renamed::Unsupported;
    }
    if (how == RenameHow::NoReplace && err == EEXIST) {
        return Renamed::Exists;
    }
    return base::fail(
        base::Error(err == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::Io, std::strerror(err), err));
}

// No program can keep a name from being renamed or removed here.
base::Status probeChange(Raw, std::string_view, const std::string&) { return {}; }

base::Status remove(Raw dir, std::string_view name, const std::string& display) {
    if (::unlinkat(fd(dir), std::string(name).c_str(), 0) != 0) {
        return base::fail(posix::errnoError("remove " + display, errno));
    }
    return {};
}

base::Status removeDirectory(Raw dir, std::string_view name, const std::string& display) {
    if (::unlinkat(fd(dir), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
        const int err = errno;
        if (err == ENOTDIR) {
            return base::fail(base::Error(base::ErrorKind::Invalid, "rmdir " + display + ": not a directory", err));
        }
        return base::fail(posix::errnoError("rmdir " + display, err));
    }
    return {};
}

base::Result<std::vector<Child>> listDirectory(Raw dir, const std::string& display) {
    // The stream takes a descriptor of its own, so that closing it leaves
    // the caller's open.
    const int own = ::fcntl(fd(dir), F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return base::fail(posix::errnoError("open " + display, errno));
    }
    DIR* stream = ::fdopendir(own);
    if (stream == nullptr) {
        const int err = errno;
        ::close(own);
        return base::fail(posix::errnoError("open " + display, err));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{stream};
    // The duplicate shares the position of the caller's descriptor.
    ::rewinddir(stream);

    std::vector<Child> out;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(stream);
        if (d == nullptr) {
            if (errno != 0) {
                return base::fail(posix::errnoError("readdirent " + display, errno));
            }
            return out;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        FileType type = FileType::Other;
        switch (d->d_type) {
            case DT_DIR:
                type = FileType::Directory;
                break;
            case DT_REG:
                type = FileType::Regular;
                break;
            case DT_LNK:
                type = FileType::Symlink;
                break;
            case DT_UNKNOWN: {
                // The listing does not say: ask the entry itself.
                struct stat st {};
                if (::fstatat(fd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) {
                        continue;  // removed since it was listed
                    }
                    return base::fail(posix::errnoError("lstat " + display + "/" + std::string(name), errno));
                }
                type = S_ISDIR(st.st_mode)   ? FileType::Directory
                       : S_ISREG(st.st_mode) ? FileType::Regular
                       : S_ISLNK(st.st_mode) ? FileType::Symlink
                                             : FileType::Other;
                break;
            }
            default:
                break;
        }
        out.push_back(Child{std::string(name), type, base::validUtf8(name)});
    }
}

}  // namespace vornlet::platform::native
