#include "internal/sync/client.h"

#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/base/strings.h"
#include "internal/platform/fs.h"
#include "internal/platform/rootfs.h"
#include "internal/platform/sha256.h"
#include "internal/platform/tree.h"
#include "internal/sync/paths.h"

namespace vornlet::sync {

namespace {

constexpr std::string_view kStateDir = ".vornlet";
constexpr std::string_view kIndexName = "index.json";
// Inside the state directory, which the scan never enters; the marker keeps
// it out of any scan even so.
constexpr std::string_view kIndexTempPrefix = ".vornlet.tmp.index-";
constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

// Large reads keep the per-call cost small next to the hashing itself.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

}  // namespace

std::string LocalIndex::path() const { return platform::joinPath(platform::joinPath(Root, kStateDir), kIndexName); }

base::Result<std::vector<LocalEntry>> LocalIndex::Load() const {
    auto data = platform::readFile(path());
    if (!data) {
        if (data.error().kind() == base::ErrorKind::NotFound) {
            return std::vector<LocalEntry>{};
        }
        return base::fail(data.error());
    }
    std::vector<LocalEntry> entries;
    // The quick reader first (base/json_fast.h); where it declines, the
    // document tree's reading below stands.
    if (base::FastJsonReader quick(*data); localEntryFields().readList(quick, entries)) {
        return entries;
    }
    entries.clear();
    auto json = base::parseFirstJson(*data);
    if (!json) {
        return base::fail(json.error());
    }
    if (auto st = base::decodeList<LocalEntry>(*json, "[]LocalEntry", entries, decodeLocalEntry); !st) {
        return base::fail(st.error());
    }
    return entries;
}

std::string encodeIndex(const std::vector<LocalEntry>& entries) {
    base::JsonWriter w(1);
    w.beginArray();
    for (const LocalEntry& e : entries) {
        writeLocalEntry(w, e);
    }
    w.endArray();
    return w.take();
}

base::Status LocalIndex::Save(const std::vector<LocalEntry>& entries) const {
    if (auto st = platform::makeDirs(platform::joinPath(Root, kStateDir), kDirMode); !st) {
        return st;
    }
    return platform::writeFileAtomically(path(), encodeIndex(entries), kFileMode, kIndexTempPrefix);
}

void LocalIndex::removeLeftovers() const {
    const std::string dir = platform::joinPath(Root, kStateDir);
    std::vector<std::string> leftovers;
    auto visit = [&](const platform::TreeEntry& e) -> base::Result<platform::WalkAction> {
        if (e.isRoot) {
            return platform::WalkAction::Continue;
        }
        if (e.type == platform::FileType::Regular && e.name.starts_with(kIndexTempPrefix)) {
            leftovers.emplace_back(e.relPath);
        }
        return platform::WalkAction::SkipDir;
    };
    if (!platform::walkTree(dir, visit)) {
        return;
    }
    for (const std::string& name : leftovers) {
        (void)platform::removeUnder(dir, name, nullptr);
    }
}

base::Result<Scan> ScanTree(const std::string& root) {
    Scan out;
    std::vector<char> buffer(kReadChunk);
    platform::Sha256 hasher;

    // A name the index would not keep is never uploaded: the next round
    // would drop its entry and upload it again as new, for ever.
    auto indexable = [&out](const platform::TreeEntry& e) {
        const std::string_view why = e.isDir() ? whyNotIndexedDir(e.relPath) : whyNotIndexed(e.relPath);
        if (!why.empty()) {
            out.Unindexable.push_back(UnindexableName{base::quote(e.relPath), why});
        }
        return why.empty();
    };

    auto visit = [&](const platform::TreeEntry& e) -> base::Result<platform::WalkAction> {
        if (e.isRoot) {
            return platform::WalkAction::Continue;
        }
        if (e.busy) {
            out.Busy.emplace_back(e.relPath);
            return platform::WalkAction::Continue;
        }
        if (e.failure != nullptr) {
            out.Unreadable.push_back(UnreadablePath{std::string(e.relPath), *e.failure, true});
            return platform::WalkAction::Continue;
        }
        if (e.type == platform::FileType::Directory) {
            std::string asDir(e.relPath);
            asDir.push_back('/');
            if (DefaultExcluded(asDir)) {
                return platform::WalkAction::SkipDir;
            }
            if (!e.textName) {
                out.Untravelable.push_back(base::quote(e.relPath));
                return platform::WalkAction::SkipDir;
            }
            if (!indexable(e)) {
                return platform::WalkAction::SkipDir;
            }
            out.Dirs.emplace_back(e.relPath);
            return platform::WalkAction::Continue;
        }
        if (e.type == platform::FileType::Symlink) {
            if (e.textName && !DefaultExcluded(e.relPath)) {
                out.Links.emplace_back(e.relPath);
            }
            return platform::WalkAction::Continue;
        }
        if (e.type != platform::FileType::Regular || DefaultExcluded(e.relPath)) {
            return platform::WalkAction::Continue;
        }
        if (isTempName(e.name)) {
            // Only names exactly as we make them are ours to remove.
            if (isOurTempName(e.name)) {
                out.Leftovers.emplace_back(e.relPath);
            }
            return platform::WalkAction::Continue;
        }
        if (!e.textName) {
            out.Untravelable.push_back(base::quote(e.relPath));
            return platform::WalkAction::Continue;
        }
        if (!indexable(e)) {
            return platform::WalkAction::Continue;
        }
        std::int64_t size = 0;
        auto st = platform::readTreeFile(e, buffer, [&](std::string_view chunk) {
            hasher.update(chunk);
            size += static_cast<std::int64_t>(chunk.size());
        });
        // Always finish, so that a failed file leaves no state behind.
        auto digest = hasher.finish();
        if (!st && st.error().kind() == base::ErrorKind::Busy) {
            out.Busy.emplace_back(e.relPath);
            return platform::WalkAction::Continue;
        }
        // One file that cannot be read this time is that file's problem
        // alone: the rest of the tree goes on.
        if (!st) {
            out.Unreadable.push_back(UnreadablePath{std::string(e.relPath), st.error(), false});
            return platform::WalkAction::Continue;
        }
        if (!digest) {
            return base::fail(digest.error());
        }
        FileEntry rec;
        rec.Path = std::string(e.relPath);
        rec.Size = size;
        rec.SHA256 = std::move(*digest);
        out.Files.push_back(std::move(rec));
        return platform::WalkAction::Continue;
    };
    if (auto st = platform::walkTree(root, visit); !st) {
        return base::fail(st.error());
    }
    return out;
}

base::Result<std::vector<FileEntry>> ScanDir(const std::string& root) {
    auto scan = ScanTree(root);
    if (!scan) {
        return base::fail(scan.error());
    }
    if (!scan->Unreadable.empty()) {
        return base::fail(scan->Unreadable.front().Error);
    }
    return std::move(scan->Files);
}

}  // namespace vornlet::sync
