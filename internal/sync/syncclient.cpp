#include "internal/sync/syncclient.h"

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "internal/platform/rootfs.h"
#include "internal/sync/client.h"
#include "internal/sync/hash.h"
#include "internal/sync/manifest.h"
#include "internal/sync/paths.h"

namespace vornlet::sync {

namespace {

constexpr std::string_view kModeCleanup = "cleanup";
constexpr std::string_view kReasonConflict = "conflict";

// Reads an upload's content straight from the file under the root.
class FileSource final : public ContentSource {
public:
    explicit FileSource(platform::RootReader reader) : reader_(std::move(reader)) {}
    base::Result<std::size_t> read(std::span<char> buffer) override { return reader_.read(buffer); }

private:
    platform::RootReader reader_;
};

// Streams received content into the temporary file beside its target and
// hashes it on the way. The temporary file is made only once content
// actually arrives, and is removed unless commit() renames it into place.
class TempFileSink final : public ContentSink {
public:
    // `target` gives the sync path to write; asked once, when content starts.
    TempFileSink(const std::string& root, std::function<std::string()> target)
        : root_(root), target_(std::move(target)) {}

    base::Status begin(const FileEntry&) override {
        auto temp = platform::createTempUnder(root_, path_ = target_(), kDownloadTempSuffix);
        if (!temp) {
            return base::fail(temp.error());
        }
        temp_.emplace(std::move(*temp));
        return {};
    }

    base::Status write(std::string_view piece) override {
        if (!temp_) {
            return base::fail(base::ErrorKind::Invalid, "write before the content began");
        }
        hash_.update(piece);
        return temp_->write(piece);
    }

    // Renames the file into place once the content matches `digest` (when
    // not empty) and `check` accepts what stands at the target.
    base::Status commit(std::string_view digest, const platform::NodeCheck& check) {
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
        return temp_->commit(check);
    }

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    const std::string& root_;
    std::function<std::string()> target_;
    std::string path_;
    std::optional<platform::RootTempFile> temp_;
    Sha256 hash_;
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
        Sha256 h;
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

}  // namespace

void SyncClient::note(std::string_view message) const {
    if (Log) {
        Log(message);
    }
}

base::Result<std::vector<LocalEntry>> SyncClient::SyncOnce([[maybe_unused]] std::stop_token stop,
                                                           SyncTransport& t) const {
    auto mode = t.Hello(Device);
    if (!mode) {
        return base::fail(mode.error());
    }
    // The service builds the manifest, and the stored index is read, while
    // the tree is scanned here: a round costs the longest of the three, not
    // their sum. The exchange has the transport to itself until it is
    // joined; the end of the session context still cuts it (see DialSync).
    auto remoteView = std::async(std::launch::async, [&t] { return t.Manifest(); });
    auto storedView = std::async(std::launch::async, [this] { return LocalIndex{Root}.Load(); });
    auto scanned = ScanDir(Root);
    auto stored = storedView.get();
    auto remote = remoteView.get();
    if (!remote) {
        return base::fail(remote.error());
    }
    if (!scanned) {
        return base::fail(scanned.error());
    }
    if (!stored) {
        return base::fail(stored.error());
    }
    const std::vector<LocalEntry> local = BuildLocal(*scanned, *stored);
    const Plan plan = Diff(local, *remote);
    return execute(t, *mode, plan, local);
}

std::vector<LocalEntry> SyncClient::execute(SyncTransport& t, std::string_view mode, const Plan& plan,
                                            const std::vector<LocalEntry>& local) const {
    NewIndex index;
    index.reserve(local.size());
    // What the scan saw at each path, for the checks before a local file is
    // replaced or removed. A later duplicate wins, as everywhere else.
    std::unordered_map<std::string_view, std::string_view> scanned;
    scanned.reserve(local.size());
    for (const LocalEntry& e : local) {
        scanned[e.Path] = e.CurrentSHA256;
        if (e.State == kStateClean) {
            index[e.Path] = clean(e.Path, e.BaseRevision, e.BaseSHA256);
        }
    }
    auto scannedDigest = [&scanned](const std::string& path) -> std::string_view {
        const auto it = scanned.find(path);
        return it == scanned.end() ? std::string_view{} : it->second;
    };

    for (const LocalEntry& up : plan.Uploads) {
        bool done = false;
        if (mode != kModeCleanup) {
            if (auto reader = platform::openUnder(Root, up.Path)) {
                FileSource source(std::move(*reader));
                auto reply = t.Put(up, source);
                if (reply && reply->Reason.empty()) {
                    index[up.Path] = clean(up.Path, reply->Revision, up.CurrentSHA256);
                    done = true;
                } else if (reply && reply->Reason == kReasonConflict) {
                    saveConflict(t, up.Path, index);
                    done = true;
                } else if (reply) {
                    note("上传 " + up.Path + " 被拒绝：" + reply->Reason);
                }
            }
        }
        if (!done && !up.BaseSHA256.empty()) {
            index[up.Path] = clean(up.Path, up.BaseRevision, up.BaseSHA256);
        }
    }

    for (const FileEntry& rec : plan.Downloads) {
        download(t, index, rec, scannedDigest(rec.Path));
    }

    for (const LocalEntry& del : plan.RemoteDeletes) {
        // Whatever the outcome, a "deleted" path was never seeded; a delete
        // that did not take brings the file back next round.
        (void)t.Delete(del);
    }

    for (const FileEntry& rec : plan.LocalDeletes) {
        if (ignoredRemotePath(rec.Path)) {
            continue;
        }
        bool verified = false;
        auto check = sameAsScanned(rec.Path, std::string(scannedDigest(rec.Path)));
        auto st = platform::removeUnder(
            Root, rec.Path,
            [&](const platform::RootNode& node) -> base::Status {
                auto ok = check(node);
                verified = ok.has_value();
                return ok;
            },
            kRemoveHoldSuffix);
        // Gone already, removed, or verified but not removable: the entry
        // goes. A file that changed since the scan, or a path through a link,
        // is left alone together with its entry.
        if (st || st.error().kind() == base::ErrorKind::NotFound || verified) {
            index.erase(rec.Path);
        }
    }

    for (const Conflict& c : plan.Conflicts) {
        saveConflict(t, c.Path, index);
    }

    std::vector<LocalEntry> out;
    out.reserve(index.size());
    for (auto& [path, entry] : index) {
        out.push_back(std::move(entry));
    }
    return out;
}

void SyncClient::download(SyncTransport& t, NewIndex& index, const FileEntry& record,
                          std::string_view scannedDigest) const {
    if (ignoredRemotePath(record.Path)) {
        return;
    }
    TempFileSink sink(Root, [&record] { return record.Path; });
    auto got = t.Get(record.Path, sink);
    if (!got) {
        return;
    }
    if (!sink.commit(got->SHA256, sameAsScanned(record.Path, std::string(scannedDigest)))) {
        return;
    }
    index[record.Path] = clean(record.Path, got->Revision, got->SHA256);
}

void SyncClient::saveConflict(SyncTransport& t, std::string_view path, NewIndex& index) const {
    if (!isCanonicalSyncPath(path)) {
        return;
    }
    // The copy is named when its content starts to arrive.
    TempFileSink sink(Root, [path] { return ConflictName(path, "remote", std::chrono::system_clock::now()); });
    auto got = t.Get(path, sink);
    if (!got) {
        return;
    }
    // Two copies of one path within a second share a name; the later wins.
    if (!sink.commit(got->SHA256, nullptr)) {
        return;
    }
    note("冲突：" + std::string(path) + " 的远端版本已另存为 " + sink.path() + "，请手动合并");
    index[std::string(path)] = clean(std::string(path), got->Revision, got->SHA256);
}

base::Status writeLocal(const std::string& root, std::string_view path, ContentSource& content) {
    auto temp = platform::createTempUnder(root, path, kDownloadTempSuffix);
    if (!temp) {
        return base::fail(temp.error());
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = content.read(buf);
        if (!n) {
            temp->discard();
            return base::fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto st = temp->write(std::string_view(buf.data(), *n)); !st) {
            temp->discard();
            return st;
        }
    }
    return temp->commit(nullptr);
}

}  // namespace vornlet::sync
