// The local scan: what the sync root holds now, one record per file that
// takes part, and what the round must know about the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"

namespace vornlet::sync {

// A file or directory below the root that one scan could not read.
struct UnreadablePath {
    std::string Path;
    base::Error Error;
    bool Dir = false;  // a directory that could not be listed
};

// A name met by the scan that the index would not keep.
struct UnindexableName {
    std::string Name;  // quoted for messages
    std::string_view Reason;
};

// Everything one scan of the root found.
struct Scan {
    // One record per regular file that takes part, in walk order.
    std::vector<FileEntry> Files;
    // Sync paths of the symbolic links (junctions and other name surrogates on
    // Windows) met on the way; they are never followed. What the index knows
    // at or under one of them is out of reach for now, not gone.
    std::vector<std::string> Links;
    // Files and directories whose names cannot travel (not UTF-8), as quoted
    // renderings for messages. Nothing at or under them takes part.
    std::vector<std::string> Untravelable;
    // Sync paths of temporary files of ours left behind by a run that ended
    // early (see isOurTempName).
    std::vector<std::string> Leftovers;
    // Sync paths of the directories the scan entered, as the disk spells
    // them (what a case-blind file system would put a download into).
    std::vector<std::string> Dirs;
    // Sync paths of files and directories another program holds so that
    // they cannot be read now (Windows sharing). Like a link, what the index
    // knows there is out of reach for now, not gone.
    std::vector<std::string> Busy;
    // Files that could not be read and directories that could not be listed
    // this time (no permission, a read error, removed between the listing
    // and the opening), with why. Like what another program holds, what the
    // index knows at or under them is out of reach for now, not gone.
    std::vector<UnreadablePath> Unreadable;
    // Files and directories whose names the index would not keep (see
    // whyNotIndexed), as quoted renderings, with why. Nothing at or under
    // them takes part.
    std::vector<UnindexableName> Unindexable;
};

// Walks the root as ScanDir does and reports, besides the files, what the
// round must know about the entries that take no part.
[[nodiscard]] base::Result<Scan> ScanTree(const std::string& root);

// One record per regular file under `root` that takes part in
// synchronisation, in walk order (depth first, names in byte order), with the
// size and SHA-256 of the bytes read. Links are never followed; excluded
// paths, our temporaries and non-regular files are left out. An unreadable
// root fails the scan; so does, here, any file or directory below it that
// could not be read (the first one's error, unchanged), where ScanTree
// carries on without it.
[[nodiscard]] base::Result<std::vector<FileEntry>> ScanDir(const std::string& root);

}  // namespace vornlet::sync
