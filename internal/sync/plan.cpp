#include "internal/sync/plan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <type_traits>

namespace vornlet::sync {

namespace {

// Positions in a list by path, for lists of a hundred thousand entries: one
// array of 8-byte slots probed in order (no allocation per entry, no chain
// of nodes to walk, 2 MiB at 100,000 entries), each slot holding the upper
// half of the path's hash beside the position, so that texts are compared
// only on a match. Adding a path again moves it to the later position, and
// the earlier one no longer counts (`counts`); `seen` marks positions a
// lookup found, for the passes that ask "did the other list have this
// path?". Positions are 32-bit: four billion entries are past any tree.
template <class Entry>
class PathIndex {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    explicit PathIndex(const std::vector<Entry>& list)
        : list_(list),
          mask_(std::bit_ceil(std::max<std::size_t>(16, 2 * list.size())) - 1),
          slots_(mask_ + 1),
          counts(list.size(), 0),
          seen(list.size(), 0) {}

    // Every position in order, as add() for each in turn. The slot of each
    // path is asked for a few paths ahead: over a list too large for the
    // caches, the look-ups at random places in the table then overlap
    // instead of waiting one after another.
    void addAll() {
        constexpr std::size_t kAhead = 16;
        const std::size_t n = list_.size();
        std::array<std::size_t, kAhead> ahead{};
        auto hashAt = [this](std::size_t pos) {
            const std::size_t h = hashOf(list_[pos].Path);
            __builtin_prefetch(&slots_[h & mask_], 1);
            return h;
        };
        for (std::size_t pos = 0; pos < std::min(n, kAhead); ++pos) {
            ahead[pos] = hashAt(pos);
        }
        for (std::size_t pos = 0; pos < n; ++pos) {
            const std::size_t h = ahead[pos % kAhead];
            if (pos + kAhead < n) {
                ahead[pos % kAhead] = hashAt(pos + kAhead);
            }
            insert(static_cast<std::uint32_t>(pos), h);
        }
    }

private:
    static std::size_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

    void insert(std::uint32_t pos, std::size_t h) {
        const std::string_view path = list_[pos].Path;
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.pos == kNone) {
                s = Slot{tag, pos};
                counts[pos] = 1;
                return;
            }
            if (s.tag == tag && list_[s.pos].Path == path) {
                counts[s.pos] = 0;
                s.pos = pos;
                counts[pos] = 1;
                return;
            }
        }
    }

public:
    // The position that counts for `path`, marked seen; kNone when absent.
    std::uint32_t find(std::string_view path) {
        // Two lists in one order (the scan's, and the index saved in it)
        // meet their paths one after the other: the entry after the last one
        // found is tried first, which spares the table's random memory
        // access per path once the lists outgrow the caches. It is the
        // answer only when it is the entry that counts for its path.
        if (const std::uint32_t next = last_ + 1; next < counts.size() && counts[next] && list_[next].Path == path) {
            seen[next] = 1;
            last_ = next;
            return next;
        }
        const std::size_t h = std::hash<std::string_view>{}(path);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.pos == kNone) {
                return kNone;
            }
            if (s.tag == tag && list_[s.pos].Path == path) {
                seen[s.pos] = 1;
                last_ = s.pos;
                return s.pos;
            }
        }
    }

private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t pos = kNone;
    };
    const std::vector<Entry>& list_;  // outlives the index
    std::size_t mask_;
    std::vector<Slot> slots_;
    std::uint32_t last_ = kNone;  // the position last found; kNone + 1 is 0

public:
    std::vector<char> counts;  // by position: the entry that counts for its path
    std::vector<char> seen;    // by position: found by a lookup
};

// The manifest by path: the later of two records for a path counts.
PathIndex<FileEntry> remoteIndex(const std::vector<FileEntry>& remote) {
    PathIndex byPath(remote);
    byPath.addAll();
    return byPath;
}

// BuildLocal for a scan to copy from (const) or to take the records of.
template <class Scanned>
std::vector<LocalEntry> buildLocal(Scanned& scanned, const std::vector<LocalEntry>& stored) {
    PathIndex byPath(stored);
    byPath.addAll();

    // Every lookup first (each marks the stored entry as present in the
    // scan), so that the result is made exactly as long as it will be: room
    // for every stored entry besides the files would double the list in the
    // usual round, where nearly all of them are met again.
    std::vector<std::uint32_t> found(scanned.size());
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        found[i] = byPath.find(scanned[i].Path);
    }
    // Only the entry that counts for its path (the last one) speaks.
    auto gone = [&](std::size_t i) { return byPath.counts[i] && !byPath.seen[i] && stored[i].State != kStateDeleted; };
    std::size_t deleted = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        deleted += gone(i) ? 1 : 0;
    }
    std::vector<LocalEntry> out;
    out.reserve(scanned.size() + deleted);
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        auto& f = scanned[i];
        LocalEntry e;
        e.Size = f.Size;
        if (const std::uint32_t pos = found[i]; pos != byPath.kNone) {
            e.BaseRevision = stored[pos].BaseRevision;
            e.BaseSHA256 = stored[pos].BaseSHA256;
            e.State = std::string(f.SHA256 == e.BaseSHA256 ? kStateClean : kStateModified);
        } else {
            e.State = std::string(kStateModified);
        }
        if constexpr (std::is_const_v<Scanned>) {
            e.Path = f.Path;
            e.CurrentSHA256 = f.SHA256;
        } else {
            e.Path = std::move(f.Path);
            e.CurrentSHA256 = std::move(f.SHA256);
        }
        out.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!gone(i)) {
            continue;
        }
        const LocalEntry& s = stored[i];
        LocalEntry e;
        e.Path = s.Path;
        e.BaseRevision = s.BaseRevision;
        e.BaseSHA256 = s.BaseSHA256;
        e.State = std::string(kStateDeleted);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::vector<LocalEntry> BuildLocal(const std::vector<FileEntry>& scanned, const std::vector<LocalEntry>& stored) {
    return buildLocal(scanned, stored);
}

std::vector<LocalEntry> BuildLocal(std::vector<FileEntry>&& scanned, const std::vector<LocalEntry>& stored) {
    std::vector<LocalEntry> out = buildLocal(scanned, stored);
    letGo(scanned);
    return out;
}

std::vector<LocalEntry> BuildLocal(std::vector<FileEntry>&& scanned, std::vector<LocalEntry>&& stored) {
    // What the result needs of the stored index is taken out first, and the
    // index let go before the result is made: over a large tree the scan,
    // the index and the result side by side were the round's peak.
    struct Base {
        std::int64_t revision = 0;
        Digest digest;
        bool known = false;
    };
    std::vector<Base> bases(scanned.size());
    std::vector<LocalEntry> gone;
    {
        PathIndex byPath(stored);
        byPath.addAll();
        for (std::size_t i = 0; i < scanned.size(); ++i) {
            if (const std::uint32_t pos = byPath.find(scanned[i].Path); pos != byPath.kNone) {
                bases[i] = Base{stored[pos].BaseRevision, stored[pos].BaseSHA256, true};
            }
        }
        // Only the entry that counts for its path (the last one) speaks.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (byPath.counts[i] && !byPath.seen[i] && stored[i].State != kStateDeleted) {
                LocalEntry& s = stored[i];
                LocalEntry e;
                e.Path = std::move(s.Path);
                e.BaseRevision = s.BaseRevision;
                e.BaseSHA256 = std::move(s.BaseSHA256);
                e.State = std::string(kStateDeleted);
                gone.push_back(std::move(e));
            }
        }
    }
    letGo(stored);
    std::vector<LocalEntry> out;
    out.reserve(scanned.size() + gone.size());
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        FileEntry& f = scanned[i];
        Base& b = bases[i];
        LocalEntry e;
        e.Path = std::move(f.Path);
        e.Size = f.Size;
        if (b.known) {
            e.BaseRevision = b.revision;
            e.State = std::string(f.SHA256 == b.digest ? kStateClean : kStateModified);
            e.BaseSHA256 = std::move(b.digest);
        } else {
            e.State = std::string(kStateModified);
        }
        e.CurrentSHA256 = std::move(f.SHA256);
        out.push_back(std::move(e));
    }
    letGo(scanned);
    letGo(bases);
    std::move(gone.begin(), gone.end(), std::back_inserter(out));
    return out;
}

Plan Diff(const std::vector<LocalEntry>& local, const std::vector<FileEntry>& remote) {
    PathIndex byPath = remoteIndex(remote);

    Plan plan;
    for (const LocalEntry& l : local) {
        // Marks the remote record as known locally.
        const std::uint32_t pos = byPath.find(l.Path);
        const FileEntry* r = pos == byPath.kNone ? nullptr : &remote[pos];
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
    for (std::size_t i = 0; i < remote.size(); ++i) {
        if (remote[i].Deleted || byPath.seen[i] || !byPath.counts[i]) {
            continue;
        }
        plan.Downloads.push_back(remote[i]);
    }
    return plan;
}

std::vector<LocalEntry> Agreements(const std::vector<LocalEntry>& local, const std::vector<FileEntry>& remote) {
    // Few paths are modified in a round, so the table is made of those and
    // the manifest walked once in order, from its end, where the record that
    // counts for a path stands: no table of the whole manifest (Diff has
    // just made one) and no random access into it.
    struct Modified {
        std::string_view Path;
        std::uint32_t local;
    };
    std::vector<Modified> modified;
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i].State == kStateModified) {
            modified.push_back({local[i].Path, static_cast<std::uint32_t>(i)});
        }
    }
    if (modified.empty()) {
        return {};
    }
    PathIndex byPath(modified);
    byPath.addAll();
    // By position in `local`, so that the result keeps local's order.
    std::vector<std::pair<std::uint32_t, const FileEntry*>> agreed;
    std::vector<char> met(modified.size(), 0);
    for (std::size_t i = remote.size(); i-- > 0;) {
        const FileEntry& r = remote[i];
        const std::uint32_t pos = byPath.find(r.Path);
        if (pos == byPath.kNone || met[pos]) {
            continue;
        }
        met[pos] = 1;
        const LocalEntry& l = local[modified[pos].local];
        if (!r.Deleted && r.Revision > 0 && r.Revision != l.BaseRevision && r.SHA256 == l.CurrentSHA256) {
            agreed.emplace_back(modified[pos].local, &r);
        }
    }
    std::sort(agreed.begin(), agreed.end());
    std::vector<LocalEntry> out;
    out.reserve(agreed.size());
    for (const auto& [at, r] : agreed) {
        out.push_back(clean(local[at].Path, r->Revision, r->SHA256));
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

std::string ConflictName(std::string_view path, std::string_view side, std::chrono::system_clock::time_point time,
                         unsigned attempt) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> tod(secs - day);

    std::string suffix = ".conflict-";
    suffix += side;
    suffix.push_back('-');
    appendPadded(suffix, static_cast<int>(ymd.year()), 4);
    appendPadded(suffix, static_cast<unsigned>(ymd.month()), 2);
    appendPadded(suffix, static_cast<unsigned>(ymd.day()), 2);
    suffix.push_back('T');
    appendPadded(suffix, tod.hours().count(), 2);
    appendPadded(suffix, tod.minutes().count(), 2);
    appendPadded(suffix, tod.seconds().count(), 2);
    suffix.push_back('Z');

    // Room for "-NN": a long name is cut alike for every attempt, so that its
    // copies still list together.
    constexpr std::size_t kCounterRoom = 3;
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = path.substr(nameStart);
    if (name.size() + suffix.size() + kCounterRoom > kNameMax) {
        std::size_t keep = kNameMax - suffix.size() - kCounterRoom;
        // Never inside a character: a UTF-8 continuation byte is 10xxxxxx.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        name = name.substr(0, keep);
    }

    std::string out(path.substr(0, nameStart));
    out += name;
    out += suffix;
    if (attempt > 0) {
        out.push_back('-');
        appendPadded(out, static_cast<long long>(attempt) + 1, 2);
    }
    return out;
}

}  // namespace vornlet::sync
