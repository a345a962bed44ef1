// Which sync paths take part in synchronisation.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/platform/names.h"

namespace vornlet::sync {

// The built-in exclusion list. Entries ending in '/' name a top-level
// directory; an entry with a '/' inside and none at its end names one file
// exactly (".docker/config.json": projects keep their own ".docker/"
// folders, with build files that must travel); the others are prefixes of
// top-level names. The list keeps credential stores off the remote side,
// the client's own key in ".vuk/" first among them: a sync started in the
// home folder would upload it.
inline constexpr std::array<std::string_view, 33> kDefaultExcludes = {
    ".env",
    ".vornlet/",
    ".ssh/",
    ".aws/",
    ".talvex/",
    ".config/gcloud/",
    ".azure/",
    ".kube/",
    ".npmrc",
    ".pypirc",
    ".netrc",
    ".git-credentials",
    ".git/",
    ".DS_Store",
    "node_modules/",
    "vendor/",
    "target/",
    "build/",
    "dist/",
    "out/",
    ".gradle/",
    "__pycache__/",
    ".venv/",
    "venv/",
    ".pytest_cache/",
    ".mypy_cache/",
    ".tox/",
    ".vuk/",
    ".gnupg/",
    ".docker/config.json",
    ".config/gh/",
    ".password-store/",
    ".local/share/keyrings/",
};

// Files whose base name starts with this are our own temporaries (the
// index's, a download's) and are never synchronised.
inline constexpr std::string_view kTempMarker = ".vornlet.tmp.";

// The exclusion list and the temporary-file marker compare as the file
// system compares names: where "Build" and "build" are one folder, both are
// excluded, since a download of "Build/x.o" would land in "build". Elsewhere
// they compare as exact bytes.

// True when `relative` (a sync path; for a directory the sync path with '/'
// appended) is excluded: it equals an entry without the entry's trailing '/',
// or begins with an entry that is not a single file's. Anchored at the root.
[[nodiscard]] bool DefaultExcluded(std::string_view relative,
                                   const platform::NameRules& rules = platform::hostNameRules());

// True when the last element of the sync path begins with kTempMarker.
[[nodiscard]] bool isTempName(std::string_view path, const platform::NameRules& rules = platform::hostNameRules());

// True when `path` is a relative sync path that stays inside the root on
// every host: not empty, no leading '/' or '\', no drive or volume part, no
// empty, "." or ".." element ('/' and '\' both count as separators here), no
// NUL byte.
[[nodiscard]] bool isCanonicalSyncPath(std::string_view path);

// True when a scan can ever report `path`: it is canonical, UTF-8, not
// excluded (every entry of the list is anchored at the root, so a path under
// an excluded folder is excluded itself) and not one of our temporaries. A
// path named by the remote side that fails this is neither fetched nor
// removed locally; an index entry for one is stale (written by an older
// client, or by hand) and must not turn into a deletion.
[[nodiscard]] bool scannablePath(std::string_view path, const platform::NameRules& rules = platform::hostNameRules());

// Why the system cannot hold `path` as it is spelled: the phrase of
// whyNotAName for the first element it refuses; empty when it can.
[[nodiscard]] std::string_view refusedElement(std::string_view path,
                                              const platform::NameRules& rules = platform::hostNameRules());

// Why the index would not keep an entry for `path`, as a phrase for a
// message; empty when it would. The one rule on both sides of the index: a
// stored entry it refuses is dropped as stale, and the scan skips a local
// name it refuses (and says so) instead of uploading what the next round
// would forget and upload again as new.
[[nodiscard]] std::string_view whyNotIndexed(std::string_view path,
                                             const platform::NameRules& rules = platform::hostNameRules());

// The same rule for a directory: why no file in it could be kept; empty when
// one could. The temporary-file marker, which concerns a file's own name,
// has no bearing on a directory's.
[[nodiscard]] std::string_view whyNotIndexedDir(std::string_view dir,
                                                const platform::NameRules& rules = platform::hostNameRules());

[[nodiscard]] inline bool indexablePath(std::string_view path,
                                        const platform::NameRules& rules = platform::hostNameRules()) {
    return whyNotIndexed(path, rules).empty();
}

// Our own temporary files are named kTempMarker, a kind, the process id and
// a sequence number: ".vornlet.tmp.dl.4711.3". The name never contains the
// target's, so it always fits in a directory entry, and it is unique to the
// process that made it.
inline constexpr std::string_view kTempKindDownload = "dl";  // a download or a conflict copy being written
inline constexpr std::string_view kTempKindHold = "rm";      // a local file held aside before its removal

// A fresh name of the given kind for this process.
[[nodiscard]] std::string newTempName(std::string_view kind);

// True when `name` (a base name) is one that newTempName makes, by any
// process: a leftover of ours once no round is running.
[[nodiscard]] bool isOurTempName(std::string_view name);

}  // namespace vornlet::sync
