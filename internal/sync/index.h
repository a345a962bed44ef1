// The per-root index: what the last round agreed on, stored in
// ".vornlet/index.json" under the sync root.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/fs.h"
#include "internal/sync/records.h"

namespace vornlet::sync {

// The index file ".vornlet/index.json" of one sync root. Holds no open file
// and no cached contents: every call works on the file itself.
struct LocalIndex {
    std::string Root;

    // Where the index file lies.
    [[nodiscard]] std::string path() const;

    // The stored entries. A missing index (or missing ".vornlet") is an empty
    // list; other read errors come back unchanged; malformed content gives
    // the decoder's error, and then the list must not be used.
    [[nodiscard]] base::Result<std::vector<LocalEntry>> Load() const;

    // Replaces the index with `entries`, in their order. The new file is
    // written beside the old one and renamed over it, so a write cut short
    // leaves the previous index intact.
    [[nodiscard]] base::Status Save(const std::vector<LocalEntry>& entries) const;

    // Removes the temporary files a Save cut short by a crash left beside the
    // index. Best effort: what cannot be removed stays for the next round.
    void removeLeftovers() const;
};

// The exact bytes Save writes for `entries`.
[[nodiscard]] std::string encodeIndex(const std::vector<LocalEntry>& entries);
// The same bytes handed to `write` in pieces, in order; the first error it
// gives ends the writing and comes back.
[[nodiscard]] base::Status writeIndex(const std::vector<LocalEntry>& entries, const platform::PieceWriter& write);

}  // namespace vornlet::sync
