#include "internal/sync/execute.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/platform/rootfs.h"
#include "internal/platform/sha256.h"
#include "internal/sync/execute_seam.h"
#include "internal/sync/index.h"
#include "internal/sync/paths.h"
#include "internal/sync/plan.h"
#include "internal/sync/scan.h"
#include "internal/sync/view.h"

namespace vornlet::sync {

namespace {

constexpr std::string_view kModeCleanup = "cleanup";
// How many fetched downloads wait to be flushed together.
constexpr std::size_t kLandingBatch = 64;
constexpr std::string_view kReasonConflict = "conflict";

// Reads an upload's content straight from the file under the root, and
// remembers whether the file itself failed (as opposed to the connection).
class FileSource final : public ContentSource {
public:
    explicit FileSource(platform::RootReader reader) : reader_(std::move(reader)) {}
    base::Result<std::size_t> read(std::span<char> buffer) override {
        auto n = reader_.read(buffer);
        failed_ = failed_ || !n;
        return n;
    }
    [[nodiscard]] bool failed() const noexcept { return failed_; }

private:
    platform::RootReader reader_;
    bool failed_ = false;
};

// Streams received content into a temporary file of ours beside its target
// and hashes it on the way. The temporary file is made only once content
// actually arrives, and is removed unless commit() renames it into place.
class TempFileSink final : public ContentSink {
public:
    // `target` gives the sync path to write; asked once, when content starts.
    TempFileSink(const std::string& root, std::function<std::string()> target)
        : root_(root), target_(std::move(target)) {}

    base::Status begin(const FileEntry&) override {
        auto temp = platform::createTempUnder(root_, path_ = target_(), newTempName(kTempKindDownload));
        if (!temp) {
            failed_ = true;
            return base::fail(temp.error());
        }
        temp_.emplace(std::move(*temp));
        return {};
    }

    base::Status write(std::string_view piece) override {
        if (!temp_) {
            failed_ = true;
            return base::fail(base::ErrorKind::Invalid, "write before the content began");
        }
        hash_.update(piece);
        auto st = temp_->write(piece);
        failed_ = failed_ || !st;
        return st;
    }

    // Checks, once the content has ended, that it matches `digest` (when not
    // empty); digest() then names what was received.
    base::Status verify(const Digest& digest) {
        if (!temp_) {
            return base::fail(base::ErrorKind::Invalid, "no content was received");
        }
        if (!received_) {
            auto got = hash_.finish();
            if (!got) {
                return base::fail(got.error());
            }
            received_ = std::move(*got);
        }
        if (!digest.empty() && digest != *received_) {
            return base::fail(base::ErrorKind::Protocol,
                              "sync: content of " + path_ + " does not match its digest " + digest.str());
        }
        return {};
    }

    // Renames the file into place once the content matches `digest` (when
    // not empty) and `check` accepts what stands at the target.
    base::Status commit(const Digest& digest, const platform::NodeCheck& check, const platform::HoldNames& names = {}) {
        if (auto st = verify(digest); !st) {
            return st;
        }
        return temp_->commit(check, names);
    }

    // As commit() where the scan saw nothing at the target: only onto
    // nothing, else `taken`.
    base::Status commitNew(const Digest& digest, const base::Error& taken) {
        if (auto st = verify(digest); !st) {
            return st;
        }
        return temp_->commitNew(taken);
    }

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // The digest of the content received, once verify() has run.
    [[nodiscard]] std::string_view digest() const noexcept {
        return received_ ? std::string_view(*received_) : std::string_view{};
    }
    // The temporary file, once content began to arrive.
    [[nodiscard]] platform::RootTempFile* temp() noexcept { return temp_ ? &*temp_ : nullptr; }
    // True when writing the content here failed, not the connection.
    [[nodiscard]] bool failed() const noexcept { return failed_; }

private:
    const std::string& root_;
    std::function<std::string()> target_;
    std::string path_;
    std::optional<platform::RootTempFile> temp_;
    platform::Sha256 hash_;
    std::optional<std::string> received_;
    bool failed_ = false;
};

base::Error changedSinceScan(std::string_view path) {
    return base::Error(base::ErrorKind::Io, std::string(path) + ": changed since the scan");
}

// Accepts the entry at a target only while it is what the scan saw there: a
// regular file with that digest, or nothing when the scan found nothing.
platform::NodeCheck sameAsScanned(std::string path, Digest digest) {
    return [path = std::move(path), digest = std::move(digest)](const platform::RootNode& node) -> base::Status {
        if (digest.empty()) {
            if (node.kind() == platform::NodeKind::Absent) {
                return {};
            }
            return base::fail(changedSinceScan(path));
        }
        if (node.kind() != platform::NodeKind::Regular) {
            return base::fail(changedSinceScan(path));
        }
        platform::Sha256 h;
        if (auto st = node.read([&h](std::string_view piece) -> base::Status {
                h.update(piece);
                return {};
            });
            !st) {
            return st;
        }
        auto got = h.finish();
        if (!got) {
            return base::fail(got.error());
        }
        if (digest != *got) {
            return base::fail(changedSinceScan(path));
        }
        return {};
    };
}

// The directory part of a sync path ("" for a top-level name).
std::string_view parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Where a local file is held aside to be checked once more before it is
// replaced or removed, and where it goes if it changed and lost its name
// meanwhile: the first free name of its local conflict copies, never one
// that stands already, as that may be an earlier copy.
platform::HoldNames holdNames(std::string_view path) {
    return platform::HoldNames{newTempName(kTempKindHold),
                               [path = std::string(path), now = std::chrono::system_clock::now()](unsigned attempt) {
                                   return attempt < kConflictAttempts
                                              ? std::string(baseName(ConflictName(path, "local", now, attempt)))
                                              : std::string();
                               }};
}

// For each of `deletions`, whether it stands in the way of one of
// `placements`: a file where a placement needs a folder ("d" before "d/x"
// can come), or a file inside a folder that a placement replaces by a file
// (the files of "d/" before "d" can come). Both are lists of records with
// a Path.
template <class Deletion, class Placement>
std::vector<char> inTheWay(const std::vector<Deletion>& deletions, const std::vector<Placement>& placements) {
    std::vector<char> out(deletions.size(), 0);
    if (deletions.empty() || placements.empty()) {
        return out;
    }
    std::unordered_map<std::string_view, std::size_t> deleted;
    deleted.reserve(deletions.size());
    for (std::size_t i = 0; i < deletions.size(); ++i) {
        deleted.emplace(deletions[i].Path, i);
    }
    std::unordered_set<std::string_view> placed;
    placed.reserve(placements.size());
    for (const Placement& p : placements) {
        placed.insert(p.Path);
        // A folder of the placement that is to be deleted as a file.
        const std::string_view path = p.Path;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (const auto it = deleted.find(path.substr(0, slash)); it != deleted.end()) {
                out[it->second] = 1;
            }
        }
    }
    // A deletion inside a folder whose name a placement takes as a file.
    for (std::size_t i = 0; i < deletions.size(); ++i) {
        const std::string_view path = deletions[i].Path;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (placed.contains(path.substr(0, slash))) {
                out[i] = 1;
                break;
            }
        }
    }
    return out;
}

// A reply to a put or delete counts as the service's acceptance only when it
// names the new revision; anything else changed nothing we can rely on.
bool accepted(const WriteReply& reply) { return reply.Reason.empty() && reply.Revision > 0; }

base::Error unconfirmed(std::string_view what, std::string_view path) {
    return base::Error(base::ErrorKind::Protocol, "服务没有确认" + std::string(what) + " " + std::string(path) +
                                                      "（回复里没有新的版本号），下一轮再试");
}

}  // namespace

// The state of one run of the plan.
struct SyncClient::Execution {
    Execution(SyncTransport& transport, std::stop_token stopToken) : t(transport), stop(std::move(stopToken)) {}

    SyncTransport& t;
    std::stop_token stop;
    NewIndex index;
    // What the scan saw at each path, for the checks before a local file is
    // replaced or removed. A later duplicate wins, as everywhere else. Made
    // from `local` when first asked: most rounds replace and remove nothing,
    // and over a large tree the table would be a good part of the round's
    // memory.
    const std::vector<LocalEntry>* local = nullptr;
    std::unordered_map<std::string_view, const Digest*> scanned;
    // Directories in which a name was placed or removed: flushed before the
    // new index may record what happened there.
    std::set<std::string, std::less<>> touched;
    // Folders from which a local deletion removed a file: removed in turn
    // once they hold nothing, so that a file of their name can come. The
    // deepest first, as a folder's name sorts after its parent's.
    std::set<std::string, std::greater<>> emptied;
    std::optional<base::Error> problem;

    [[nodiscard]] Digest scannedDigest(const std::string& path) {
        if (local != nullptr) {
            scanned.reserve(local->size());
            for (const LocalEntry& e : *local) {
                scanned[e.Path] = &e.CurrentSHA256;
            }
            local = nullptr;
        }
        const auto it = scanned.find(path);
        return it == scanned.end() ? Digest{} : *it->second;
    }
    void touch(std::string_view path) { touched.emplace(parentOf(path)); }
    // Receives `path` into `sink`. A refusal, or a failure of the local file
    // rather than the connection, is that path's own; any other failure is
    // the round's.
    [[nodiscard]] std::optional<FileEntry> get(std::string_view path, TempFileSink& sink) {
        auto got = receive(path, sink);
        if (!got) {
            return std::nullopt;
        }
        return std::move(*got);
    }
    // As get(), and gives the failure.
    [[nodiscard]] base::Result<FileEntry> receive(std::string_view path, TempFileSink& sink) {
        auto got = t.Get(path, sink);
        received(got, sink);
        return got;
    }
    // What receive() makes of a get's outcome, also of one that was
    // submitted earlier and has just been awaited.
    void received(const base::Result<FileEntry>& got, const TempFileSink& sink) {
        if (!got && !sink.failed() && got.error().kind() != base::ErrorKind::Rejected) {
            fail(got.error());
        }
    }
    // Keeps the first failure that is not one path's own.
    void fail(base::Error e) {
        if (!problem) {
            problem = std::move(e);
        }
    }
    [[nodiscard]] RoundResult result() {
        RoundResult r;
        r.Problem = std::move(problem);
        r.Index = index.take();
        return r;
    }
};

namespace {

constexpr std::uint32_t kNoSlot = UINT32_MAX;

std::size_t pathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

void NewIndex::reserve(std::size_t n) {
    slots_.reserve(n);
    filled_.reserve(n);
    if (2 * n > table_.size()) {
        rehash(2 * n);
    }
}

void NewIndex::rehash(std::size_t slots) {
    table_.assign(std::bit_ceil(std::max<std::size_t>(16, slots)), kNoSlot);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t pos = 0; pos < slots_.size(); ++pos) {
        std::size_t i = pathHash(slots_[pos].Path) & mask;
        while (table_[i] != kNoSlot) {
            i = (i + 1) & mask;
        }
        table_[i] = static_cast<std::uint32_t>(pos);
    }
}

std::size_t NewIndex::slot(const std::string& path) {
    if (2 * (slots_.size() + 1) > table_.size()) {
        rehash(4 * (slots_.size() + 1));
    }
    const std::size_t mask = table_.size() - 1;
    std::size_t i = pathHash(path) & mask;
    for (; table_[i] != kNoSlot; i = (i + 1) & mask) {
        if (slots_[table_[i]].Path == path) {
            return table_[i];
        }
    }
    table_[i] = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back().Path = path;
    filled_.push_back(0);
    return table_[i];
}

void NewIndex::place(const std::string& path) { (void)slot(path); }

void NewIndex::set(const std::string& path, LocalEntry entry) {
    const std::size_t at = slot(path);
    slots_[at] = std::move(entry);
    filled_[at] = 1;
}

void NewIndex::erase(const std::string& path) {
    if (table_.empty()) {
        return;
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = pathHash(path) & mask; table_[i] != kNoSlot; i = (i + 1) & mask) {
        if (slots_[table_[i]].Path == path) {
            // The path keeps its place, so that the slot is found again.
            LocalEntry& e = slots_[table_[i]];
            std::string kept = std::move(e.Path);
            e = LocalEntry{};
            e.Path = std::move(kept);
            filled_[table_[i]] = 0;
            return;
        }
    }
}

std::vector<LocalEntry> NewIndex::take() {
    // In place: a second list would hold the whole index twice.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!filled_[i]) {
            continue;
        }
        if (kept != i) {
            slots_[kept] = std::move(slots_[i]);
        }
        ++kept;
    }
    slots_.resize(kept);
    std::vector<LocalEntry> out = std::move(slots_);
    *this = NewIndex{};
    return out;
}

void SyncClient::note(std::string_view message) const {
    if (Log) {
        Log(message);
    }
}

void SyncClient::tell(std::string path, std::string cause, std::string message) {
    if (problems_.raise(path, cause, message, Problems::Clock::now())) {
        note(message);
        if (Observer != nullptr) {
            Observer->problemRaised(path, cause, message);
        }
    }
}

void SyncClient::toldOver(const std::vector<Problem>& over) const {
    for (const Problem& p : over) {
        note(p.Path + " 的问题已解除（先前：" + p.Message + "）");
        if (Observer != nullptr) {
            Observer->problemCleared(p.Path, p.Cause);
        }
    }
}

base::Result<RoundResult> SyncClient::Round(std::stop_token stop, SyncTransport& t) {
    auto mode = t.Hello(Device);
    if (!mode) {
        return base::fail(mode.error());
    }
    // The service builds the manifest, and the tree is scanned, while the
    // stored index is read here: a round costs the longest of the three, not
    // their sum. The exchange has the transport to itself until it is
    // joined; the end of the session context still cuts it (see DialSync).
    // The index is read on this thread because its list is let go first
    // (after BuildLocal): the memory then returns to the heap the rest of
    // the round allocates from, instead of lying idle in another thread's.
    const LocalIndex index{Root};
    auto remoteView = std::async(std::launch::async, [&t] { return t.Manifest(); });
    auto scanView = std::async(std::launch::async, [this] { return ScanTree(Root); });
    auto stored = index.Load();
    auto scan = scanView.get();
    auto remote = remoteView.get();
    if (!remote) {
        return base::fail(remote.error());
    }
    if (!scan) {
        return base::fail(scan.error());
    }
    if (!stored) {
        // A read error names the file already; a decoder's does not.
        if (stored.error().kind() == base::ErrorKind::Decode) {
            return base::fail(base::Error::wrap(index.path() + ": " + stored.error().message(), stored.error()));
        }
        return base::fail(stored.error());
    }
    problems_.beginRound();
    for (const std::string& name : scan->Untravelable) {
        tell(name, "not-utf8", "跳过 " + name + "：名称不是有效的 UTF-8，无法同步");
    }
    for (const UnindexableName& u : scan->Unindexable) {
        tell(u.Name, "not-indexable", "跳过 " + u.Name + "：" + std::string(u.Reason) + "，无法同步；改名后会照常同步");
    }
    // Over a large tree the lists are the round's memory: each is handed on,
    // never copied, and let go once planned from.
    RoundView view = viewRound(*scan, std::move(*stored), std::move(*remote));
    if (!view.Halt.empty()) {
        if (Observer != nullptr) {
            Observer->halted(view.Halt);
        }
        RoundResult halted;
        halted.Halt = std::move(view.Halt);
        return halted;
    }
    for (const SkippedPath& skipped : view.Skipped) {
        tell(skipped.Path, "unholdable", "跳过 " + skipped.Path + "：" + skipped.Reason + "，无法同步");
    }
    for (const std::string& path : scan->Busy) {
        tell(path, "busy", "跳过 " + path + "：正被其他程序占用，无法读取，关闭后再同步");
    }
    for (const UnreadablePath& u : scan->Unreadable) {
        // Only what the system refused is a problem. A file removed between
        // the listing and the opening (as build tools do), or a link or a
        // pipe put in its place, is the tree changing under the scan: the
        // next scan sees what stands there then.
        if (u.Error.sysCode() == 0 || u.Error.kind() == base::ErrorKind::NotFound) {
            continue;
        }
        tell(u.Path, causeKey(u.Error),
             u.Dir ? "跳过 " + u.Path + "/：无法读取这个目录（" + causeText(u.Error) +
                         "），其中的一切这次都不同步，索引里的记录保持不变；请检查这个目录的权限，能读取后自动继续"
                   : "跳过 " + u.Path + "：无法读取（" + causeText(u.Error) +
                         "），这次不同步它，索引里的记录保持不变；请检查它的权限，能读取后自动继续");
    }
    removeLeftovers(scan->Leftovers);
    index.removeLeftovers();

    const std::vector<LocalEntry> local = BuildLocal(std::move(scan->Files), std::move(view.Stored));
    const Plan plan = Diff(local, view.Remote);
    std::vector<LocalEntry> carried = Agreements(local, view.Remote);
    carried.insert(carried.end(), std::make_move_iterator(view.Carried.begin()),
                   std::make_move_iterator(view.Carried.end()));
    // The plan holds what it needs of the manifest.
    view = {};
    ObservedTransport observed(t, Observer, plan);
    Execution x{observed, std::move(stop)};
    runPlan(x, *mode, plan, local, carried);
    // Only once every name placed or removed is on disk may the new index
    // record it: otherwise a crash could leave an index that believes in a
    // download the disk lost, and the old file would be uploaded over it.
    for (const std::string& dir : x.touched) {
        if (auto st = platform::flushDirUnder(Root, dir); !st) {
            return base::fail(st.error());
        }
    }
    // Only a round that looked at everything again knows what is over.
    if (!x.problem && !x.stop.stop_requested()) {
        toldOver(problems_.sweep());
    }
    return x.result();
}

base::Result<std::vector<LocalEntry>> SyncClient::SyncOnce(std::stop_token stop, SyncTransport& t) {
    auto round = Round(std::move(stop), t);
    if (!round) {
        return base::fail(round.error());
    }
    if (!round->Halt.empty()) {
        return base::fail(base::Error(base::ErrorKind::Invalid, round->Halt));
    }
    return std::move(round->Index);
}

void SyncClient::removeLeftovers(const std::vector<std::string>& leftovers) const {
    // Named by us, found while no round runs: what they held is either on
    // the remote side (a download) or was verified and on its way out (a
    // held file). A failure leaves the file for the next round.
    for (const std::string& path : leftovers) {
        (void)platform::removeUnder(Root, path, nullptr);
    }
}

std::vector<LocalEntry> SyncClient::execute(SyncTransport& t, std::string_view mode, const Plan& plan,
                                            const std::vector<LocalEntry>& local,
                                            const std::vector<LocalEntry>& carried) {
    ObservedTransport observed(t, Observer, plan);
    Execution x{observed, {}};
    runPlan(x, mode, plan, local, carried);
    return x.result().Index;
}

// A download whose content has arrived, waiting to be put in place.
struct SyncClient::Fetched {
    const FileEntry* record;
    FileEntry got;
    std::unique_ptr<TempFileSink> sink;
};

void SyncClient::runPlan(Execution& x, std::string_view mode, const Plan& plan, const std::vector<LocalEntry>& local,
                         const std::vector<LocalEntry>& carried) {
    x.index.reserve(local.size() + carried.size());
    x.local = &local;
    for (const LocalEntry& e : local) {
        if (e.State == kStateClean) {
            x.index.set(e.Path, clean(e.Path, e.BaseRevision, e.BaseSHA256));
        } else {
            x.index.place(e.Path);
        }
    }
    for (const LocalEntry& e : carried) {
        x.index.set(e.Path, e);
    }

    // A deletion that clears the way for a transfer of this round (a file
    // replaced by a folder of its name, or the reverse) goes before it, so
    // that the transfer does not fail on it and wait a round.
    const std::vector<char> remoteFirst = inTheWay(plan.RemoteDeletes, plan.Uploads);
    deleteRemotes(x, plan.RemoteDeletes, remoteFirst, 1);

    upload(x, mode, plan.Uploads);

    const std::vector<char> localFirst = inTheWay(plan.LocalDeletes, plan.Downloads);
    for (std::size_t i = 0; i < plan.LocalDeletes.size(); ++i) {
        if (localFirst[i]) {
            deleteLocal(x, plan.LocalDeletes[i]);
        }
    }
    removeEmptied(x);

    // A blocked download the plan no longer holds (the remote file went,
    // or the local one changed) starts afresh when it comes back.
    if (download(x, plan.Downloads)) {
        blocked_.forgetUnasked();
    }

    deleteRemotes(x, plan.RemoteDeletes, remoteFirst, 0);

    for (std::size_t i = 0; i < plan.LocalDeletes.size(); ++i) {
        if (!localFirst[i]) {
            deleteLocal(x, plan.LocalDeletes[i]);
        }
    }
    removeEmptied(x);

    for (const Conflict& c : plan.Conflicts) {
        saveConflict(x, c.Path);
    }
}

// An upload asked for, or one that was not (then `reply` is empty).
struct SyncClient::Putting {
    const LocalEntry* up;
    // Waiting for the quota: not looked at again.
    bool kept = false;
    // The file could not be opened (other than gone since the scan).
    std::optional<base::Error> unopened{};
    // The content failed to be read from the file, not sent.
    bool fileFailed = false;
    std::optional<Pending<WriteReply>> reply{};
};

void SyncClient::upload(Execution& x, std::string_view mode, const std::vector<LocalEntry>& uploads) {
    // Several requests go out before the first reply is back, so that a
    // round of many small files costs few round trips; the replies are
    // applied one by one in the order of the requests, each as if it had
    // been awaited alone.
    const std::size_t window = std::max<std::size_t>(x.t.Window(), 1);
    std::deque<Putting> queue;
    std::size_t inFlight = 0;
    auto applyFront = [&] {
        if (queue.front().reply) {
            --inFlight;
        }
        applyPut(x, queue.front());
        queue.pop_front();
    };
    for (const LocalEntry& up : uploads) {
        Putting p{.up = &up};
        if (mode == kModeCleanup) {
            p.kept = true;
        } else if (!x.stop.stop_requested()) {
            // Once the session ends nothing more is asked for: the path
            // keeps its stored state, as after a failed request.
            auto reader = platform::openUnder(Root, up.Path);
            // Gone since the scan is no problem: the next scan sees it gone.
            if (!reader && reader.error().kind() != base::ErrorKind::NotFound) {
                p.unopened = reader.error();
            }
            if (reader) {
                while (inFlight >= window) {
                    applyFront();
                }
                FileSource source(std::move(*reader));
                p.reply = x.t.SubmitPut(up, source);
                // The content has gone out whole or failed by now.
                p.fileFailed = source.failed();
                ++inFlight;
            }
        }
        queue.push_back(std::move(p));
    }
    while (!queue.empty()) {
        applyFront();
    }
}

void SyncClient::applyPut(Execution& x, Putting& p) {
    const LocalEntry& up = *p.up;
    bool done = false;
    if (p.kept) {
        // Waiting for the quota, not looked at again: what was wrong
        // with the upload stands.
        problems_.keep(up.Path);
    } else if (p.unopened) {
        tell(up.Path, causeKey(*p.unopened),
             "无法读取 " + up.Path + " 来上传（" + causeText(*p.unopened) + "），请检查它的权限，下一轮再试");
    } else if (p.reply) {
        auto reply = p.reply->await();
        if (Observer != nullptr) {
            Observer->transferEnded(
                TransferOp::Upload, up.Path, reply ? up.Size : 0,
                !reply ? std::string_view(reply.error().message()) : std::string_view(reply->Reason));
        }
        if (!reply) {
            if (!p.fileFailed) {
                x.fail(reply.error());
            } else {
                tell(up.Path, causeKey(reply.error()),
                     "无法读取 " + up.Path + " 来上传（" + causeText(reply.error()) + "），请检查它的权限，下一轮再试");
            }
        } else if (accepted(*reply)) {
            x.index.set(up.Path, clean(up.Path, reply->Revision, up.CurrentSHA256));
            toldOver(problems_.clear(up.Path));
            done = true;
        } else if (reply->Reason == kReasonConflict) {
            // The copy's download is asked for only now, after the refusal;
            // the transport sends it once the requests before it are done.
            saveConflict(x, up.Path);
            done = true;
        } else if (!reply->Reason.empty()) {
            tell(up.Path, "rejected:" + reply->Reason, "上传 " + up.Path + " 被拒绝：" + reply->Reason);
        } else {
            x.fail(unconfirmed("上传", up.Path));
        }
    }
    if (!done && !up.BaseSHA256.empty()) {
        x.index.set(up.Path, clean(up.Path, up.BaseRevision, up.BaseSHA256));
    }
}

// A remote deletion asked for, or one that was not (then `reply` is empty).
struct SyncClient::Deleting {
    const LocalEntry* del;
    std::optional<Pending<WriteReply>> reply{};
};

void SyncClient::deleteRemotes(Execution& x, const std::vector<LocalEntry>& deletes, const std::vector<char>& which,
                               char pick) {
    const std::size_t window = std::max<std::size_t>(x.t.Window(), 1);
    std::deque<Deleting> queue;
    std::size_t inFlight = 0;
    auto applyFront = [&] {
        if (queue.front().reply) {
            --inFlight;
        }
        applyDelete(x, queue.front());
        queue.pop_front();
    };
    for (std::size_t i = 0; i < deletes.size(); ++i) {
        if (which[i] != pick) {
            continue;
        }
        Deleting d{.del = &deletes[i]};
        // Once the session ends nothing more is asked for: the path keeps
        // its base, as when the outcome is unknown.
        if (!x.stop.stop_requested()) {
            while (inFlight >= window) {
                applyFront();
            }
            d.reply = x.t.SubmitDelete(deletes[i]);
            ++inFlight;
        }
        queue.push_back(std::move(d));
    }
    while (!queue.empty()) {
        applyFront();
    }
}

void SyncClient::applyDelete(Execution& x, Deleting& d) {
    const LocalEntry& del = *d.del;
    // An acceptance, or a refusal with a reason, leaves the path without an
    // entry: a refused delete brings the file back next round. When the
    // outcome is unknown (the connection failed, or the reply named no
    // revision, or it was never asked) the path keeps its base, so the
    // deletion is tried again rather than undone.
    if (d.reply) {
        auto reply = d.reply->await();
        if (Observer != nullptr) {
            Observer->deleted(DeleteSide::Remote, del.Path,
                              !reply ? std::string_view(reply.error().message()) : std::string_view(reply->Reason));
        }
        if (!reply) {
            x.fail(reply.error());
        } else if (reply->Reason.empty() && !accepted(*reply)) {
            x.fail(unconfirmed("删除", del.Path));
        } else {
            if (!reply->Reason.empty()) {
                tell(del.Path, "rejected:" + reply->Reason,
                     "删除远端的 " + del.Path + " 被拒绝：" + reply->Reason +
                         "；它会重新下载到这里，如仍要删除，请之后再删一次");
            }
            return;
        }
    }
    if (!del.BaseSHA256.empty()) {
        x.index.set(del.Path, clean(del.Path, del.BaseRevision, del.BaseSHA256));
    }
}

void SyncClient::deleteLocal(Execution& x, const FileEntry& rec) const {
    auto st =
        platform::removeUnder(Root, rec.Path, sameAsScanned(rec.Path, x.scannedDigest(rec.Path)), holdNames(rec.Path));
    if (Observer != nullptr) {
        const bool gone = st || st.error().kind() == base::ErrorKind::NotFound;
        Observer->deleted(DeleteSide::Local, rec.Path, gone ? std::string_view() : st.error().message());
    }
    // Removed, or gone already: the entry goes. Anything else keeps it: a
    // file that changed since the scan is the user's newer version, and one
    // that could not be removed (held open, not permitted, a link on the way)
    // is tried again next round instead of being uploaded back over the
    // deletion.
    if (st || st.error().kind() == base::ErrorKind::NotFound) {
        x.index.erase(rec.Path);
        x.touch(rec.Path);
    }
    if (st) {
        x.emptied.emplace(parentOf(rec.Path));
    }
}

void SyncClient::removeEmptied(Execution& x) const {
    // Only a folder that holds nothing at all goes (the system checks that
    // in the same step), so one that holds a file the round left, an
    // excluded or untravelable name, or a folder of the user's stays; and
    // never the root.
    while (!x.emptied.empty()) {
        const std::string dir = std::move(x.emptied.extract(x.emptied.begin()).value());
        if (dir.empty() || !platform::removeEmptyDirUnder(Root, dir)) {
            continue;
        }
        // Gone: its parent records that, and it has nothing left to flush.
        x.touched.erase(dir);
        x.touch(dir);
        x.emptied.emplace(parentOf(dir));
    }
}

namespace {

// Whether a download that could not land met an obstacle on this side that
// stands in the next round too: a file another program holds, or a refusal
// of the system (no permission, a full disk, a name too long). A local file
// that changed since the scan, or a link or a file in the way of its folder,
// is none: the next round plans anew around it.
std::optional<Obstacle> obstacleOf(const base::Error& e, bool creating) {
    if (e.kind() == base::ErrorKind::Busy) {
        return Obstacle::Held;
    }
    if (e.kind() != base::ErrorKind::Io || e.sysCode() == 0) {
        return std::nullopt;
    }
    return creating ? Obstacle::Unwritable : Obstacle::Other;
}

}  // namespace

bool SyncClient::mayHaveGone(std::string_view path, Obstacle why) const {
    if (why == Obstacle::Held) {
        auto free = platform::probeReplaceUnder(Root, path);
        return free || free.error().kind() != base::ErrorKind::Busy;
    }
    // The step that failed, without the transfer: an empty temporary file
    // made and removed again.
    auto temp = platform::createTempUnder(Root, path, newTempName(kTempKindDownload));
    if (!temp) {
        return false;
    }
    temp->discard();
    return true;
}

void SyncClient::blockedBy(const FileEntry& record, const base::Error& e, bool creating) {
    const auto why = obstacleOf(e, creating);
    if (!why) {
        return;
    }
    blocked_.block(record, *why, BlockedDownloads::Clock::now());
    const std::string& path = record.Path;
    switch (*why) {
        case Obstacle::Held:
            tell(path, causeKey(e), "无法更新 " + path + "：正被其他程序占用，关闭后再同步");
            return;
        case Obstacle::Unwritable:
            tell(path, causeKey(e),
                 "无法下载 " + path + "：它所在的目录里无法新建文件（" + causeText(e) +
                     "）；请检查目录的权限，可以写入后自动下载");
            return;
        case Obstacle::Other:
            tell(path, causeKey(e),
                 "无法下载 " + path + "：写入失败（" + causeText(e) +
                     "）；远端的这个版本暂不重新下载，远端有新版本时或稍后再试。请检查磁盘空间和名称长度");
            return;
    }
}

// A download asked for, its content arriving into `sink`. The sink is
// declared first so that it goes last: the reply's Pending, dropped before
// it, stops the content from reaching it.
struct SyncClient::Fetching {
    const FileEntry* record;
    std::unique_ptr<TempFileSink> sink;
    Pending<FileEntry> reply;
};

bool SyncClient::download(Execution& x, const std::vector<FileEntry>& downloads) {
    // Several files are asked for before the first has arrived, and each is
    // taken in the order asked. Downloads land in batches: a batch's files
    // go to disk together, far cheaper than one flush each, and each is
    // then checked and renamed into place. A file in flight or in a batch
    // holds up to two descriptors, so no more than a batch's worth is in
    // flight beside a batch.
    const std::size_t window = std::clamp<std::size_t>(x.t.Window(), 1, kLandingBatch);
    std::deque<Fetching> inFlight;
    std::vector<Fetched> fetched;
    auto takeFront = [&] {
        if (auto f = finishFetch(x, inFlight.front())) {
            fetched.push_back(std::move(*f));
        }
        inFlight.pop_front();
        if (fetched.size() >= kLandingBatch) {
            land(x, fetched);
        }
    };
    bool allAsked = true;
    for (const FileEntry& rec : downloads) {
        if (x.stop.stop_requested()) {
            allAsked = false;
            break;
        }
        while (inFlight.size() >= window) {
            takeFront();
        }
        if (auto f = startFetch(x, rec)) {
            inFlight.push_back(std::move(*f));
        }
    }
    while (!inFlight.empty()) {
        takeFront();
    }
    land(x, fetched);
    return allAsked;
}

std::optional<SyncClient::Fetching> SyncClient::startFetch(Execution& x, const FileEntry& record) {
    if (const auto why = blocked_.blocking(record, BlockedDownloads::Clock::now())) {
        if (*why == Obstacle::Other || !mayHaveGone(record.Path, *why)) {
            problems_.keep(record.Path);
            return std::nullopt;
        }
    }
    Fetching f{&record, std::make_unique<TempFileSink>(Root, [&record] { return record.Path; }), {}};
    f.reply = x.t.SubmitGet(record.Path, *f.sink, record.Size);
    return f;
}

std::optional<SyncClient::Fetched> SyncClient::finishFetch(Execution& x, Fetching& f) {
    auto got = f.reply.await();
    x.received(got, *f.sink);
    if (!got && Observer != nullptr) {
        Observer->transferEnded(TransferOp::Download, f.record->Path, 0, got.error().message());
    }
    if (!got) {
        if (f.sink->failed()) {
            blockedBy(*f.record, got.error(), f.sink->temp() == nullptr);
        }
        return std::nullopt;
    }
    return Fetched{f.record, std::move(*got), std::move(f.sink)};
}

void SyncClient::land(Execution& x, std::vector<Fetched>& fetched) {
    // Once the session ends nothing more is put in place: flushing a batch
    // can wait long on a busy disk, and the user is waiting for the exit.
    // The temporary files go; the paths keep their old entries and are
    // fetched again next time.
    if (x.stop.stop_requested()) {
        fetched.clear();
        return;
    }
    std::vector<platform::RootTempFile*> temps;
    temps.reserve(fetched.size());
    for (Fetched& f : fetched) {
        temps.push_back(f.sink->temp());
    }
    // A failure here changes nothing: each file is then flushed on its own
    // as it is put in place.
    (void)platform::RootTempFile::flushTogether(temps);
    for (Fetched& f : fetched) {
        const std::string& path = f.record->Path;
        // A reply that names no digest is held to the one the manifest
        // listed: what lands is what was asked for.
        const Digest& expected = f.got.SHA256.empty() ? f.record->SHA256 : f.got.SHA256;
        // Where the scan saw nothing, as for most downloads, only nothing
        // may be replaced, and the rename itself makes sure of that.
        const Digest scanned = x.scannedDigest(path);
        auto placed = scanned.empty() ? f.sink->commitNew(expected, changedSinceScan(path))
                                      : f.sink->commit(expected, sameAsScanned(path, scanned), holdNames(path));
        if (Observer != nullptr) {
            // Told once the file is in place, or why it is not.
            Observer->transferEnded(TransferOp::Download, path, placed ? f.got.Size : 0,
                                    placed ? std::string_view() : std::string_view(placed.error().message()));
        }
        if (!placed) {
            blockedBy(*f.record, placed.error(), false);
            continue;
        }
        blocked_.unblock(path);
        toldOver(problems_.clear(path));
        x.touch(path);
        // The digest of the bytes that landed, so that the next scan finds
        // the file clean rather than sending it back.
        x.index.set(path, clean(path, f.got.Revision, Digest(f.sink->digest())));
    }
    fetched.clear();
}

void SyncClient::saveConflict(Execution& x, std::string_view path) const {
    // Received under a temporary name beside the file, and named only once
    // it is whole and is to stay.
    TempFileSink sink(Root, [path] { return std::string(path); });
    auto got = x.get(path, sink);
    if (!got || !sink.verify(got->SHA256) || sink.temp() == nullptr) {
        return;
    }
    const std::string p(path);
    const Digest digest(sink.digest());
    // Both sides made the same content: that is an agreement, not a
    // conflict, and no copy is made. The temporary file goes with the sink.
    if (const Digest local = x.scannedDigest(p); !local.empty() && local == digest) {
        x.index.set(p, clean(p, got->Revision, digest));
        return;
    }
    // A name that stands already may be an earlier copy (a clock set back,
    // a copy made elsewhere and synced here): the copy takes the first free
    // name and replaces nothing.
    const auto now = std::chrono::system_clock::now();
    auto placed = sink.temp()->placeNew(
        [&p, now](unsigned attempt) { return std::string(baseName(ConflictName(p, "remote", now, attempt))); },
        kConflictAttempts);
    if (!placed) {
        return;
    }
    const std::string copy = ConflictName(p, "remote", now, *placed);
    x.touch(copy);
    note("冲突：" + p + " 的远端版本已另存为 " + copy + "，请手动合并");
    if (Observer != nullptr) {
        Observer->conflictCopyMade(p, copy);
    }
    x.index.set(p, clean(p, got->Revision, digest));
}

// The one-shot form of what a download does: the same sink, fed from a
// stream instead of the connection.
base::Status writeLocal(const std::string& root, std::string_view path, ContentSource& content) {
    TempFileSink sink(root, [path] { return std::string(path); });
    if (auto st = sink.begin(FileEntry{}); !st) {
        return st;
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = content.read(buf);
        if (!n) {
            return base::fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto st = sink.write(std::string_view(buf.data(), *n)); !st) {
            return st;
        }
    }
    return sink.commit({}, nullptr);
}

}  // namespace vornlet::sync
