// The sync engine: one complete round over an open transport.
//
// A round says hello, then takes the remote view (manifest) and the local
// one (scan, stored index) side by side, derives the states, asks the
// reconciliation for a plan and carries it out in a fixed order: uploads,
// downloads, remote deletions, local deletions, conflicts. What goes wrong with one path is that path's
// problem alone; it never ends the round. The result is the new index.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"
#include "internal/sync/status.h"
#include "internal/sync/syncclient_ws.h"

namespace vornlet::sync {

// The new index of one round, by sync path. Holds only entries made by
// clean(). Its list keeps the order in which paths were first placed: the
// round places every path of its local view first, in the scan's order, so
// the stored index lists paths as the next scan meets them, and the next
// planning's lookups walk the two lists in step instead of jumping about.
class NewIndex {
public:
    void reserve(std::size_t n);
    // Gives `path` its place in the order without an entry.
    void place(const std::string& path);
    void set(const std::string& path, LocalEntry entry);
    void erase(const std::string& path);
    // The entries, in order.
    [[nodiscard]] std::vector<LocalEntry> take();

private:
    std::size_t slot(const std::string& path);

    std::unordered_map<std::string, std::size_t> at_;
    // A slot without an entry has an empty path: an entry always names one.
    std::vector<LocalEntry> slots_;
};

// What one round produced.
struct RoundResult {
    // The new index, to be stored unless Halt is set.
    std::vector<LocalEntry> Index;
    // When not empty, the round changed nothing on purpose and the stored
    // index must be kept: the message for the user.
    std::string Halt;
    // The first failure that is not one path's own: the connection broke,
    // or the service answered a change without confirming it. Paths that
    // failed with it keep their stored state and are tried again next round.
    std::optional<base::Error> Problem;
};

struct SyncClient {
    std::string Root;
    std::string Device;
    // Receives every message of note(); when empty, messages are dropped.
    std::function<void(std::string_view)> Log;
    // Told what the round plans and does; none when null.
    SyncObserver* Observer = nullptr;

    // One round. Fails before anything is transferred or changed when hello,
    // the manifest, the scan or loading the index fails; fails after the
    // transfers when the directories they changed cannot be flushed to disk
    // (the new index must then not be stored). The session context is not
    // consulted: ending it cuts the connection (see DialSync), and the round
    // then runs out quickly with every request failing.
    [[nodiscard]] base::Result<RoundResult> Round(std::stop_token stop, SyncTransport& t) const;

    // Round's new index; a halted round is an error with the halt message.
    [[nodiscard]] base::Result<std::vector<LocalEntry>> SyncOnce(std::stop_token stop, SyncTransport& t) const;

    // Carries out the plan; `local` is the state derivation the plan was made
    // from, `carried` the entries the new index takes as they are (agreements
    // reached without a transfer, paths out of reach behind a link). Cannot
    // fail; the returned list is in no particular order.
    [[nodiscard]] std::vector<LocalEntry> execute(SyncTransport& t, std::string_view mode, const Plan& plan,
                                                  const std::vector<LocalEntry>& local,
                                                  const std::vector<LocalEntry>& carried = {}) const;

    void note(std::string_view message) const;
    // note(), once per run for each message.
    void noteOnce(std::string message) const;

private:
    struct Execution;
    void runPlan(Execution& x, std::string_view mode, const Plan& plan, const std::vector<LocalEntry>& local,
                 const std::vector<LocalEntry>& carried) const;
    struct Fetched;
    // Fetches one file into a temporary file beside its target; nothing when
    // it cannot or need not be placed.
    [[nodiscard]] std::optional<Fetched> fetch(Execution& x, const FileEntry& record) const;
    // Flushes fetched files to disk together, then puts each in place.
    void land(Execution& x, std::vector<Fetched>& fetched) const;
    void saveConflict(Execution& x, std::string_view path) const;
    void removeLeftovers(const std::vector<std::string>& leftovers) const;

    // Names already reported as unable to travel, and messages given once;
    // each is reported once per run.
    mutable std::unordered_set<std::string> reportedNames_;
    // Paths whose download could not replace a file another program holds:
    // fetched again only once it has been let go.
    mutable std::unordered_set<std::string> heldTargets_;
};

// Writes `content` to the sync path under `root` through a temporary file of
// ours beside it and a rename, so a reader sees the old or the whole new file.
// Missing parents are created; no link on the way or at the target is
// followed. On failure no temporary file remains.
[[nodiscard]] base::Status writeLocal(const std::string& root, std::string_view path, ContentSource& content);

}  // namespace vornlet::sync
