// The system calls the portable file-system code is written over: the walk
// from the sync root to a file one directory at a time, the tree walk, and
// the checked replacement and removal of files (rootfs.cpp, tree.cpp). Each
// system implements them once (posix/native.cpp, windows/native.cpp); the
// steps and their order, and what happens when one fails, live in the
// portable files only. Internal to the platform library.
//
// Names are single path elements in UTF-8; `display` is the path shown in
// error messages. Nothing here follows a symbolic link (or junction) below
// the directory handle it starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/rootfs.h"
#include "internal/platform/tree.h"

namespace vornlet::platform::native {

// A descriptor (POSIX) or kernel handle (Windows) of an open file or
// directory, as the calls below take it; they never close it.
using Raw = std::intptr_t;
inline constexpr Raw kNone = -1;

// Owns one and closes it.
class Handle {
public:
    Handle() = default;
    explicit Handle(Raw raw) : raw_(raw) {}
    Handle(Handle&& o) noexcept : raw_(std::exchange(o.raw_, kNone)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            raw_ = std::exchange(o.raw_, kNone);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] Raw get() const noexcept { return raw_; }
    [[nodiscard]] bool valid() const noexcept { return raw_ != kNone; }
    Raw release() noexcept { return std::exchange(raw_, kNone); }
    void reset() noexcept;

private:
    Raw raw_ = kNone;
};

// How the system splits names: a backslash separates on Windows, and a colon
// there names a data stream (or a drive). A relative path holding either
// where the system gives it that meaning is refused.
[[nodiscard]] bool isSeparator(char c) noexcept;
[[nodiscard]] bool nameAllowed(std::string_view name) noexcept;

// The directory at `path` (the sync root, or the root of a walk). A link
// there is followed; anything but a directory is an error.
[[nodiscard]] base::Result<Handle> openDirectory(const std::string& path);

// The directory `name` in `dir`, without following a link; with `create`, a
// missing one is made (mode 0755 before the umask). A link or anything else
// that is not a directory gives ErrorKind::Invalid; a missing one NotFound.
[[nodiscard]] base::Result<Handle> openSubdirectory(Raw dir, std::string_view name, bool create,
                                                    const std::string& display);

// How the entry `name` in `dir` is spelled on disk: `name` itself, or, where
// the file system looks names up without regard to letter case, the
// spelling it was found under.
[[nodiscard]] base::Result<std::string> nameOnDisk(Raw dir, std::string_view name, const std::string& display);

// What stands at `name` in `dir`, seen without following a link.
[[nodiscard]] base::Result<NodeKind> kindOf(Raw dir, std::string_view name, const std::string& display);

// The regular file `name` in `dir`, opened for reading without following a
// link (ErrorKind::Invalid for one) and without waiting on a named pipe;
// anything but a regular file is an error. `sequential` hints that it will
// be read from start to end.
[[nodiscard]] base::Result<Handle> openForReading(Raw dir, std::string_view name, const std::string& display,
                                                  bool sequential = false);

// `rel` below `dir` (elements joined by '/', none of them empty, "." or
// "..") in one step, where the system itself refuses a link anywhere on the
// way or at the end and a way out of `dir`: the directory that walking the
// elements one at a time with openSubdirectory finds (`directory`), or the
// file that openForReading then opens. Nothing where the system cannot do
// that, and nothing when it fails for any reason: the walk one element at a
// time then finds out why, and says it as always.
[[nodiscard]] std::optional<Handle> openBeneath(Raw dir, const std::string& rel, bool directory);

// Up to buffer.size() bytes; 0 at the end.
[[nodiscard]] base::Result<std::size_t> readSome(Raw file, std::span<char> buffer, const std::string& display);

// A new file `name` in `dir` for writing (mode 0666 before the umask). A
// leftover of that name, a link included, is removed first (the link itself).
[[nodiscard]] base::Result<Handle> createFile(Raw dir, std::string_view name, const std::string& display);

[[nodiscard]] base::Status writeAll(Raw file, std::string_view data, const std::string& display);

// Flushes a file's data, or a directory's names, to disk. A directory the
// file system cannot flush on its own succeeds.
[[nodiscard]] base::Status flushFile(Raw file, const std::string& display);
// Flushes the data of all `files` at once where the system can do that for
// less than flushing each (display names the first, for messages).
[[nodiscard]] base::Status flushFiles(std::span<const Raw> files, const std::string& display);
[[nodiscard]] base::Status flushDirectory(Raw dir, const std::string& display);

// Gives `file` the permission bits of the regular file `name` in `dir`, when
// one stands there. Nothing where files carry no such bits.
[[nodiscard]] base::Status keepMode(Raw file, Raw dir, std::string_view name, const std::string& display);

enum class RenameHow {
    Replace,    // whatever stands at the target (a link itself, never a directory) is replaced
    NoReplace,  // fails with Exists when anything stands at the target
    Exchange,   // the two names swap their entries; both must exist
};
enum class Renamed { Done, Exists, Unsupported };

// Renames `from` to `to`, both in `dir`. Exists and Unsupported (the system
// or the file system cannot rename that way) are outcomes, not errors.
[[nodiscard]] base::Result<Renamed> rename(Raw dir, std::string_view from, std::string_view to, RenameHow how,
                                           const std::string& display);

// Whether the file (or link) `name` in `dir` could be renamed or removed
// now: Busy while another program holds it without sharing that (Windows);
// NotFound for a missing one. Changes nothing.
[[nodiscard]] base::Status probeChange(Raw dir, std::string_view name, const std::string& display);

// Removes the file (or link) `name` from `dir`, read-only or not; a missing
// one is NotFound.
[[nodiscard]] base::Status remove(Raw dir, std::string_view name, const std::string& display);

// Removes the directory (never a link) `name` from `dir` if it is empty; one
// that holds anything is refused by the system in the same step (Io). A
// link or file there is Invalid, a missing one NotFound.
[[nodiscard]] base::Status removeDirectory(Raw dir, std::string_view name, const std::string& display);

// The entries of `dir`, in no particular order, "." and ".." left out. An
// entry removed while the directory is read is left out.
struct Child {
    std::string name;  // UTF-8; a lossy rendering when !text
    FileType type = FileType::Other;
    bool text = true;
};
[[nodiscard]] base::Result<std::vector<Child>> listDirectory(Raw dir, const std::string& display);

// The calls under the path-based helpers of fs.h (fs.cpp), which take whole
// paths in the host's form and are written in posix/fs.cpp and
// windows/fs.cpp.

// The length of a drive's name in front of `path` ("C:" on Windows), or 0.
[[nodiscard]] std::size_t driveLength(std::string_view path) noexcept;

// True when a directory stands at `path` (a link to one is followed), false
// when nothing can be seen there; anything else there fails as mkdir would.
[[nodiscard]] base::Result<bool> directoryAt(const std::string& path);

// Creates the one directory `path` with `mode` where the system keeps one;
// a directory that stands there already is fine.
[[nodiscard]] base::Status makeDirectory(const std::string& path, unsigned mode);

// A new file at `path` for writing; one that exists is an error. Where the
// system sets permission bits on an open file, the file has `mode` when
// this returns, and it is closed and removed when that fails.
[[nodiscard]] base::Result<Handle> createNewFile(const std::string& path, unsigned mode);

// Closes `file`, reporting a failed close where the system reports one.
[[nodiscard]] base::Status closeFile(Handle file, const std::string& path);

// Gives the closed file at `path` `mode` where the system sets permission
// bits only on a closed file (the read-only attribute); nothing elsewhere.
[[nodiscard]] base::Status setModeOfClosed(const std::string& path, unsigned mode);

// Renames `from` over `to`, replacing a file there; the rename is on disk
// when this returns where the system can wait for that in the same call.
[[nodiscard]] base::Status replaceFile(const std::string& from, const std::string& to);

// Makes a rename into the directory `dir` durable where the system needs a
// separate step for that. A failure is ignored: the file is complete either
// way.
void flushRenameIn(const std::string& dir) noexcept;

// Removes the file at `path`, read-only or not, ignoring any failure: for
// clearing up a temporary.
void removeQuietly(const std::string& path) noexcept;

}  // namespace vornlet::platform::native
