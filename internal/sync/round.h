// What a round may judge, decided before the reconciliation: the stored
// index and the remote manifest cut down to the paths this scan can speak
// for. Pure, no input or output.
//
// The reconciliation reads a stored path that the scan did not report as
// deleted. That holds only where the scan could have reported it: not for a
// path it never meets (excluded, a temporary of ours, not a sync path), not
// for one behind a symbolic link it does not follow, and not when the whole
// root came back empty because the disk is not there.
#pragma once

#include <string>
#include <vector>

#include "internal/sync/client.h"
#include "internal/sync/records.h"

namespace vornlet::sync {

struct RoundView {
    // The stored entries the scan can judge: BuildLocal's input.
    std::vector<LocalEntry> Stored;
    // The manifest records the round may act on: Diff's input. Everything the
    // service names passes here, and only here is it checked: no path that
    // is not a sync path, that is excluded, or that names a temporary of
    // ours, is ever fetched, replaced or removed.
    std::vector<FileEntry> Remote;
    // Stored entries at or under a link: the new index keeps them as they
    // are, and the round neither deletes nor fetches anything there, until
    // the directory is back.
    std::vector<LocalEntry> Carried;
    // When not empty, the round must change nothing and keep the stored
    // index: the message that tells the user why and what to do.
    std::string Halt;
};

[[nodiscard]] RoundView viewRound(const Scan& scan, const std::vector<LocalEntry>& stored,
                                  const std::vector<FileEntry>& remote);

}  // namespace vornlet::sync
