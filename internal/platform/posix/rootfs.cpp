#include "internal/platform/rootfs.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/posix/errors.h"

namespace vornlet::platform {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

base::Error unsafePath(const std::string& path, std::string_view why) {
    return base::Error(base::ErrorKind::Invalid, path + ": " + std::string(why));
}

// The elements of a relative path; nullopt-like failure for ".." or nothing.
base::Result<std::vector<std::string>> splitRel(const std::string& display, std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string_view::npos) {
            end = rel.size();
        }
        const std::string_view part = rel.substr(pos, end - pos);
        if (part == "..") {
            return base::fail(unsafePath(display, "path leaves the sync root"));
        }
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        pos = end + 1;
    }
    if (parts.empty()) {
        return base::fail(unsafePath(display, "path names no file"));
    }
    return parts;
}

struct Walked {
    Fd dir;            // the target's parent directory
    std::string leaf;  // the target's name in it
    std::string path;  // root joined with rel, for messages
};

// Opens the target's parent, one element at a time, never following a link.
base::Result<Walked> walkParents(const std::string& root, std::string_view rel, bool create) {
    Walked w;
    w.path = joinPath(root, rel);
    auto parts = splitRel(w.path, rel);
    if (!parts) {
        return base::fail(parts.error());
    }
    // The root itself may be a link; only what lies below it is guarded.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return base::fail(posix::errnoError("open " + root, errno));
    }
    std::string sofar = root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string& name = (*parts)[i];
        sofar = joinPath(sofar, name);
        for (int attempt = 0;; ++attempt) {
            const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                dir = Fd(fd);
                break;
            }
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR) {
                return base::fail(unsafePath(sofar, "a symbolic link or a non-directory is in the way"));
            }
            if (err != ENOENT || !create || attempt > 0) {
                return base::fail(posix::errnoError("open " + sofar, err));
            }
            if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                return base::fail(posix::errnoError("mkdir " + sofar, errno));
            }
        }
    }
    w.dir = std::move(dir);
    w.leaf = parts->back();
    return w;
}

// Opens a regular file in `dir` for reading without following a link and
// without blocking on a FIFO swapped in after the caller looked.
base::Result<Fd> openRegular(int dir, const std::string& name, const std::string& path) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ELOOP) {
            return base::fail(unsafePath(path, "is a symbolic link"));
        }
        return base::fail(posix::errnoError("open " + path, err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return base::fail(posix::errnoError("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::fail(base::Error(base::ErrorKind::Io, "open " + path + ": not a regular file"));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

base::Result<std::size_t> readSome(int fd, std::span<char> buffer, const std::string& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return base::fail(posix::errnoError("read " + path, errno));
        }
    }
}

base::Result<NodeKind> kindOf(int dir, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return NodeKind::Absent;
        }
        return base::fail(posix::errnoError("stat " + path, errno));
    }
    return S_ISREG(st.st_mode) ? NodeKind::Regular : NodeKind::Other;
}

// The display path of `name` beside the target at `path` named `leaf`.
std::string siblingPath(const std::string& path, const std::string& leaf, std::string_view name) {
    return path.substr(0, path.size() - leaf.size()) + std::string(name);
}

// renameat2's flags are refused by some file systems (and by kernels before
// 3.15); then the caller falls back to a check followed by a plain rename.
bool renameFlagsUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

}  // namespace

struct RootTempFile::State {
    Fd dir;
    Fd file;
    std::string leaf;
    std::string tempName;
    std::string path;
    std::string tempPath;
    bool done = false;
};

// Builds the opaque types for the free functions below.
struct RootAccess {
    static RootNode node(int dir, std::string name, std::string path, NodeKind kind) {
        return RootNode(dir, std::move(name), std::move(path), kind);
    }
    using TempState = RootTempFile::State;
    static RootTempFile temp(std::unique_ptr<TempState> s) { return RootTempFile(std::move(s)); }
    static RootReader reader(int fd, std::string path) { return RootReader(fd, std::move(path)); }
};

namespace {

// Closes and removes a temporary file that is not going to be committed.
void dropTemp(RootAccess::TempState& s) noexcept {
    s.file.reset();
    (void)::unlinkat(s.dir.get(), s.tempName.c_str(), 0);
    s.dir.reset();
    s.done = true;
}

// Ends a temporary file that now stands at its target (or, after a failed
// swap back, under its own name holding the user's content).
void settleTemp(RootAccess::TempState& s) noexcept {
    s.dir.reset();
    s.done = true;
}

// Checks again an entry that was just moved out of the target's way, under
// the name it has now.
base::Status checkAgain(int dir, const std::string& name, const std::string& path, const NodeCheck& check) {
    auto kind = kindOf(dir, name, path);
    if (!kind) {
        return base::fail(kind.error());
    }
    return check(RootAccess::node(dir, name, path, *kind));
}

// Puts a temporary file in place of a regular file by swapping the two, then
// checks what came out: it passed the caller's check a moment ago and must
// pass again, or a write landed in between and the swap is undone. Nothing
// when the file system cannot swap.
std::optional<base::Status> swapIntoPlace(RootAccess::TempState& s, const NodeCheck& check) {
    if (::renameat2(s.dir.get(), s.tempName.c_str(), s.dir.get(), s.leaf.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        if (renameFlagsUnsupported(err)) {
            return std::nullopt;
        }
        dropTemp(s);
        return base::fail(posix::errnoError("rename " + s.tempPath + " " + s.path, err));
    }
    base::Status verdict = checkAgain(s.dir.get(), s.tempName, s.tempPath, check);
    if (verdict) {
        (void)::unlinkat(s.dir.get(), s.tempName.c_str(), 0);
        settleTemp(s);
        return base::Status{};
    }
    if (::renameat2(s.dir.get(), s.tempName.c_str(), s.dir.get(), s.leaf.c_str(), RENAME_EXCHANGE) != 0) {
        // The target went away meanwhile (a swap needs two names): what the
        // user wrote goes back to its name without replacing anything.
        const int err = errno;
        if (::renameat2(s.dir.get(), s.tempName.c_str(), s.dir.get(), s.leaf.c_str(), RENAME_NOREPLACE) == 0) {
            settleTemp(s);
            return verdict;
        }
        // RACE: something took the name in between as well. The user's
        // content stays under the temporary name; it is never removed here.
        settleTemp(s);
        return base::fail(
            posix::errnoError("rename " + s.path + " back (its changed content is kept as " + s.tempPath + ")", err));
    }
    dropTemp(s);
    return verdict;
}

}  // namespace

base::Status RootNode::read(const std::function<base::Status(std::string_view)>& sink) const {
    auto fd = openRegular(dir_, name_, path_);
    if (!fd) {
        return base::fail(fd.error());
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = readSome(fd->get(), buf, path_);
        if (!n) {
            return base::fail(n.error());
        }
        if (*n == 0) {
            return {};
        }
        if (auto st = sink(std::string_view(buf.data(), *n)); !st) {
            return st;
        }
    }
}

RootTempFile::RootTempFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
RootTempFile::RootTempFile(RootTempFile&&) noexcept = default;
RootTempFile& RootTempFile::operator=(RootTempFile&& other) noexcept {
    if (this != &other) {
        discard();
        state_ = std::move(other.state_);
    }
    return *this;
}
RootTempFile::~RootTempFile() { discard(); }

base::Status RootTempFile::write(std::string_view piece) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "write: temporary file already closed");
    }
    return posix::writeAll(state_->file.get(), piece, state_->tempPath);
}

void RootTempFile::discard() noexcept {
    if (!state_ || state_->done) {
        return;
    }
    dropTemp(*state_);
}

base::Status RootTempFile::commit(const NodeCheck& check) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "rename: temporary file already closed");
    }
    State& s = *state_;
    // A file that is replaced keeps its permission bits, the executable ones
    // included; a new one keeps what the umask gave it.
    struct stat target {};
    if (::fstatat(s.dir.get(), s.leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode) &&
        ::fchmod(s.file.get(), target.st_mode & 0777) != 0) {
        const int err = errno;
        discard();
        return base::fail(posix::errnoError("chmod " + s.tempPath, err));
    }
    // On disk before the rename: after a crash the target then holds the
    // old content or the whole new one, never a file whose data was lost.
    if (::fsync(s.file.get()) != 0) {
        const int err = errno;
        discard();
        return base::fail(posix::errnoError("sync " + s.tempPath, err));
    }
    // A failure to close is not reported: the data is on disk and the rename
    // below is what makes it visible.
    s.file.reset();
    if (check) {
        auto kind = kindOf(s.dir.get(), s.leaf, s.path);
        if (!kind) {
            discard();
            return base::fail(kind.error());
        }
        if (auto st = check(RootAccess::node(s.dir.get(), s.leaf, s.path, *kind)); !st) {
            discard();
            return st;
        }
        // A write can still land between the check and the rename. Where the
        // system allows, the rename is done so that such a write is never
        // replaced: onto nothing without replacing what may have appeared,
        // onto a file by swapping the two and checking the one that came out.
        if (*kind == NodeKind::Absent) {
            if (::renameat2(s.dir.get(), s.tempName.c_str(), s.dir.get(), s.leaf.c_str(), RENAME_NOREPLACE) == 0) {
                settleTemp(s);
                return {};
            }
            const int err = errno;
            if (!renameFlagsUnsupported(err)) {
                discard();
                if (err == EEXIST) {
                    return base::fail(base::Error(base::ErrorKind::Io,
                                                  s.path + ": a file appeared there meanwhile and is left as it is"));
                }
                return base::fail(posix::errnoError("rename " + s.tempPath + " " + s.path, err));
            }
        } else if (*kind == NodeKind::Regular) {
            if (auto swapped = swapIntoPlace(s, check)) {
                return *swapped;
            }
        }
        // RACE: without renameat2's flags the target can still change
        // between the check and the rename.
    }
    if (::renameat(s.dir.get(), s.tempName.c_str(), s.dir.get(), s.leaf.c_str()) != 0) {
        const int err = errno;
        discard();
        return base::fail(posix::errnoError("rename " + s.tempPath + " " + s.path, err));
    }
    settleTemp(s);
    return {};
}

RootReader::RootReader(RootReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
RootReader& RootReader::operator=(RootReader&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}
RootReader::~RootReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::Result<std::size_t> RootReader::read(std::span<char> buffer) {
    if (fd_ < 0) {
        return base::fail(base::ErrorKind::Invalid, "read " + path_ + ": file is closed");
    }
    return readSome(fd_, buffer, path_);
}

base::Result<RootTempFile> createTempUnder(const std::string& root, std::string_view rel, std::string_view tempName) {
    if (tempName.empty() || tempName == "." || tempName == ".." || tempName.find('/') != std::string_view::npos) {
        return base::fail(base::ErrorKind::Invalid, "temporary name " + std::string(tempName) + " is not a name");
    }
    auto w = walkParents(root, rel, true);
    if (!w) {
        return base::fail(w.error());
    }
    auto s = std::make_unique<RootAccess::TempState>();
    s->leaf = w->leaf;
    s->tempName = tempName;
    s->path = w->path;
    s->tempPath = siblingPath(w->path, w->leaf, tempName);
    // A leftover of that name is replaced; a link of that name is removed
    // itself, never what it points to.
    (void)::unlinkat(w->dir.get(), s->tempName.c_str(), 0);
    const int fd = ::openat(w->dir.get(), s->tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
    if (fd < 0) {
        return base::fail(posix::errnoError("create " + s->tempPath, errno));
    }
    s->file = Fd(fd);
    s->dir = std::move(w->dir);
    return RootAccess::temp(std::move(s));
}

base::Status removeUnder(const std::string& root, std::string_view rel, const NodeCheck& check,
                         const HoldNames& names) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    auto kind = kindOf(w->dir.get(), w->leaf, w->path);
    if (!kind) {
        return base::fail(kind.error());
    }
    if (*kind == NodeKind::Absent) {
        return base::fail(posix::errnoError("remove " + w->path, ENOENT));
    }
    if (check) {
        if (auto st = check(RootAccess::node(w->dir.get(), w->leaf, w->path, *kind)); !st) {
            return st;
        }
    }
    if (check && !names.hold.empty()) {
        // A write can still land between the check and the removal: the file
        // is first moved aside, checked again there, and only then removed;
        // if it changed after all it goes back (or, should something new have
        // taken its name meanwhile, to the keeping name).
        const std::string holdPath = siblingPath(w->path, w->leaf, names.hold);
        if (::renameat2(w->dir.get(), w->leaf.c_str(), w->dir.get(), names.hold.c_str(), RENAME_NOREPLACE) == 0) {
            base::Status verdict = checkAgain(w->dir.get(), names.hold, holdPath, check);
            if (verdict) {
                if (::unlinkat(w->dir.get(), names.hold.c_str(), 0) != 0) {
                    return base::fail(posix::errnoError("remove " + holdPath, errno));
                }
                return {};
            }
            if (::renameat2(w->dir.get(), names.hold.c_str(), w->dir.get(), w->leaf.c_str(), RENAME_NOREPLACE) == 0) {
                return verdict;
            }
            const int err = errno;
            if (err == EEXIST && !names.keep.empty() &&
                ::renameat2(w->dir.get(), names.hold.c_str(), w->dir.get(), names.keep.c_str(), RENAME_NOREPLACE) ==
                    0) {
                return verdict;
            }
            return base::fail(posix::errnoError(
                "rename " + holdPath + " back to " + w->path + " (its changed content is kept there)", err));
        }
        const int err = errno;
        // A leftover of that name (EEXIST) is not to be replaced: then, as
        // where the flags are unsupported, the plain removal below is used.
        if (err != EEXIST && !renameFlagsUnsupported(err)) {
            return base::fail(posix::errnoError("rename " + w->path + " " + holdPath, err));
        }
    }
    // RACE: as for a rename, the file may change between the check and here.
    if (::unlinkat(w->dir.get(), w->leaf.c_str(), 0) != 0) {
        return base::fail(posix::errnoError("remove " + w->path, errno));
    }
    return {};
}

base::Status flushDirUnder(const std::string& root, std::string_view relDir) {
    // The directory is the parent of any name in it; the name is never used.
    auto w = walkParents(root, std::string(relDir) + "/.flush", false);
    if (!w) {
        return base::fail(w.error());
    }
    if (::fsync(w->dir.get()) != 0) {
        const int err = errno;
        // Some file systems cannot flush a directory on its own; nothing
        // stronger is possible there.
        if (err == EINVAL || err == ENOTSUP || err == EROFS) {
            return {};
        }
        return base::fail(posix::errnoError("sync " + joinPath(root, relDir), err));
    }
    return {};
}

base::Result<RootReader> openUnder(const std::string& root, std::string_view rel) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    auto fd = openRegular(w->dir.get(), w->leaf, w->path);
    if (!fd) {
        return base::fail(fd.error());
    }
    return RootAccess::reader(fd->release(), w->path);
}

}  // namespace vornlet::platform
