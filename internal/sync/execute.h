// The sync engine: one complete round over an open transport.
//
// A round says hello, then takes the remote view (manifest) and the local
// one (scan, stored index) side by side, derives the states, asks the
// reconciliation for a plan and carries it out in a fixed order: uploads,
// downloads, remote deletions, local deletions, conflicts. What goes wrong with one path is that path's
// problem alone; it never ends the round. The result is the new index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/problems.h"
#include "internal/sync/records.h"
#include "internal/sync/status.h"
#include "internal/sync/transport.h"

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
    // `entry` names `path`.
    void set(const std::string& path, LocalEntry entry);
    void erase(const std::string& path);
    // The entries, in order.
    [[nodiscard]] std::vector<LocalEntry> take();

private:
    std::size_t slot(const std::string& path);
    void rehash(std::size_t slots);

    // Positions in slots_ by the hash of their path, probed in order: over a
    // hundred thousand paths, a table of node per path held a copy of each.
    std::vector<std::uint32_t> table_;
    // Every slot names its path; `filled` says which hold an entry.
    std::vector<LocalEntry> slots_;
    std::vector<char> filled_;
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
    //
    // What goes wrong with one path is told once through note() when it
    // arises and once when it is over (see problems()).
    [[nodiscard]] base::Result<RoundResult> Round(std::stop_token stop, SyncTransport& t);

    void note(std::string_view message) const;

    // The problems with single paths that stand now: what the user has been
    // told and not yet told is over.
    [[nodiscard]] const Problems& problems() const noexcept { return problems_; }

private:
    // For tests and benchmarks, through ExecuteSeam (execute_seam.h).
    friend struct ExecuteSeam;

    // Round's new index; a halted round is an error with the halt message.
    [[nodiscard]] base::Result<std::vector<LocalEntry>> SyncOnce(std::stop_token stop, SyncTransport& t);

    // Carries out the plan; `local` is the state derivation the plan was made
    // from, `carried` the entries the new index takes as they are (agreements
    // reached without a transfer, paths out of reach behind a link). Cannot
    // fail; the returned list is in no particular order.
    [[nodiscard]] std::vector<LocalEntry> execute(SyncTransport& t, std::string_view mode, const Plan& plan,
                                                  const std::vector<LocalEntry>& local,
                                                  const std::vector<LocalEntry>& carried = {});

    struct Execution;
    void runPlan(Execution& x, std::string_view mode, const Plan& plan, const std::vector<LocalEntry>& local,
                 const std::vector<LocalEntry>& carried);
    struct Fetched;
    struct Fetching;
    struct Putting;
    struct Deleting;
    // The uploads, each reply applied in the order of the requests.
    void upload(Execution& x, std::string_view mode, const std::vector<LocalEntry>& uploads);
    // Applies one upload's outcome (its reply, or why none was asked for).
    void applyPut(Execution& x, Putting& p);
    // The downloads: fetched in order, several in flight, landed in batches.
    // Gives whether every one was asked for.
    [[nodiscard]] bool download(Execution& x, const std::vector<FileEntry>& downloads);
    // Asks for one file, to arrive in a temporary file beside its target;
    // nothing when it cannot or need not be placed.
    [[nodiscard]] std::optional<Fetching> startFetch(Execution& x, const FileEntry& record);
    // Awaits a file asked for; nothing when it did not arrive whole.
    [[nodiscard]] std::optional<Fetched> finishFetch(Execution& x, Fetching& f);
    // Flushes fetched files to disk together, then puts each in place.
    void land(Execution& x, std::vector<Fetched>& fetched);
    // Saves the remote version of `path` beside it as a conflict copy, or,
    // when it equals what the scan saw there, records the agreement.
    void saveConflict(Execution& x, std::string_view path) const;
    // The remote deletions of `deletes` whose flag in `which` equals `pick`,
    // each reply applied in the order of the requests.
    void deleteRemotes(Execution& x, const std::vector<LocalEntry>& deletes, const std::vector<char>& which, char pick);
    void applyDelete(Execution& x, Deleting& d);
    void deleteLocal(Execution& x, const FileEntry& rec) const;
    // Removes the folders that the round's local deletions left empty.
    void removeEmptied(Execution& x) const;
    void removeLeftovers(const std::vector<std::string>& leftovers) const;
    // Whether the obstacle that blocked a download of `path` may have gone.
    [[nodiscard]] bool mayHaveGone(std::string_view path, Obstacle why) const;
    // Raises a problem and tells the user when it is new.
    void tell(std::string path, std::string cause, std::string message);
    // Tells the user that these problems are over.
    void toldOver(const std::vector<Problem>& over) const;
    // A download that could not land: remembered, when an obstacle on this
    // side stopped it, and told.
    void blockedBy(const FileEntry& record, const base::Error& e, bool creating);

    // What the user has been told is wrong with single paths, across rounds.
    Problems problems_;
    // Downloads waiting for an obstacle on this side to go.
    BlockedDownloads blocked_;
};

}  // namespace vornlet::sync
