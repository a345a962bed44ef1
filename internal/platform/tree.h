// Walking a directory tree and reading the files met on the way.
//
// The walk never follows a symbolic link (or junction) below the root, not
// even one that replaces a directory or a file between the moment it is
// listed and the moment it is opened: everything below the root is opened
// relative to its already open parent directory, without following links.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

enum class FileType { Directory, Regular, Symlink, Other };

// One entry reported by walkTree. The views and the handle are valid only
// during the visitor call that receives it.
struct TreeEntry {
    // The root joined with the entry's relative location, in host form.
    std::string_view path;
    // The relative location with '/' as separator; empty for the root.
    std::string_view relPath;
    // The last element of relPath; empty for the root.
    std::string_view name;
    FileType type = FileType::Other;
    bool isRoot = false;
    // False when the entry's name cannot be carried as text: not valid UTF-8
    // (POSIX), or not convertible to UTF-8 (Windows: an unpaired surrogate).
    // relPath and name then hold a lossy rendering, fit only for messages.
    bool textName = true;
    // The open parent directory (opaque); readTreeFile opens through it.
    std::intptr_t parent = -1;
    // Set when a directory reported just before could not be opened or
    // listed (no permission, removed meanwhile, a link put in its place):
    // the same entry, reported a second time, with why. Nothing under it is
    // reported.
    const base::Error* failure = nullptr;
    // Set as well when that is because another program holds the directory
    // (Windows sharing).
    bool busy = false;

    [[nodiscard]] bool isDir() const noexcept { return type == FileType::Directory; }
};

enum class WalkAction {
    Continue,
    SkipDir,  // for a directory: do not enter it
};

using TreeVisitor = std::function<base::Result<WalkAction>(const TreeEntry&)>;

// Reports the root, then walks depth first: the entries of each directory in
// ascending byte order of their names, each directory's contents right after
// the directory itself. A root that is a link is followed; links below it are
// reported as Symlink and never entered.
//
// The first error ends the walk and is returned: the root cannot be opened
// or listed, or the visitor failed. A directory below the root that cannot be
// opened or listed is reported again with `failure` set instead, and the walk
// goes on with its next sibling. An entry that disappears between listing
// and examining is left out.
[[nodiscard]] base::Status walkTree(const std::string& root, const TreeVisitor& visit);

// Reads a regular file that walkTree reports from start to end, `buffer.size()`
// bytes at a time, handing every chunk to `sink`. Opened without following a
// link put in its place; anything other than a regular file found there is an
// error, as are failures to open or read. Hints the system that the reads are
// sequential. Call only from within the visitor that got `entry`.
[[nodiscard]] base::Status readTreeFile(const TreeEntry& entry, std::span<char> buffer,
                                        const std::function<void(std::string_view)>& sink);

}  // namespace vornlet::platform
