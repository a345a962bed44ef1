// What a round may judge, decided before the reconciliation: the stored
// index and the remote manifest cut down to the paths this scan can speak
// for. Pure, no input or output.
//
// The reconciliation reads a stored path that the scan did not report as
// deleted. That holds only where the scan could have reported it: not for a
// path it never meets (excluded, a temporary of ours, not a sync path), not
// for one behind a symbolic link it does not follow, not for one another
// program holds or that could not be read this time, and not when the whole
// root came back empty because the disk is not there.
//
// Nor may the round fetch what the local file system cannot hold under the
// name the service gives: a name the system refuses, or one that differs
// only in letter case from another where the file system does not tell
// the two apart. Written anyway, it would land under another name, and the
// next round would see the service's name gone and delete it remotely.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/names.h"
#include "internal/sync/records.h"
#include "internal/sync/scan.h"

namespace vornlet::sync {

// A remote path the round leaves alone, and why, for the user.
struct SkippedPath {
    std::string Path;
    std::string Reason;
    bool operator==(const SkippedPath&) const = default;
};

struct RoundView {
    // The stored entries the scan can judge: BuildLocal's input.
    std::vector<LocalEntry> Stored;
    // The manifest records the round may act on: Diff's input. Everything the
    // service names passes here, and only here is it checked: no path that
    // is not a sync path, that is excluded, or that names a temporary of
    // ours, is ever fetched, replaced or removed.
    std::vector<FileEntry> Remote;
    // Stored entries at or under a link, or under what another program holds
    // or the scan could not read:
    // the new index keeps them as they are, and the round neither deletes
    // nor fetches anything there, until the path is back in reach.
    std::vector<LocalEntry> Carried;
    // Live remote records whose names this file system cannot hold as
    // given: neither fetched nor judged, to be reported.
    std::vector<SkippedPath> Skipped;
    // When not empty, the round must change nothing and keep the stored
    // index: the message that tells the user why and what to do.
    std::string Halt;
};

[[nodiscard]] RoundView viewRound(const Scan& scan, const std::vector<LocalEntry>& stored,
                                  const std::vector<FileEntry>& remote,
                                  const platform::NameRules& rules = platform::hostNameRules());

// The same, taking the stored index and the manifest over: what the view
// keeps is moved into it, not copied (a round over many files would hold
// both lists twice), and `stored` and `remote` are left empty.
[[nodiscard]] RoundView viewRound(const Scan& scan, std::vector<LocalEntry>&& stored, std::vector<FileEntry>&& remote,
                                  const platform::NameRules& rules = platform::hostNameRules());

}  // namespace vornlet::sync
