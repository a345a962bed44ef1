#include "internal/platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/posix/errors.h"

namespace vornlet::platform {

namespace {

class DirGuard {
public:
    explicit DirGuard(DIR* d) : dir_(d) {}
    DirGuard(const DirGuard&) = delete;
    DirGuard& operator=(const DirGuard&) = delete;
    ~DirGuard() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    [[nodiscard]] DIR* get() const noexcept { return dir_; }
    [[nodiscard]] int fd() const noexcept { return ::dirfd(dir_); }

private:
    DIR* dir_;
};

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    // A failure to close a file that was only read changes nothing.
    ~FdGuard() { ::close(fd_); }

private:
    int fd_;
};

FileType typeFromMode(mode_t mode) {
    if (S_ISDIR(mode)) {
        return FileType::Directory;
    }
    if (S_ISREG(mode)) {
        return FileType::Regular;
    }
    if (S_ISLNK(mode)) {
        return FileType::Symlink;
    }
    return FileType::Other;
}

struct Child {
    std::string name;
    FileType type;
};

// Lists a directory sorted by name. Entry types come from the listing where
// the file system provides them, else from an lstat of the entry.
base::Result<std::vector<Child>> listDir(DIR* dir, const std::string& path) {
    std::vector<Child> out;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0) {
                return base::fail(posix::errnoError("readdirent " + path, errno));
            }
            break;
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
                struct stat st {};
                if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) {
                        continue;  // removed since it was listed
                    }
                    return base::fail(posix::errnoError("lstat " + path + "/" + std::string(name), errno));
                }
                type = typeFromMode(st.st_mode);
                break;
            }
            default:
                type = FileType::Other;
                break;
        }
        out.push_back(Child{std::string(name), type});
    }
    // std::string compares as unsigned bytes: exactly the byte order wanted.
    std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    return out;
}

class Walker {
public:
    Walker(const std::string& root, const TreeVisitor& visit)
        : visit_(visit), path_(root), relStart_(root.ends_with('/') ? root.size() : root.size() + 1) {}

    base::Status run() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return base::fail(posix::errnoError("open " + path_, errno));
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int err = errno;
            ::close(fd);
            return base::fail(posix::errnoError("open " + path_, err));
        }
        DirGuard guard(dir);
        TreeEntry root;
        root.path = path_;
        root.type = FileType::Directory;
        root.isRoot = true;
        auto action = visit_(root);
        if (!action) {
            return base::fail(action.error());
        }
        if (*action == WalkAction::SkipDir) {
            return {};
        }
        return walkDir(guard);
    }

private:
    base::Status walkDir(const DirGuard& dir) {
        auto children = listDir(dir.get(), path_);
        if (!children) {
            return base::fail(children.error());
        }
        const std::size_t base = path_.size();
        for (const Child& c : *children) {
            path_.resize(base);
            if (!path_.empty() && path_.back() != '/') {
                path_.push_back('/');
            }
            const std::size_t nameStart = path_.size();
            path_ += c.name;

            TreeEntry e;
            e.path = path_;
            e.relPath = std::string_view(path_).substr(std::min(relStart_, path_.size()));
            e.name = std::string_view(path_).substr(nameStart);
            e.type = c.type;
            e.textName = base::validUtf8(c.name);
            e.parent = dir.fd();
            auto action = visit_(e);
            if (!action) {
                return base::fail(action.error());
            }
            if (c.type != FileType::Directory || *action == WalkAction::SkipDir) {
                continue;
            }
            // O_NOFOLLOW: a directory swapped for a link since the listing
            // fails here instead of leading the walk out of the tree.
            const int fd = ::openat(dir.fd(), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return base::fail(posix::errnoError("open " + path_, errno));
            }
            DIR* sub = ::fdopendir(fd);
            if (sub == nullptr) {
                const int err = errno;
                ::close(fd);
                return base::fail(posix::errnoError("open " + path_, err));
            }
            DirGuard subGuard(sub);
            if (auto st = walkDir(subGuard); !st) {
                return st;
            }
        }
        path_.resize(base);
        return {};
    }

    const TreeVisitor& visit_;
    std::string path_;
    std::size_t relStart_;
};

}  // namespace

base::Status walkTree(const std::string& root, const TreeVisitor& visit) {
    Walker w(root, visit);
    return w.run();
}

base::Status readTreeFile(const TreeEntry& entry, std::span<char> buffer,
                          const std::function<void(std::string_view)>& sink) {
    const std::string path(entry.path);
    if (buffer.empty()) {
        return base::fail(base::ErrorKind::Invalid, "read " + path + ": empty buffer");
    }
    const int dirFd = entry.isRoot ? AT_FDCWD : static_cast<int>(entry.parent);
    const std::string name = entry.isRoot ? path : std::string(entry.name);
    // O_NONBLOCK: should a named pipe have taken the file's place, opening
    // it must not wait for a writer; it is refused below.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(posix::errnoError("open " + path, errno));
    }
    FdGuard guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return base::fail(posix::errnoError("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::fail(base::ErrorKind::Io, "open " + path + ": not a regular file");
    }
    if (st.st_size > static_cast<off_t>(buffer.size())) {
        // Only a hint: a failure changes nothing but speed.
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(posix::errnoError("read " + path, errno));
        }
        if (n == 0) {
            return {};
        }
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace vornlet::platform
