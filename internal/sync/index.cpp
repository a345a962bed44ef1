#include "internal/sync/index.h"

#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/platform/fs.h"
#include "internal/platform/rootfs.h"
#include "internal/platform/tree.h"
#include "internal/sync/records_json.h"

namespace vornlet::sync {

namespace {

constexpr std::string_view kStateDir = ".vornlet";
constexpr std::string_view kIndexName = "index.json";
// Inside the state directory, which the scan never enters; the marker keeps
// it out of any scan even so.
constexpr std::string_view kIndexTempPrefix = ".vornlet.tmp.index-";
constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

}  // namespace

std::string LocalIndex::path() const { return platform::joinPath(platform::joinPath(Root, kStateDir), kIndexName); }

base::Result<std::vector<LocalEntry>> LocalIndex::Load() const {
    // The quick reader first (base/json_fast.h), a piece of the file at a
    // time: the text of a large index is never held whole. Where it
    // declines, the document tree's reading of the whole text below stands.
    std::vector<LocalEntry> entries;
    std::uint64_t size = 0;
    std::optional<base::FastListPieces<LocalEntry>> quick;
    auto read = platform::readFileInPieces(
        path(),
        [&](std::string_view piece) -> base::Status {
            if (!quick) {
                quick.emplace(readLocalEntry, entries, static_cast<std::size_t>(size));
            }
            if (!quick->feed(piece)) {
                return base::fail(base::ErrorKind::Decode, "declined");
            }
            return {};
        },
        &size);
    if (!read && read.error().kind() == base::ErrorKind::NotFound) {
        return std::vector<LocalEntry>{};
    }
    if (read) {
        if (!quick) {
            quick.emplace(readLocalEntry, entries);
        }
        if (quick->finish()) {
            return entries;
        }
    }
    letGo(entries);
    auto data = platform::readFile(path());
    if (!data) {
        if (data.error().kind() == base::ErrorKind::NotFound) {
            return std::vector<LocalEntry>{};
        }
        return base::fail(data.error());
    }
    auto json = base::parseFirstJson(*data);
    if (!json) {
        return base::fail(json.error());
    }
    if (auto st = base::decodeList<LocalEntry>(*json, "[]LocalEntry", entries, decodeLocalEntry); !st) {
        return base::fail(st.error());
    }
    return entries;
}

base::Status writeIndex(const std::vector<LocalEntry>& entries, const platform::PieceWriter& write) {
    // Pieces of about this size: few writes, and never the whole text.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    base::JsonWriter w(1);
    w.beginArray();
    for (const LocalEntry& e : entries) {
        writeLocalEntry(w, e);
        if (w.str().size() >= kPiece) {
            if (auto st = write(w.str()); !st) {
                return st;
            }
            w.clearText();
        }
    }
    w.endArray();
    return write(w.str());
}

std::string encodeIndex(const std::vector<LocalEntry>& entries) {
    std::string out;
    (void)writeIndex(entries, [&out](std::string_view piece) -> base::Status {
        out.append(piece);
        return {};
    });
    return out;
}

base::Status LocalIndex::Save(const std::vector<LocalEntry>& entries) const {
    if (auto st = platform::makeDirs(platform::joinPath(Root, kStateDir), kDirMode); !st) {
        return st;
    }
    return platform::writeFileAtomically(
        path(), [&entries](const platform::PieceWriter& write) { return writeIndex(entries, write); }, kFileMode,
        kIndexTempPrefix);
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

}  // namespace vornlet::sync
