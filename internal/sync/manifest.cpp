#include "internal/sync/manifest.h"

#include <unordered_map>
#include <unordered_set>


namespace vornlet::sync {

std::vector<LocalEntry> BuildLocal(const std::vector<FileEntry>& scanned, const std::vector<LocalEntry>& stored) {
    // Keys view into the inputs, which outlive both lookups.
    std::unordered_map<std::string_view, const LocalEntry*> byPath;
    byPath.reserve(stored.size());
    for (const LocalEntry& s : stored) {
        byPath.insert_or_assign(std::string_view(s.Path), &s);
    }
    std::unordered_set<std::string_view> present;
    present.reserve(scanned.size());

    std::vector<LocalEntry> out;
    out.reserve(scanned.size() + stored.size());
    for (const FileEntry& f : scanned) {
        present.insert(f.Path);
        LocalEntry e;
        e.Path = f.Path;
        e.Size = f.Size;
        e.CurrentSHA256 = f.SHA256;
        if (auto it = byPath.find(f.Path); it != byPath.end()) {
            e.BaseRevision = it->second->BaseRevision;
            e.BaseSHA256 = it->second->BaseSHA256;
            e.State = std::string(f.SHA256 == e.BaseSHA256 ? kStateClean : kStateModified);
        } else {
            e.State = std::string(kStateModified);
        }
        out.push_back(std::move(e));
    }
    for (const LocalEntry& s : stored) {
        if (present.contains(s.Path)) {
            continue;
        }
        // Only the entry that counts for its path (the last one) speaks.
        if (byPath.at(s.Path) != &s) {
            continue;
        }
        if (s.State == kStateDeleted) {
            continue;
        }
        LocalEntry e;
        e.Path = s.Path;
        e.BaseRevision = s.BaseRevision;
        e.BaseSHA256 = s.BaseSHA256;
        e.State = std::string(kStateDeleted);
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

using RemoteLookup = std::unordered_map<std::string_view, const FileEntry*>;

// The record that counts for each path: the later of two wins.
RemoteLookup lookupRemote(const std::vector<FileEntry>& remote) {
    RemoteLookup byPath;
    byPath.reserve(remote.size());
    for (const FileEntry& r : remote) {
        byPath.insert_or_assign(std::string_view(r.Path), &r);
    }
    return byPath;
}

}  // namespace

Plan Diff(const std::vector<LocalEntry>& local, const std::vector<FileEntry>& remote) {
    const RemoteLookup byPath = lookupRemote(remote);
    std::unordered_set<std::string_view> known;
    known.reserve(local.size());

    Plan plan;
    for (const LocalEntry& l : local) {
        known.insert(l.Path);
        const auto it = byPath.find(l.Path);
        const FileEntry* r = it == byPath.end() ? nullptr : it->second;
        const bool changed = r != nullptr && (r->Deleted || r->Revision != l.BaseRevision);

        if (l.State == kStateClean) {
            if (!changed) {
                continue;
            }
            if (r->Deleted) {
                plan.LocalDeletes.push_back(*r);
            } else {
                plan.Downloads.push_back(*r);
            }
        } else if (l.State == kStateModified) {
            if (!changed) {
                plan.Uploads.push_back(l);
            } else if (r->Deleted) {
                // The local edit outlives the remote deletion: it is sent
                // again on top of the marker's revision.
                LocalEntry up = l;
                up.BaseRevision = r->Revision;
                plan.Uploads.push_back(std::move(up));
            } else if (r->SHA256 != l.CurrentSHA256) {
                plan.Conflicts.push_back(Conflict{l.Path, l.CurrentSHA256, r->SHA256});
            }
        } else if (l.State == kStateDeleted) {
            if (!changed) {
                plan.RemoteDeletes.push_back(l);
            } else if (!r->Deleted) {
                plan.Conflicts.push_back(Conflict{l.Path, "", r->SHA256});
            }
        }
    }
    // Remote-only records, each path once, in the order of the record that
    // counts for it.
    for (const FileEntry& r : remote) {
        if (r.Deleted || known.contains(r.Path)) {
            continue;
        }
        const auto it = byPath.find(r.Path);
        if (it == byPath.end() || it->second != &r) {
            continue;
        }
        plan.Downloads.push_back(r);
    }
    return plan;
}

std::vector<LocalEntry> Agreements(const std::vector<LocalEntry>& local, const std::vector<FileEntry>& remote) {
    const RemoteLookup byPath = lookupRemote(remote);
    std::vector<LocalEntry> out;
    for (const LocalEntry& l : local) {
        if (l.State != kStateModified) {
            continue;
        }
        const auto it = byPath.find(l.Path);
        if (it == byPath.end()) {
            continue;
        }
        const FileEntry& r = *it->second;
        if (!r.Deleted && r.Revision > 0 && r.Revision != l.BaseRevision && r.SHA256 == l.CurrentSHA256) {
            out.push_back(clean(l.Path, r.Revision, r.SHA256));
        }
    }
    return out;
}

namespace {

void appendPadded(std::string& out, long long value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) {
        out.push_back('-');
    }
    for (int i = static_cast<int>(digits.size()); i < width; ++i) {
        out.push_back('0');
    }
    out += digits;
}

}  // namespace

std::string ConflictName(std::string_view path, std::string_view side, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> tod(secs - day);

    std::string out(path);
    out += ".conflict-";
    out += side;
    out.push_back('-');
    appendPadded(out, static_cast<int>(ymd.year()), 4);
    appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
    appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    appendPadded(out, tod.hours().count(), 2);
    appendPadded(out, tod.minutes().count(), 2);
    appendPadded(out, tod.seconds().count(), 2);
    out.push_back('Z');
    return out;
}

}  // namespace vornlet::sync
