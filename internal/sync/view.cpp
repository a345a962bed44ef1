#include "internal/sync/view.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/sync/paths.h"

namespace vornlet::sync {

namespace {

// Calls `f` with each leading directory of `path` and then `path` itself.
template <typename F>
void eachPrefix(std::string_view path, F&& f) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        f(path.substr(0, slash));
    }
    f(path);
}

// Paths the round cannot reach (links, entries another program holds or
// that could not be read), by
// the key the file system looks them up under.
class OutOfReach {
public:
    OutOfReach(const Scan& scan, const platform::NameRules& rules) : rules_(rules) {
        for (const auto* list : {&scan.Links, &scan.Busy}) {
            for (const std::string& p : *list) {
                keys_.insert(platform::nameKey(p, rules_));
            }
        }
        for (const UnreadablePath& u : scan.Unreadable) {
            keys_.insert(platform::nameKey(u.Path, rules_));
        }
    }
    // True when `path` or one of its leading directories is out of reach.
    [[nodiscard]] bool contains(std::string_view path) const {
        if (keys_.empty()) {
            return false;
        }
        bool found = false;
        const std::string key = platform::nameKey(path, rules_);
        eachPrefix(key, [&](std::string_view p) { found = found || keys_.contains(std::string(p)); });
        return found;
    }

private:
    const platform::NameRules& rules_;
    std::unordered_set<std::string> keys_;
};

// The spellings of names that the file system takes for one: what stands
// on disk (or the index knows) wins, and remote paths that differ from each
// other only in letter case are all refused while none of them is here.
class Spellings {
public:
    explicit Spellings(const platform::NameRules& rules) : rules_(rules) {}

    void addLocal(std::string_view path) {
        eachPrefix(path, [&](std::string_view p) { local_.try_emplace(platform::nameKey(p, rules_), p); });
    }
    void addRemote(std::string_view path) {
        eachPrefix(path, [&](std::string_view p) {
            auto [it, fresh] = remote_.try_emplace(platform::nameKey(p, rules_), Seen{p, {}});
            if (!fresh && it->second.first != p && it->second.other.empty()) {
                it->second.other = p;
            }
        });
    }
    // Why `path` cannot be written under its own spelling; empty when it can.
    [[nodiscard]] std::string clash(std::string_view path) const {
        if (!rules_.foldCase) {
            return {};
        }
        std::string why;
        eachPrefix(path, [&](std::string_view p) {
            if (!why.empty()) {
                return;
            }
            const std::string key = platform::nameKey(p, rules_);
            if (const auto it = local_.find(key); it != local_.end()) {
                if (it->second != p) {
                    why = "与本地的 " + std::string(it->second) + " 只差字母大小写，在这里无法并存";
                }
                return;
            }
            if (const auto it = remote_.find(key); it != remote_.end() && !it->second.other.empty()) {
                const std::string_view other = it->second.first == p ? it->second.other : it->second.first;
                why = "与远端的 " + std::string(other) + " 只差字母大小写，在这里无法并存";
            }
        });
        return why;
    }

private:
    struct Seen {
        std::string_view first;
        std::string_view other;
    };
    const platform::NameRules& rules_;
    std::unordered_map<std::string, std::string_view> local_;
    std::unordered_map<std::string, Seen> remote_;
};

std::string emptiedRootMessage(std::size_t indexed) {
    return "同步已暂停：同步目录里一个文件也没有，索引却记着 " + std::to_string(indexed) +
           " 个文件（磁盘没有挂载，或目录被别的程序清空了？）。为免把这些文件从远端和其他设备上删除，"
           "同步不做任何更改。若要从头开始，请删除 .vornlet/index.json，远端的文件随后会重新下载到这里";
}

}  // namespace

RoundView viewRound(const Scan& scan, const std::vector<LocalEntry>& stored, const std::vector<FileEntry>& remote,
                    const platform::NameRules& rules) {
    return viewRound(scan, std::vector<LocalEntry>(stored), std::vector<FileEntry>(remote), rules);
}

RoundView viewRound(const Scan& scan, std::vector<LocalEntry>&& stored, std::vector<FileEntry>&& remote,
                    const platform::NameRules& rules) {
    const OutOfReach outOfReach(scan, rules);
    RoundView view;
    // The entries kept are moved down within `stored`, which then becomes
    // view.Stored: no second list of a hundred thousand entries.
    std::size_t kept = 0;
    std::size_t live = 0;
    for (LocalEntry& e : stored) {
        // A path no scan can meet here, or one this system cannot hold, is a
        // stale entry, never a deletion.
        if (!indexablePath(e.Path, rules)) {
            continue;
        }
        if (outOfReach.contains(e.Path)) {
            view.Carried.push_back(std::move(e));
            continue;
        }
        if (e.State != kStateDeleted) {
            ++live;
        }
        if (&stored[kept] != &e) {
            stored[kept] = std::move(e);
        }
        ++kept;
    }
    stored.resize(kept);
    view.Stored = std::move(stored);
    letGo(stored);
    if (scan.Files.empty() && live > 0) {
        view.Halt = emptiedRootMessage(live);
        view.Stored.clear();
        view.Carried.clear();
        letGo(remote);
        return view;
    }
    // The one place where what the service names is checked: a path the
    // scan would never meet, or one outside the root, is left alone whatever
    // the service says about it, as is one out of reach and one this system
    // cannot hold under its own name.
    Spellings spellings(rules);
    if (rules.foldCase) {
        for (const FileEntry& f : scan.Files) {
            spellings.addLocal(f.Path);
        }
        for (const auto* list : {&scan.Dirs, &scan.Links, &scan.Busy}) {
            for (const std::string& p : *list) {
                spellings.addLocal(p);
            }
        }
        for (const UnreadablePath& u : scan.Unreadable) {
            spellings.addLocal(u.Path);
        }
        for (const auto* list : {&view.Stored, &view.Carried}) {
            for (const LocalEntry& e : *list) {
                spellings.addLocal(e.Path);
            }
        }
        for (const FileEntry& r : remote) {
            if (!r.Deleted && scannablePath(r.Path, rules)) {
                spellings.addRemote(r.Path);
            }
        }
    }
    // First every record is judged, while `spellings` still refers to the
    // paths where they stand; then the ones kept are moved down within
    // `remote`, which becomes view.Remote.
    std::vector<char> keep(remote.size(), 0);
    for (std::size_t i = 0; i < remote.size(); ++i) {
        const FileEntry& r = remote[i];
        if (!scannablePath(r.Path, rules) || outOfReach.contains(r.Path)) {
            continue;
        }
        std::string why(refusedElement(r.Path, rules));
        if (why.empty()) {
            why = spellings.clash(r.Path);
        }
        if (why.empty()) {
            keep[i] = 1;
        } else if (!r.Deleted) {
            view.Skipped.push_back(SkippedPath{r.Path, std::move(why)});
        }
    }
    kept = 0;
    for (std::size_t i = 0; i < remote.size(); ++i) {
        if (!keep[i]) {
            continue;
        }
        if (kept != i) {
            remote[kept] = std::move(remote[i]);
        }
        ++kept;
    }
    remote.resize(kept);
    view.Remote = std::move(remote);
    letGo(remote);
    return view;
}

}  // namespace vornlet::sync
