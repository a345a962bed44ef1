#include "internal/sync/index.h"

#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/platform/fs.h"
#include "internal/platform/rootfs.h"
#include "internal/platform/tree.h"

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

}  // namespace vornlet::sync
