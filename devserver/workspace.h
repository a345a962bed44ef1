// The store's view of the workspace directory: paths looked up one element
// at a time and never through a symbolic link, the walk that lists every
// regular file, and the flushes that make a change durable. Everything
// here answers with errors as values and owns what it opens.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/posix/unique_fd.h"

namespace vornlet::devserver {

using platform::posix::UniqueFd;

// Our own temporary files carry this prefix; the walk never lists them.
inline constexpr std::string_view kTempPrefix = ".vornlet.tmp.devserver-";

// An error for a failed system call: NotFound when the path (or one of its
// directories) is not there or not what it would have to be, Io otherwise.
[[nodiscard]] base::Error sysError(const std::string& what, int err);

// Owns one directory stream and closes it once.
class UniqueDir {
public:
    UniqueDir() = default;
    UniqueDir(UniqueDir&& o) noexcept;
    UniqueDir& operator=(UniqueDir&& o) noexcept;
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir();

    // Takes `fd` for a directory stream. When that fails the descriptor is
    // closed all the same: either way the caller owns nothing afterwards.
    // `shown` names the directory in the error.
    [[nodiscard]] static base::Result<UniqueDir> adopt(UniqueFd fd, const std::string& shown);

    // Every name in the directory, "." and ".." included, in the order the
    // file system gives them.
    [[nodiscard]] base::Result<std::vector<std::string>> names();

private:
    UniqueDir(DIR* d, std::string shown) noexcept : d_(d), shown_(std::move(shown)) {}
    DIR* d_ = nullptr;
    std::string shown_;
};

// `path` split at its "/" separators.
[[nodiscard]] std::vector<std::string> splitPath(std::string_view path);

// Flushes `fd` to the disk; `what` names it in the error.
[[nodiscard]] base::Status syncFd(int fd, const std::string& what);

// Opens the directory that holds `path`'s last element, one element at a
// time and never through a symbolic link; with `create`, missing
// directories are made on the way, each flushed into its parent.
[[nodiscard]] base::Result<UniqueFd> openParent(int rootFd, const std::vector<std::string>& parts, bool create);

// Removes the directories of `parts` (a file's path) that hold nothing,
// from the file's own folder up, never the workspace itself; stops at the
// first that holds anything. Failures are logged, never returned: the file
// is gone by then.
void removeEmptyParents(int rootFd, const std::vector<std::string>& parts);

// The workspace's folders as one operation of the store meets them: each
// looked up once, as openParent does, and then kept, since the uploads
// committed together mostly share a few folders and a put looks at its
// folder several times (the refresh, the check, the rename, the flush).
// For one thread and one operation.
//
// RACE: a folder the shell moves or replaces after it was looked up is
// still the one kept: what follows happens in the folder that was there,
// never through a link, as when the shell moves it between a lookup and the
// next step. A folder that went is looked up afresh by the caller (see
// forget).
class Folders {
public:
    explicit Folders(int rootFd) : rootFd_(rootFd) {}
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    [[nodiscard]] int root() const { return rootFd_; }
    // The folder that holds `parts`'s last element, as openParent finds or
    // (with `create`) makes it. The descriptor is borrowed: it stays open
    // until the next call that looks up another folder, or forget().
    [[nodiscard]] base::Result<int> parentOf(const std::vector<std::string>& parts, bool create);
    // Looks every folder up afresh from now on: after a folder was removed,
    // or was found gone, a kept one may be one that no longer has a name.
    void forget() { open_.clear(); }

private:
    // A walk over a large tree meets many folders, one after another: a
    // few kept are enough, and the descriptors stay few.
    static constexpr std::size_t kKept = 64;
    int rootFd_;
    std::map<std::string, UniqueFd, std::less<>> open_;
};

// What a path holds now, looked at without following links: a regular
// file (with its stat values), or nothing of use (missing, a directory, a
// link, a device...). An error when that cannot be told.
struct Probe {
    bool regular = false;
    struct stat st {};
};
[[nodiscard]] base::Result<Probe> probePath(Folders& folders, const std::string& path);

// Opens the regular file at `path` for reading. An empty descriptor when
// the path holds no regular file; an error when that cannot be told.
[[nodiscard]] base::Result<UniqueFd> openRegular(Folders& folders, const std::string& path, struct stat& st);

// The SHA-256 of everything `fd` holds, read from its start.
[[nodiscard]] base::Result<std::string> hashFd(int fd, const std::string& path);

// One regular file found by the walk.
struct Seen {
    std::string path;
    struct stat st;
};

// Lists every regular file under the workspace, depth first, without
// following links and without our temporaries or names that cannot be a
// sync path. Every listing or stat failure fails the whole walk; only
// entries that vanish between the listing and their stat are passed over.
[[nodiscard]] base::Result<std::vector<Seen>> walkWorkspace(int rootFd);

// Removes our temporaries at the top of the workspace: uploads a crash cut
// short. Only for a workspace no upload of ours can be under way in.
[[nodiscard]] base::Status clearTemporaries(int rootFd);

// The time values the digest cache keys on, in nanoseconds.
[[nodiscard]] inline std::int64_t toNs(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace vornlet::devserver
