#include "internal/sync/round.h"

#include <string_view>
#include <unordered_set>

#include "internal/sync/paths.h"

namespace vornlet::sync {

namespace {

// True when `path` or one of its leading directories is among `links`.
bool behindLink(std::string_view path, const std::unordered_set<std::string_view>& links) {
    if (links.empty()) {
        return false;
    }
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (links.contains(path.substr(0, slash))) {
            return true;
        }
    }
    return links.contains(path);
}

std::string emptiedRootMessage(std::size_t indexed) {
    return "同步已暂停：同步目录里一个文件也没有，索引却记着 " + std::to_string(indexed) +
           " 个文件（磁盘没有挂载，或目录被别的程序清空了？）。为免把这些文件从远端和其他设备上删除，"
           "同步不做任何更改。若要从头开始，请删除 .vornlet/index.json，远端的文件随后会重新下载到这里";
}

}  // namespace

RoundView viewRound(const Scan& scan, const std::vector<LocalEntry>& stored, const std::vector<FileEntry>& remote) {
    const std::unordered_set<std::string_view> links(scan.Links.begin(), scan.Links.end());
    RoundView view;
    view.Stored.reserve(stored.size());
    std::size_t live = 0;
    for (const LocalEntry& e : stored) {
        if (!scannablePath(e.Path)) {
            continue;
        }
        if (behindLink(e.Path, links)) {
            view.Carried.push_back(e);
            continue;
        }
        if (e.State != kStateDeleted) {
            ++live;
        }
        view.Stored.push_back(e);
    }
    if (scan.Files.empty() && live > 0) {
        view.Halt = emptiedRootMessage(live);
        view.Stored.clear();
        view.Carried.clear();
        return view;
    }
    // The one place where what the service names is checked: a path the
    // scan would never meet, or one outside the root, is left alone whatever
    // the service says about it, as is one behind a link.
    view.Remote.reserve(remote.size());
    for (const FileEntry& r : remote) {
        if (scannablePath(r.Path) && !behindLink(r.Path, links)) {
            view.Remote.push_back(r);
        }
    }
    return view;
}

}  // namespace vornlet::sync
