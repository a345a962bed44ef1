#include "internal/sync/scan.h"

#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/sha256.h"
#include "internal/platform/tree.h"
#include "internal/sync/paths.h"

namespace vornlet::sync {

namespace {

// Large reads keep the per-call cost small next to the hashing itself.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

}  // namespace

base::Result<Scan> ScanTree(const std::string& root) {
    Scan out;
    std::vector<char> buffer(kReadChunk);
    platform::Sha256Digest hasher;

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
        rec.SHA256 = Digest::ofBytes(*digest);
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
