// State derivation, reconciliation and conflict-copy names: pure functions,
// no input or output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sync/records.h"

namespace vornlet::sync {

// Merges the scan with the stored index: one entry per scanned file ("clean"
// when its digest equals the stored base digest, "modified" otherwise, or
// when the index does not know it), then one "deleted" entry per stored path
// that is gone, unless it was already "deleted". A later duplicate in
// `stored` wins.
[[nodiscard]] std::vector<LocalEntry> BuildLocal(const std::vector<FileEntry>& scanned,
                                                 const std::vector<LocalEntry>& stored);
// The same, taking the scan's records over: their paths and digests move
// into the result, and `scanned` is left empty.
[[nodiscard]] std::vector<LocalEntry> BuildLocal(std::vector<FileEntry>&& scanned,
                                                 const std::vector<LocalEntry>& stored);
// The same, taking the stored index over too: it is let go before the
// result is made, and `stored` is left empty.
[[nodiscard]] std::vector<LocalEntry> BuildLocal(std::vector<FileEntry>&& scanned, std::vector<LocalEntry>&& stored);

// The three-way plan for one round. A later duplicate in `remote` wins.
// Every path is taken as it is: the round hands in only records it may act
// on (see viewRound).
[[nodiscard]] Plan Diff(const std::vector<LocalEntry>& local, const std::vector<FileEntry>& remote);

// The paths a round agrees on without a transfer: a "modified" entry whose
// remote record changed to exactly the local content (same digest, a new
// revision above 0). Diff plans nothing for them; each comes back as the
// entry the new index must hold, clean at the remote revision. Remote
// records are read as Diff reads them.
[[nodiscard]] std::vector<LocalEntry> Agreements(const std::vector<LocalEntry>& local,
                                                 const std::vector<FileEntry>& remote);

// The sync path of a conflict copy: "<path>.conflict-<side>-<UTC stamp>",
// stamp as YYYYMMDDTHHMMSSZ. Attempt n > 0 names the next copy of the same
// second, with the number n + 1 after the stamp, two digits at least
// ("-02"), so that a folder lists the copies of a file in the order made.
// The copy's name fits in one name of a file system (kNameMax bytes): a
// longer file name is cut, at a character boundary, to leave room for the
// stamp and a number up to kConflictAttempts, at every attempt alike.
[[nodiscard]] std::string ConflictName(std::string_view path, std::string_view side,
                                       std::chrono::system_clock::time_point time, unsigned attempt = 0);

// The longest name (one path element) in bytes that file systems commonly
// allow: 255 bytes, and never more than 255 UTF-16 units.
inline constexpr std::size_t kNameMax = 255;
// How many names a conflict copy tries: the plain name, then "-02" to "-99".
inline constexpr unsigned kConflictAttempts = 99;

}  // namespace vornlet::sync
