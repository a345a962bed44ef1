// File-system tasks the program needs, in the host's path form.
//
// Errors carry ErrorKind::NotFound when a file or a directory on the path
// does not exist, so callers can tell "absent" from "unreadable".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

// The host's path separator.
extern const char kPathSeparator;

// Joins `rel` (which may use '/' as separator) to `base` with the host's
// rules: empty and "." elements are dropped.
[[nodiscard]] std::string joinPath(std::string_view base, std::string_view rel);

// Reads a whole file.
[[nodiscard]] base::Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` and writes `data` in place. The file gets
// `mode` (POSIX permission bits) when created, and is set to `mode` when it
// already existed too.
[[nodiscard]] base::Status writeFile(const std::string& path, std::string_view data, unsigned mode);

// Reads a whole file piece by piece, handing each to `piece` in order, so
// that a long file is never held whole; an error `piece` returns ends the
// reading and comes back unchanged. The file's size when opened goes to
// `size` (when given) before the first piece, to make room by.
[[nodiscard]] base::Status readFileInPieces(const std::string& path,
                                            const std::function<base::Status(std::string_view)>& piece,
                                            std::uint64_t* size = nullptr);

// Writes `data` to a temporary file in the same directory, flushes it and
// renames it over `path`, so that a reader (or a crash) sees either the old
// or the new content, never a part. The temporary file is removed on every
// failure path. `tempPrefix` starts the temporary file's name.
[[nodiscard]] base::Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                                               std::string_view tempPrefix);

// Writes the content into the file the same way, made piece by piece: the
// whole content is never held. `produce` hands each piece to the writer it
// is given, in order, and returns the first error that writer gave, or one
// of its own; either leaves `path` as it was, the temporary file removed.
using PieceWriter = std::function<base::Status(std::string_view)>;
[[nodiscard]] base::Status writeFileAtomically(const std::string& path,
                                               const std::function<base::Status(const PieceWriter&)>& produce,
                                               unsigned mode, std::string_view tempPrefix);

// Appends `data` at the end of `path`, creating the file with `mode` when it
// is missing, and gives the file's size afterwards.
[[nodiscard]] base::Result<std::uint64_t> appendFile(const std::string& path, std::string_view data, unsigned mode);

// Renames the file `from` to `to`, replacing a file that stands at `to`.
[[nodiscard]] base::Status renameFile(const std::string& from, const std::string& to);

// Creates `path` and any missing parents with `mode`; an existing directory
// is fine.
[[nodiscard]] base::Status makeDirs(const std::string& path, unsigned mode);

// Removes a file. A missing file is reported as NotFound.
[[nodiscard]] base::Status removeFile(const std::string& path);

// The process's working directory.
[[nodiscard]] base::Result<std::string> currentDir();

}  // namespace vornlet::platform
