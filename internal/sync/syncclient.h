// The sync engine: one complete round over an open transport.
//
// A round says hello, then takes the remote view (manifest) and the local
// one (scan, stored index) side by side, derives the states, asks the
// reconciliation for a plan and carries it out in a fixed order: uploads,
// downloads, remote deletions, local deletions, conflicts. What goes wrong with one path is that path's
// problem alone; it never ends the round. The result is the new index.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"
#include "internal/sync/syncclient_ws.h"

namespace vornlet::sync {

// A download is written here first, then renamed onto its target.
inline constexpr std::string_view kDownloadTempSuffix = ".vornlet.dl.tmp";

// A local file about to be deleted is moved to its name followed by this and
// checked once more there. Should it be left behind, the scan finds it as an
// ordinary file: content is never hidden from the user.
inline constexpr std::string_view kRemoveHoldSuffix = ".vornlet.rm.tmp";

// The new index of one round, by sync path. Holds only entries made by clean().
using NewIndex = std::unordered_map<std::string, LocalEntry>;

struct SyncClient {
    std::string Root;
    std::string Device;
    // Receives every message of note(); when empty, messages are dropped.
    std::function<void(std::string_view)> Log;

    // One round. Fails (before anything is transferred or changed) only when
    // hello, the manifest, the scan or loading the index fails. The session
    // context is not consulted: ending it cuts the connection (see DialSync),
    // and the round then runs out quickly with every request failing.
    [[nodiscard]] base::Result<std::vector<LocalEntry>> SyncOnce(std::stop_token stop, SyncTransport& t) const;

    // Carries out the plan; `local` is the state derivation the plan was made
    // from. Cannot fail; the returned list is in no particular order.
    [[nodiscard]] std::vector<LocalEntry> execute(SyncTransport& t, std::string_view mode, const Plan& plan,
                                                  const std::vector<LocalEntry>& local) const;

    // Fetches one file into place. `scannedDigest` is what the scan found at
    // the path (empty: nothing); the local file is replaced only while it is
    // still exactly that. Only the record's Path is used.
    void download(SyncTransport& t, NewIndex& index, const FileEntry& record, std::string_view scannedDigest) const;

    // Saves the remote version of `path` beside it as a conflict copy and
    // records the remote version as the path's new base.
    void saveConflict(SyncTransport& t, std::string_view path, NewIndex& index) const;

    void note(std::string_view message) const;
};

// Writes `content` to the sync path under `root` through the temporary file
// beside it and a rename, so a reader sees the old or the whole new file.
// Missing parents are created; no link on the way or at the target is
// followed. On failure no temporary file remains.
[[nodiscard]] base::Status writeLocal(const std::string& root, std::string_view path, ContentSource& content);

}  // namespace vornlet::sync
