// The records the sync subsystem passes around, as plain types.
//
// Paths are sync paths: relative to the sync root, '/' as separator, no
// leading separator. Digests are SHA-256 as 64 lower-case hex characters;
// empty means no digest (see digest.h). Both compare as exact byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sync/digest.h"

namespace vornlet::sync {

// One file as the remote store describes it, or as the local scan found it.
// Deleted marks a deletion marker.
struct FileEntry {
    std::string Path;
    std::int64_t Size = 0;
    Digest SHA256;
    std::int64_t Revision = 0;
    bool Deleted = false;

    bool operator==(const FileEntry&) const = default;
};

// "clean", "modified" or "deleted"; any other text is a state no rule acts on.
using LocalState = std::string;
inline constexpr std::string_view kStateClean = "clean";
inline constexpr std::string_view kStateModified = "modified";
inline constexpr std::string_view kStateDeleted = "deleted";

struct LocalEntry {
    std::string Path;
    std::int64_t Size = 0;
    std::int64_t BaseRevision = 0;
    Digest BaseSHA256;
    Digest CurrentSHA256;
    LocalState State;

    bool operator==(const LocalEntry&) const = default;
};

struct Conflict {
    std::string Path;
    Digest LocalSHA;
    Digest RemoteSHA;

    bool operator==(const Conflict&) const = default;
};

struct Plan {
    std::vector<LocalEntry> Uploads;
    std::vector<FileEntry> Downloads;
    std::vector<Conflict> Conflicts;
    std::vector<LocalEntry> RemoteDeletes;
    std::vector<FileEntry> LocalDeletes;
};

// Empties `list` and gives its memory back: `list = {}` clears it but keeps
// the room, which over a large tree is the round's memory.
template <class T>
void letGo(std::vector<T>& list) noexcept {
    std::vector<T>().swap(list);
}

// The only kind of entry plan execution records: state "clean", size 0,
// base and current digest both `digest`.
[[nodiscard]] LocalEntry clean(std::string path, std::int64_t revision, Digest digest);

// Their JSON forms are in records_json.h.

}  // namespace vornlet::sync
