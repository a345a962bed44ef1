// Changing files under the sync root without ever leaving it.
//
// Every operation walks from the root to the target one directory at a time,
// opening each element relative to its already open parent and refusing a
// symbolic link (or junction) and anything else that is not a directory on
// the way. The target itself is never followed either: a link at the target
// is what gets replaced or found, never what it points to. So a link planted
// in the tree (or swapped in while a round runs) cannot make a write, rename,
// removal or read land outside the root.
//
// Relative paths use '/' as separator; empty and "." elements are dropped; a
// ".." element, or a path with no element left, is refused.
//
// Error kinds: a path that passes through a link or a non-directory, holds
// "..", or names a folder that the disk spells in another letter case (a
// case-blind file system found it under the name asked for), gives
// ErrorKind::Invalid (and only such a path does); a missing element gives
// NotFound; an element another program holds (Windows sharing) Busy;
// everything else is Io.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vornlet::platform {

// What stands at a path, seen without following a link.
enum class NodeKind { Absent, Regular, Other };

// The entry at a target path, offered to a check just before it is replaced
// or removed. Valid only during the check call.
class RootNode {
public:
    [[nodiscard]] NodeKind kind() const noexcept { return kind_; }
    // Streams a regular file's content to `sink`, opened without following a
    // link; anything but a regular file found there by then is an error.
    [[nodiscard]] base::Status read(const std::function<base::Status(std::string_view)>& sink) const;

private:
    friend struct RootAccess;
    RootNode(std::intptr_t dir, std::string name, std::string path, NodeKind kind)
        : dir_(dir), name_(std::move(name)), path_(std::move(path)), kind_(kind) {}
    std::intptr_t dir_;
    std::string name_;
    std::string path_;
    NodeKind kind_;
};

// Decides whether the entry at the target may be replaced or removed; an
// error stops the operation and is returned unchanged.
using NodeCheck = std::function<base::Status(const RootNode&)>;

// Candidate names in one directory, tried in turn until one is free:
// names(0), names(1), ... An empty name ends the list.
using NameSeries = std::function<std::string(unsigned attempt)>;

// Names a replacement or removal uses in the target's directory when it
// holds the target's file aside to check it once more.
struct HoldNames {
    // The file is moved here and checked again.
    std::string hold;
    // Where it goes if it changed after all and a new file has taken its own
    // name meanwhile: names the user sees, the first free one of which is
    // taken without replacing anything, so that no version is lost.
    NameSeries keep;
};

// A temporary file beside its target, to be renamed onto the target by
// commit(). Until then nobody sees its content under the target's name; if
// it is neither committed nor discarded, the destructor removes it.
class RootTempFile {
public:
    RootTempFile(RootTempFile&&) noexcept;
    RootTempFile& operator=(RootTempFile&&) noexcept;
    RootTempFile(const RootTempFile&) = delete;
    RootTempFile& operator=(const RootTempFile&) = delete;
    ~RootTempFile();

    [[nodiscard]] base::Status write(std::string_view piece);

    // Flushes the content to disk, closes the file, runs `check` (when given)
    // on the target, then renames the temporary file onto it; a regular file
    // replaced there hands its permission bits on first. On any failure the
    // temporary file is removed and the target is left as it was. The rename
    // itself is durable only once the directory is flushed (flushDirUnder).
    //
    // With a check, a write that lands on the target between the check and
    // the rename is never replaced. Onto nothing, the rename does not
    // replace what may have appeared. Onto a file, the two are swapped where
    // the system can (Linux) and the file that came out is checked again,
    // then removed, or swapped back if it no longer passes; elsewhere
    // (Windows) the file is first moved to `names.hold`, checked there, the
    // temporary file renamed in without replacing, and the held file then
    // removed, or put back if it no longer passes (to `names.keep` should a
    // new file have taken its name). Without hold names, only the swap
    // closes the gap. Where the system refuses to replace a file that a
    // rename() would replace (read-only, or open in another program that
    // shares its deletion), the file is moved to `names.hold` and removed
    // from there, when hold names are given.
    [[nodiscard]] base::Status commit(const NodeCheck& check, const HoldNames& names = {});

    // As commit() with a check that accepts only an absent target, for a
    // file that is to be new: nothing needs a look beforehand, as the
    // rename itself refuses a taken name where the system can (elsewhere it
    // looks first). Fails with `taken` when anything stands at the target,
    // which is then left as it is.
    [[nodiscard]] base::Status commitNew(const base::Error& taken);

    // Flushes the content to disk, closes the file and renames it, in the
    // target's directory, to the first name of `names` at which nothing
    // stands (up to `attempts` of them), never replacing anything: where
    // the system can, the rename itself refuses a taken name. Gives the
    // attempt whose name the file now has. On any failure, and when every
    // name is taken (Io), the temporary file is removed.
    [[nodiscard]] base::Result<unsigned> placeNew(const NameSeries& names, unsigned attempts);

    // Closes and removes the temporary file. Idempotent.
    void discard() noexcept;

    // Flushes the content of all `files` to disk together, handing each the
    // permission bits of the file it is to replace first: where the system
    // can (Linux), one flush of each file system they lie on, which costs
    // about what one file's flush does. Their commit() then skips its own
    // flush. On a failure none counts as flushed, and each commit() flushes
    // on its own as usual.
    [[nodiscard]] static base::Status flushTogether(std::span<RootTempFile* const> files);

private:
    friend struct RootAccess;
    struct State;
    explicit RootTempFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A regular file under the root opened for reading.
class RootReader {
public:
    RootReader(RootReader&&) noexcept;
    RootReader& operator=(RootReader&&) noexcept;
    RootReader(const RootReader&) = delete;
    RootReader& operator=(const RootReader&) = delete;
    ~RootReader();

    // Up to buffer.size() bytes; 0 at the end of the file.
    [[nodiscard]] base::Result<std::size_t> read(std::span<char> buffer);

private:
    friend struct RootAccess;
    RootReader(std::intptr_t file, std::string path) : file_(file), path_(std::move(path)) {}
    std::intptr_t file_ = -1;
    std::string path_;
};

// Creates the missing parents of `rel` (mode 0755 before the umask) and a new
// temporary file named `tempName` in the same directory (mode 0666 before
// the umask). A leftover file of that name is removed first: the caller
// picks names that are its own.
[[nodiscard]] base::Result<RootTempFile> createTempUnder(const std::string& root, std::string_view rel,
                                                         std::string_view tempName);

// Removes the file at `rel` after `check` (when given) has accepted it. A
// missing file or parent is NotFound and the check is not run. With a check
// and hold names, the file is first moved to `names.hold` and checked again
// there, so that a write landing after the first check is never lost: the
// file then goes back to its name, or to `names.keep` should a new file have
// taken its name.
[[nodiscard]] base::Status removeUnder(const std::string& root, std::string_view rel, const NodeCheck& check,
                                       const HoldNames& names = {});

// Removes the directory at `rel` if it holds nothing at all; the check and
// the removal are one step of the system. A directory that holds anything
// (Io), a link or file at `rel` (Invalid) and a missing one (NotFound) are
// left as they are.
[[nodiscard]] base::Status removeEmptyDirUnder(const std::string& root, std::string_view rel);

// Whether the file at `rel` could be replaced or removed now: Busy while
// another program holds it without sharing that (Windows), NotFound when it
// is missing. Changes nothing; what it says can change the next moment.
[[nodiscard]] base::Status probeReplaceUnder(const std::string& root, std::string_view rel);

// Flushes the directory at `relDir` ("" for the root) to disk, making the
// renames and removals done in it durable. Where the file system cannot
// flush a directory, this does nothing and succeeds.
[[nodiscard]] base::Status flushDirUnder(const std::string& root, std::string_view relDir);

// Opens the regular file at `rel` for reading.
[[nodiscard]] base::Result<RootReader> openUnder(const std::string& root, std::string_view rel);

}  // namespace vornlet::platform
