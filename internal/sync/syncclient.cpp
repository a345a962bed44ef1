#include "internal/sync/syncclient.h"

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <utility>

#include "internal/platform/rootfs.h"
#include "internal/platform/sha256.h"
#include "internal/sync/client.h"
#include "internal/sync/manifest.h"
#include "internal/sync/paths.h"
#include "internal/sync/round.h"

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

    // Renames the file into place once the content matches `digest` (when
    // not empty) and `check` accepts what stands at the target.
    base::Status commit(std::string_view digest, const platform::NodeCheck& check,
                        const platform::HoldNames& names = {}) {
        if (!temp_) {
            return base::fail(base::ErrorKind::Invalid, "no content was received");
        }
        auto got = hash_.finish();
        if (!got) {
            return base::fail(got.error());
        }
        if (!digest.empty() && *got != digest) {
            return base::fail(base::ErrorKind::Protocol,
                              "sync: content of " + path_ + " does not match its digest " + std::string(digest));
        }
        return temp_->commit(check, names);
    }

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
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
    bool failed_ = false;
};

base::Error changedSinceScan(std::string_view path) {
    return base::Error(base::ErrorKind::Io, std::string(path) + ": changed since the scan");
}

// Accepts the entry at a target only while it is what the scan saw there: a
// regular file with that digest, or nothing when the scan found nothing.
platform::NodeCheck sameAsScanned(std::string path, std::string digest) {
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
        if (*got != digest) {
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
// meanwhile.
platform::HoldNames holdNames(std::string_view path) {
    return platform::HoldNames{newTempName(kTempKindHold),
                               std::string(baseName(ConflictName(path, "local", std::chrono::system_clock::now())))};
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
    // replaced or removed. A later duplicate wins, as everywhere else.
    std::unordered_map<std::string_view, std::string_view> scanned;
    // Directories in which a name was placed or removed: flushed before the
    // new index may record what happened there.
    std::set<std::string, std::less<>> touched;
    std::optional<base::Error> problem;

    [[nodiscard]] std::string_view scannedDigest(const std::string& path) const {
        const auto it = scanned.find(path);
        return it == scanned.end() ? std::string_view{} : it->second;
    }
    void touch(std::string_view path) { touched.emplace(parentOf(path)); }
    // Receives `path` into `sink`. A refusal, or a failure of the local file
    // rather than the connection, is that path's own; any other failure is
    // the round's.
    [[nodiscard]] std::optional<FileEntry> get(std::string_view path, TempFileSink& sink) {
        auto got = t.Get(path, sink);
        if (!got) {
            if (!sink.failed() && got.error().message() != kErrGetRejected) {
                fail(got.error());
            }
            return std::nullopt;
        }
        return std::move(*got);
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

void NewIndex::reserve(std::size_t n) {
    at_.reserve(n);
    slots_.reserve(n);
}

std::size_t NewIndex::slot(const std::string& path) {
    const auto [it, fresh] = at_.try_emplace(path, slots_.size());
    if (fresh) {
        slots_.emplace_back();
    }
    return it->second;
}

void NewIndex::place(const std::string& path) { (void)slot(path); }

void NewIndex::set(const std::string& path, LocalEntry entry) { slots_[slot(path)] = std::move(entry); }

void NewIndex::erase(const std::string& path) {
    if (const auto it = at_.find(path); it != at_.end()) {
        slots_[it->second] = LocalEntry{};
    }
}

std::vector<LocalEntry> NewIndex::take() {
    std::vector<LocalEntry> out;
    out.reserve(slots_.size());
    for (LocalEntry& e : slots_) {
        if (!e.Path.empty()) {
            out.push_back(std::move(e));
        }
    }
    *this = NewIndex{};
    return out;
}

void SyncClient::note(std::string_view message) const {
    if (Log) {
        Log(message);
    }
}

void SyncClient::noteOnce(std::string message) const {
    if (reportedNames_.insert(message).second) {
        note(message);
    }
}

base::Result<RoundResult> SyncClient::Round(std::stop_token stop, SyncTransport& t) const {
    auto mode = t.Hello(Device);
    if (!mode) {
        return base::fail(mode.error());
    }
    // The service builds the manifest, and the stored index is read, while
    // the tree is scanned here: a round costs the longest of the three, not
    // their sum. The exchange has the transport to itself until it is
    // joined; the end of the session context still cuts it (see DialSync).
    const LocalIndex index{Root};
    auto remoteView = std::async(std::launch::async, [&t] { return t.Manifest(); });
    auto storedView = std::async(std::launch::async, [&index] { return index.Load(); });
    auto scan = ScanTree(Root);
    auto stored = storedView.get();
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
    for (const std::string& name : scan->Untravelable) {
        if (reportedNames_.insert(name).second) {
            note("跳过 " + name + "：名称不是有效的 UTF-8，无法同步");
        }
    }
    RoundView view = viewRound(*scan, *stored, *remote);
    if (!view.Halt.empty()) {
        if (Observer != nullptr) {
            Observer->halted(view.Halt);
        }
        RoundResult halted;
        halted.Halt = std::move(view.Halt);
        return halted;
    }
    for (const SkippedPath& skipped : view.Skipped) {
        noteOnce("跳过 " + skipped.Path + "：" + skipped.Reason + "，无法同步");
    }
    for (const std::string& path : scan->Busy) {
        noteOnce("跳过 " + path + "：正被其他程序占用，无法读取，关闭后再同步");
    }
    removeLeftovers(scan->Leftovers);
    index.removeLeftovers();

    const std::vector<LocalEntry> local = BuildLocal(scan->Files, view.Stored);
    const Plan plan = Diff(local, view.Remote);
    std::vector<LocalEntry> carried = Agreements(local, view.Remote);
    carried.insert(carried.end(), view.Carried.begin(), view.Carried.end());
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
    return x.result();
}

base::Result<std::vector<LocalEntry>> SyncClient::SyncOnce(std::stop_token stop, SyncTransport& t) const {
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
                                            const std::vector<LocalEntry>& carried) const {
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
                         const std::vector<LocalEntry>& carried) const {
    SyncTransport& t = x.t;
    x.index.reserve(local.size() + carried.size());
    x.scanned.reserve(local.size());
    for (const LocalEntry& e : local) {
        x.scanned[e.Path] = e.CurrentSHA256;
        if (e.State == kStateClean) {
            x.index.set(e.Path, clean(e.Path, e.BaseRevision, e.BaseSHA256));
        } else {
            x.index.place(e.Path);
        }
    }
    for (const LocalEntry& e : carried) {
        x.index.set(e.Path, e);
    }

    for (const LocalEntry& up : plan.Uploads) {
        bool done = false;
        if (mode != kModeCleanup) {
            if (auto reader = platform::openUnder(Root, up.Path)) {
                FileSource source(std::move(*reader));
                auto reply = t.Put(up, source);
                if (!reply) {
                    if (!source.failed()) {
                        x.fail(reply.error());
                    }
                } else if (accepted(*reply)) {
                    x.index.set(up.Path, clean(up.Path, reply->Revision, up.CurrentSHA256));
                    done = true;
                } else if (reply->Reason == kReasonConflict) {
                    saveConflict(x, up.Path);
                    done = true;
                } else if (!reply->Reason.empty()) {
                    note("上传 " + up.Path + " 被拒绝：" + reply->Reason);
                } else {
                    x.fail(unconfirmed("上传", up.Path));
                }
            }
        }
        if (!done && !up.BaseSHA256.empty()) {
            x.index.set(up.Path, clean(up.Path, up.BaseRevision, up.BaseSHA256));
        }
    }

    // Downloads land in batches: a batch's files go to disk together, far
    // cheaper than one flush each, and each is then checked and renamed into
    // place. A batch holds two descriptors per file.
    std::vector<Fetched> fetched;
    for (const FileEntry& rec : plan.Downloads) {
        if (x.stop.stop_requested()) {
            break;
        }
        if (auto f = fetch(x, rec)) {
            fetched.push_back(std::move(*f));
        }
        if (fetched.size() >= kLandingBatch) {
            land(x, fetched);
        }
    }
    land(x, fetched);

    for (const LocalEntry& del : plan.RemoteDeletes) {
        // An acceptance, or a refusal with a reason, leaves the path without
        // an entry: a refused delete brings the file back next round. When
        // the outcome is unknown (the connection failed, or the reply named
        // no revision) the path keeps its base, so the deletion is tried
        // again rather than undone.
        auto reply = t.Delete(del);
        if (!reply) {
            x.fail(reply.error());
        } else if (reply->Reason.empty() && !accepted(*reply)) {
            x.fail(unconfirmed("删除", del.Path));
        } else {
            continue;
        }
        if (!del.BaseSHA256.empty()) {
            x.index.set(del.Path, clean(del.Path, del.BaseRevision, del.BaseSHA256));
        }
    }

    for (const FileEntry& rec : plan.LocalDeletes) {
        auto st = platform::removeUnder(Root, rec.Path, sameAsScanned(rec.Path, std::string(x.scannedDigest(rec.Path))),
                                        holdNames(rec.Path));
        // Removed, or gone already: the entry goes. Anything else keeps it:
        // a file that changed since the scan is the user's newer version, and
        // one that could not be removed (held open, not permitted, a link on
        // the way) is tried again next round instead of being uploaded back
        // over the deletion.
        if (st || st.error().kind() == base::ErrorKind::NotFound) {
            x.index.erase(rec.Path);
            x.touch(rec.Path);
        }
        if (Observer != nullptr) {
            const bool gone = st || st.error().kind() == base::ErrorKind::NotFound;
            Observer->deleted(DeleteSide::Local, rec.Path, gone ? std::string_view() : st.error().message());
        }
    }

    for (const Conflict& c : plan.Conflicts) {
        saveConflict(x, c.Path);
    }
}

std::optional<SyncClient::Fetched> SyncClient::fetch(Execution& x, const FileEntry& record) const {
    if (heldTargets_.contains(record.Path)) {
        if (auto free = platform::probeReplaceUnder(Root, record.Path);
            !free && free.error().kind() == base::ErrorKind::Busy) {
            return std::nullopt;
        }
        heldTargets_.erase(record.Path);
    }
    auto sink = std::make_unique<TempFileSink>(Root, [&record] { return record.Path; });
    auto got = x.get(record.Path, *sink);
    if (!got) {
        return std::nullopt;
    }
    return Fetched{&record, std::move(*got), std::move(sink)};
}

void SyncClient::land(Execution& x, std::vector<Fetched>& fetched) const {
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
        auto placed =
            f.sink->commit(f.got.SHA256, sameAsScanned(path, std::string(x.scannedDigest(path))), holdNames(path));
        if (!placed) {
            if (placed.error().kind() == base::ErrorKind::Busy) {
                noteOnce("无法更新 " + path + "：正被其他程序占用，关闭后再同步");
                heldTargets_.insert(path);
            }
            continue;
        }
        x.touch(path);
        x.index.set(path, clean(path, f.got.Revision, f.got.SHA256));
    }
    fetched.clear();
}

void SyncClient::saveConflict(Execution& x, std::string_view path) const {
    // The copy is named when its content starts to arrive.
    TempFileSink sink(Root, [path] { return ConflictName(path, "remote", std::chrono::system_clock::now()); });
    auto got = x.get(path, sink);
    if (!got) {
        return;
    }
    // Two copies of one path within a second share a name; the later wins.
    if (!sink.commit(got->SHA256, nullptr, holdNames(sink.path()))) {
        return;
    }
    x.touch(sink.path());
    note("冲突：" + std::string(path) + " 的远端版本已另存为 " + sink.path() + "，请手动合并");
    if (Observer != nullptr) {
        Observer->conflictCopyMade(path, sink.path());
    }
    x.index.set(std::string(path), clean(std::string(path), got->Revision, got->SHA256));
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
