#include "devserver/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_set>

#include "devserver/auth.h"
#include "devserver/service.h"

namespace vornlet::devserver {

namespace {

using base::ErrorKind;
using base::fail;

// A file whose change time is this close to the moment its reading began
// is hashed again at the next look: a write right after the read could
// leave the same times behind on a file system with coarse timestamps.
constexpr std::int64_t kSettleNs = 2'000'000'000;
// How often a file that changes while it is read is read again before the
// caller is told so.
constexpr int kReadAttempts = 3;
// Up to this many folders that gained names in one commit are flushed one
// by one; more, and the file system is flushed at once.
constexpr std::size_t kFolderFlushes = 4;

std::int64_t realtimeNs() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return toNs(t);
}

// The digest cache's key of a stat result.
struct StatKey {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const StatKey&) const = default;
};

StatKey keyOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size), toNs(st.st_mtim),
            toNs(st.st_ctim)};
}

StatKey keyOf(const StoredFile& f) { return {f.inode, f.size, f.mtimeNs, f.ctimeNs}; }

// The record describes the file with these stat values.
bool describes(const StoredFile* f, const struct stat& st) {
    return f != nullptr && !f->deleted && keyOf(*f) == keyOf(st);
}

// ... and its digest can be trusted without reading the file.
bool cacheHit(const StoredFile* f, const struct stat& st) { return describes(f, st) && !f->recheck; }

std::string bytesText(std::int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

bool isCanonicalPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos) {
        return false;
    }
    for (const auto& part : splitPath(path)) {
        if (part.empty() || part == "." || part == ".." || part.starts_with(kTempPrefix)) {
            return false;
        }
    }
    return true;
}

// ---- Store ----

struct Store::Refreshed {
    Look look = Look::Absent;
    UniqueFd fd;       // Present: the file, read from its start
    StoredFile entry;  // Present: its record
};

base::Result<std::unique_ptr<Store>> Store::open(const std::string& workspace, const std::string& stateDir,
                                                 std::int64_t capacity) {
    std::unique_ptr<Store> s(new Store());
    s->capacity_ = capacity;
    auto stem = randomToken();
    if (!stem) {
        return fail(stem.error());
    }
    s->tempStem_ = stem->substr(0, 8);
    s->rootFd_.reset(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!s->rootFd_.valid()) {
        return fail(sysError("open workspace " + workspace, errno));
    }
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    if (ec) {
        return fail(ErrorKind::Io, "create state directory " + stateDir + ": " + ec.message());
    }
    // Two servers on one state would each trust their own memory of it.
    const std::string lockPath = stateDir + "/lock";
    s->lockFd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!s->lockFd_.valid()) {
        return fail(sysError("open " + lockPath, errno));
    }
    if (::flock(s->lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return fail(ErrorKind::Io, "state directory " + stateDir + " is in use by another vornlet-devserver");
        }
        return fail(sysError("lock " + lockPath, errno));
    }
    // Uploads cut short by a crash left their temporaries behind; with the
    // state ours alone, no upload of another process can be under way. One
    // left behind only takes space: it is never listed.
    if (auto st = clearTemporaries(s->rootFd_.get()); !st) {
        logLine("store: clearing cut-short uploads: " + st.error().message());
    }
    const std::string dbPath = stateDir + "/store.sqlite";
    auto db = Database::open(dbPath);
    if (!db) {
        return fail(db.error());
    }
    s->db_ = std::move(*db);
    std::lock_guard lock(s->mu_);
    if (auto st = s->loadLocked(); !st) {
        return fail(base::Error::wrap(dbPath + ": " + st.error().message(), st.error()));
    }
    return s;
}

Store::~Store() = default;

std::int64_t Store::nowNs() const { return nowNs_ ? nowNs_() : realtimeNs(); }

base::Status Store::loadLocked() {
    files_.clear();
    lastRevision_ = 0;
    liveBytes_ = 0;
    auto contents = db_->load();
    if (!contents) {
        return fail(contents.error());
    }
    std::int64_t live = 0;
    for (auto& f : contents->files) {
        live += f.deleted ? 0 : f.size;
        std::string path = f.path;
        files_.emplace(std::move(path), std::move(f));
    }
    lastRevision_ = contents->lastRevision;
    storedRevision_ = lastRevision_;
    liveBytes_ = live;
    return {};
}

base::Status Store::transactLocked(const std::function<base::Status()>& body) {
    base::Status result;
    {
        auto txn = Transaction::begin(*db_);
        if (!txn) {
            return fail(base::Error::wrap("database: " + txn.error().message(), txn.error()));
        }
        result = body();
        // The counter is written once for all the revisions the body drew.
        if (result && lastRevision_ != storedRevision_) {
            if (auto st = db_->setLastRevision(lastRevision_); !st) {
                result = fail(base::Error::wrap("database: " + st.error().message(), st.error()));
            }
        }
        if (result) {
            auto committed = txn->commit();
            if (committed) {
                storedRevision_ = lastRevision_;
                return committed;
            }
            result = fail(base::Error::wrap("database: " + committed.error().message(), committed.error()));
        }
    }
    // Rolled back (the transaction's owner did that on its way out): what
    // the body changed in memory goes too. Revisions it drew were never
    // handed out and may be drawn again.
    if (auto st = loadLocked(); !st) {
        logLine("store: reloading after a failed transaction: " + st.error().message());
    }
    return result;
}

base::Result<std::int64_t> Store::nextRevisionLocked() {
    // Drawn in memory; transactLocked stores the counter with the records.
    return ++lastRevision_;
}

base::Status Store::putRecordLocked(StoredFile next) {
    if (auto st = db_->putFile(next); !st) {
        return fail(base::Error::wrap("database: " + st.error().message(), st.error()));
    }
    auto it = files_.find(next.path);
    const std::int64_t before = (it == files_.end() || it->second.deleted) ? 0 : it->second.size;
    liveBytes_ += (next.deleted ? 0 : next.size) - before;
    if (it == files_.end()) {
        std::string path = next.path;
        files_.emplace(std::move(path), std::move(next));
    } else {
        it->second = std::move(next);
    }
    return {};
}

base::Status Store::markDeletedLocked(const std::string& path) {
    StoredFile f;
    f.path = path;
    f.deleted = true;
    auto revision = nextRevisionLocked();
    if (!revision) {
        return fail(revision.error());
    }
    f.revision = *revision;
    return putRecordLocked(std::move(f));
}

base::Status Store::applyDigestLocked(const std::string& path, const struct stat& st, const std::string& digest,
                                      std::int64_t readStartNs) {
    const auto it = files_.find(path);
    StoredFile next;
    if (it != files_.end()) {
        next = it->second;
    }
    next.path = path;
    if (it == files_.end() || next.deleted || next.sha256 != digest) {
        auto revision = nextRevisionLocked();
        if (!revision) {
            return fail(revision.error());
        }
        next.revision = *revision;
    }
    next.sha256 = digest;
    next.deleted = false;
    const StatKey key = keyOf(st);
    next.size = key.size;
    next.inode = key.inode;
    next.mtimeNs = key.mtimeNs;
    next.ctimeNs = key.ctimeNs;
    next.recheck = key.ctimeNs >= readStartNs - kSettleNs;
    if (it != files_.end() && next == it->second) {
        return {};
    }
    return putRecordLocked(std::move(next));
}

std::string Store::spaceRefusalLocked(const std::string& path, std::int64_t size) const {
    const auto it = files_.find(path);
    const std::int64_t replaced = (it == files_.end() || it->second.deleted) ? 0 : it->second.size;
    const std::int64_t others = liveBytes_.load() - replaced;
    if (size <= capacity_ && others <= capacity_ - size) {
        return {};
    }
    const std::int64_t free = std::max<std::int64_t>(0, capacity_ - others);
    return "disk limit: needs " + bytesText(size) + ", " + bytesText(free) + " left";
}

std::string Store::spaceRefusal(const std::string& path, std::int64_t size) {
    std::lock_guard lock(mu_);
    return spaceRefusalLocked(path, size);
}

base::Result<Store::Refreshed> Store::refreshPath(Folders& folders, const std::string& path) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        struct stat st {};
        auto fd = openRegular(folders, path, st);
        if (!fd) {
            return fail(fd.error());
        }
        if (fd->get() < 0) {
            std::lock_guard lock(mu_);
            const auto known = files_.find(path);
            if (known == files_.end() || known->second.deleted) {
                return Refreshed{};
            }
            bool appeared = false;
            auto done = transactLocked([&]() -> base::Status {
                auto probe = probePath(folders, path);
                if (!probe) {
                    return fail(probe.error());
                }
                appeared = probe->regular;
                const auto it = files_.find(path);
                if (!appeared && it != files_.end() && !it->second.deleted) {
                    return markDeletedLocked(path);
                }
                return {};
            });
            if (!done) {
                return fail(done.error());
            }
            if (appeared) {
                continue;
            }
            return Refreshed{};
        }
        {
            std::lock_guard lock(mu_);
            const auto it = files_.find(path);
            if (it != files_.end() && cacheHit(&it->second, st)) {
                return Refreshed{Look::Present, std::move(*fd), it->second};
            }
        }
        if (hashHook_) {
            hashHook_(path);
        }
        const std::int64_t readStart = nowNs();
        auto digest = hashFd(fd->get(), path);
        if (!digest) {
            return fail(digest.error());
        }
        struct stat after {};
        if (::fstat(fd->get(), &after) != 0) {
            return fail(sysError("stat " + path, errno));
        }
        if (keyOf(after) != keyOf(st)) {
            continue;
        }
        std::lock_guard lock(mu_);
        bool same = false;
        auto done = transactLocked([&]() -> base::Status {
            // The path must still name the file that was read.
            auto probe = probePath(folders, path);
            if (!probe) {
                return fail(probe.error());
            }
            same = probe->regular && keyOf(probe->st) == keyOf(st);
            if (same) {
                return applyDigestLocked(path, st, *digest, readStart);
            }
            return {};
        });
        if (!done) {
            return fail(done.error());
        }
        if (same) {
            if (::lseek(fd->get(), 0, SEEK_SET) != 0) {
                return fail(sysError("seek " + path, errno));
            }
            return Refreshed{Look::Present, std::move(*fd), files_.at(path)};
        }
    }
    return Refreshed{Look::Unsettled, {}, {}};
}

base::Result<std::vector<StoredFile>> Store::manifest() {
    // 1. List without the lock.
    auto walked = walkWorkspace(rootFd_.get());
    if (!walked) {
        return fail(walked.error());
    }
    const std::vector<Seen>& seen = *walked;
    Folders folders(rootFd_.get());
    std::vector<std::size_t> toHash;
    {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto it = files_.find(seen[i].path);
            if (!cacheHit(it == files_.end() ? nullptr : &it->second, seen[i].st)) {
                toHash.push_back(i);
            }
        }
    }
    // 2. Hash what the cache does not know, still without the lock.
    struct Hashed {
        std::size_t index = 0;
        bool gone = false;     // no regular file there any more
        bool settled = false;  // unchanged while it was read
        struct stat st {};
        std::string digest;
        std::int64_t readStart = 0;
    };
    std::vector<Hashed> hashed;
    hashed.reserve(toHash.size());
    for (const std::size_t i : toHash) {
        Hashed h;
        h.index = i;
        auto fd = openRegular(folders, seen[i].path, h.st);
        if (!fd) {
            return fail(fd.error());
        }
        if (fd->get() < 0) {
            h.gone = true;
        } else {
            if (hashHook_) {
                hashHook_(seen[i].path);
            }
            h.readStart = nowNs();
            auto digest = hashFd(fd->get(), seen[i].path);
            if (!digest) {
                return fail(digest.error());
            }
            struct stat after {};
            if (::fstat(fd->get(), &after) != 0) {
                return fail(sysError("stat " + seen[i].path, errno));
            }
            h.digest = std::move(*digest);
            h.settled = keyOf(after) == keyOf(h.st);
        }
        hashed.push_back(std::move(h));
    }
    // 3. Record under the lock what still holds.
    std::lock_guard lock(mu_);
    std::unordered_set<std::string_view> present;
    present.reserve(seen.size());
    for (const auto& s : seen) {
        present.insert(s.path);
    }
    for (const auto& h : hashed) {
        if (h.gone) {
            present.erase(seen[h.index].path);
        }
    }
    std::vector<std::string> missing;
    for (const auto& [path, f] : files_) {
        if (!f.deleted && !present.contains(path)) {
            missing.push_back(path);
        }
    }
    const bool anySettled = std::any_of(hashed.begin(), hashed.end(), [](const Hashed& h) { return h.settled; });
    if (anySettled || !missing.empty()) {
        auto done = transactLocked([&]() -> base::Status {
            for (const auto& h : hashed) {
                if (!h.settled) {
                    // Being written: the record stays as it was until the
                    // file holds still.
                    continue;
                }
                const std::string& path = seen[h.index].path;
                auto probe = probePath(folders, path);
                if (!probe) {
                    return fail(probe.error());
                }
                // Changed since it was read (a put, the shell): the next
                // look takes it.
                if (probe->regular && keyOf(probe->st) == keyOf(h.st)) {
                    if (auto st = applyDigestLocked(path, h.st, h.digest, h.readStart); !st) {
                        return st;
                    }
                }
            }
            for (const auto& path : missing) {
                // A put may have made it since the listing.
                auto probe = probePath(folders, path);
                if (!probe) {
                    return fail(probe.error());
                }
                if (!probe->regular) {
                    if (auto st = markDeletedLocked(path); !st) {
                        return st;
                    }
                }
            }
            return {};
        });
        if (!done) {
            return fail(done.error());
        }
    }
    std::vector<StoredFile> out;
    out.reserve(files_.size());
    for (const auto& [path, f] : files_) {
        out.push_back(f);
    }
    return out;
}

base::Result<std::unique_ptr<Upload>> Store::beginUpload(std::int64_t announcedSize) {
    std::unique_ptr<Upload> u(new Upload());
    u->rootFd_ = rootFd_.get();
    u->announced_ = announcedSize;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A random part drawn once and a count: names nobody can guess,
        // without drawing randomness for every upload.
        char count[17];
        std::snprintf(count, sizeof count, "%08llx",
                      static_cast<unsigned long long>(tempCount_.fetch_add(1) & 0xffffffffULL));
        std::string name = std::string(kTempPrefix) + tempStem_ + count;
        const int fd = ::openat(rootFd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            u->fd_.reset(fd);
            u->name_ = std::move(name);
            return u;
        }
        if (errno != EEXIST) {
            return fail(sysError("create temporary file", errno));
        }
    }
    return fail(ErrorKind::Io, "create temporary file: no free name");
}

base::Result<Outcome> Store::commitUpload(Upload& upload, const std::string& path, std::int64_t size,
                                          const std::string& sha256, std::int64_t baseRevision) {
    Staged one{&upload, &path, size, &sha256, baseRevision};
    return std::move(commitStaged(std::span<Staged>(&one, 1)).front());
}

std::vector<base::Result<Outcome>> Store::commitUploads(std::vector<PendingUpload>& batch) {
    std::vector<Staged> staged;
    staged.reserve(batch.size());
    for (PendingUpload& u : batch) {
        staged.push_back({u.upload.get(), &u.path, u.size, &u.sha256, u.baseRevision});
    }
    return commitStaged(staged);
}

std::vector<base::Result<Outcome>> Store::commitStaged(std::span<Staged> batch) {
    std::vector<std::optional<base::Result<Outcome>>> results(batch.size());
    std::vector<std::string> digests(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Staged& u = batch[i];
        if (!isCanonicalPath(*u.path)) {
            results[i] = Outcome{0, "invalid path"};
            continue;
        }
        auto digest = u.upload->md_.finish();
        if (!digest) {
            results[i] = fail(digest.error());
        } else if (u.upload->size_ != u.size || *digest != *u.sha256) {
            results[i] = Outcome{0, "digest mismatch"};
        } else {
            digests[i] = std::move(*digest);
        }
    }
    auto open = [&results](std::size_t i) { return !results[i].has_value(); };
    // The contents reach the disk before any name points at them: one flush
    // of the file system for several, which costs about what one file's
    // flush does.
    std::size_t live = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        live += open(i) ? 1 : 0;
    }
    base::Status flushed;
    if (live == 1) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (open(i)) {
                flushed = syncFd(batch[i].upload->fd_.get(), batch[i].upload->name_);
            }
        }
    } else if (live > 1 && ::syncfs(rootFd_.get()) != 0) {
        flushed = fail(sysError("flush the workspace", errno));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (open(i) && !flushed) {
            results[i] = fail(flushed.error());
        }
    }
    // Changes the shell made since the last manifest count before the base
    // revisions are judged; any hashing happens here, before the lock. A
    // path with no live record needs none: whatever the shell put there
    // since fails the check below as a conflict all the same, and the next
    // look records it.
    std::vector<bool> recorded(batch.size());
    {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto it = files_.find(*batch[i].path);
            recorded[i] = it != files_.end() && !it->second.deleted;
        }
    }
    Folders folders(rootFd_.get());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (open(i) && recorded[i]) {
            if (auto r = refreshPath(folders, *batch[i].path); !r) {
                results[i] = fail(r.error());
            }
        }
    }
    std::lock_guard lock(mu_);
    auto done = transactLocked([&]() -> base::Status {
        // The folders that gained a name, each with one of the paths put
        // there; flushed at the end.
        std::map<std::string, const std::string*> named;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!open(i)) {
                continue;
            }
            const Staged& u = batch[i];
            const std::string& path = *u.path;
            auto probe = probePath(folders, path);
            if (!probe) {
                results[i] = fail(probe.error());
                continue;
            }
            const auto it = files_.find(path);
            const StoredFile* rec = it == files_.end() ? nullptr : &it->second;
            // Changed again since the refresh: someone is writing it right now.
            const bool known = probe->regular ? describes(rec, probe->st) : (rec == nullptr || rec->deleted);
            const std::int64_t current = rec == nullptr ? 0 : rec->revision;
            if (!known || u.baseRevision != current) {
                results[i] = Outcome{0, "conflict"};
                continue;
            }
            if (std::string refusal = spaceRefusalLocked(path, u.size); !refusal.empty()) {
                results[i] = Outcome{0, std::move(refusal)};
                continue;
            }
            const auto parts = splitPath(path);
            auto dir = folders.parentOf(parts, true);
            if (!dir) {
                results[i] = fail(dir.error());
                continue;
            }
            // A folder of that name gives way only when it holds nothing (a
            // client replaced it by a file and removed its files first, or
            // the shell emptied it): rmdir refuses one that holds anything.
            if (S_ISDIR(probe->st.st_mode)) {
                if (::unlinkat(*dir, parts.back().c_str(), AT_REMOVEDIR) != 0) {
                    if (errno != ENOTEMPTY && errno != EEXIST) {
                        results[i] = fail(sysError("rmdir " + path, errno));
                    } else {
                        results[i] = Outcome{0, "a folder of that name holds files"};
                    }
                    continue;
                }
                // It may be one of the folders kept.
                folders.forget();
                dir = folders.parentOf(parts, true);
                if (!dir) {
                    results[i] = fail(dir.error());
                    continue;
                }
            }
            // RACE: the shell can still write the target between the check
            // above and the rename; that edit is replaced, as with any two
            // writers of one file. So can a write between the rename and
            // the stat below, which the record would then take for ours.
            int renamed = ::renameat(rootFd_.get(), u.upload->name_.c_str(), *dir, parts.back().c_str());
            if (renamed != 0 && errno == ENOENT) {
                // A folder kept from earlier in the batch went meanwhile.
                folders.forget();
                dir = folders.parentOf(parts, true);
                if (!dir) {
                    results[i] = fail(dir.error());
                    continue;
                }
                renamed = ::renameat(rootFd_.get(), u.upload->name_.c_str(), *dir, parts.back().c_str());
            }
            if (renamed != 0) {
                results[i] = fail(sysError("rename to " + path, errno));
                continue;
            }
            u.upload->committed_ = true;
            struct stat st {};
            if (::fstat(u.upload->fd_.get(), &st) != 0) {
                return fail(sysError("stat " + path, errno));
            }
            auto revision = nextRevisionLocked();
            if (!revision) {
                return fail(revision.error());
            }
            StoredFile f;
            f.path = path;
            f.revision = *revision;
            f.sha256 = digests[i];
            f.size = u.size;
            const StatKey key = keyOf(st);
            f.inode = key.inode;
            f.mtimeNs = key.mtimeNs;
            f.ctimeNs = key.ctimeNs;
            if (auto put = putRecordLocked(std::move(f)); !put) {
                return put;
            }
            results[i] = Outcome{*revision, {}};
            named.try_emplace(parts.size() == 1 ? std::string() : path.substr(0, path.rfind('/')), &path);
        }
        // The names are on the disk before the records that tell of them:
        // a few folders flushed one by one cost less than the file system
        // at once, which waits for everything anyone wrote to it.
        bool whole = named.size() > kFolderFlushes;
        for (auto it = named.begin(); !whole && it != named.end(); ++it) {
            const auto& [name, path] = *it;
            auto dir = folders.parentOf(splitPath(*path), false);
            if (!dir) {
                // Gone since (the shell): what it held is flushed with the
                // rest.
                whole = true;
                break;
            }
            if (auto st = syncFd(*dir, "directory of " + (name.empty() ? std::string(".") : name)); !st) {
                return st;
            }
        }
        if (whole && ::syncfs(rootFd_.get()) != 0) {
            return fail(sysError("flush the workspace", errno));
        }
        return {};
    });
    std::vector<base::Result<Outcome>> out;
    out.reserve(batch.size());
    for (auto& r : results) {
        // A failed transaction takes back every acceptance in it (and left
        // the rest undecided); the refusals stand.
        if (!done && (!r || (r->has_value() && (*r)->reason.empty()))) {
            out.emplace_back(fail(done.error()));
        } else if (!r) {
            out.emplace_back(fail(ErrorKind::Io, "commit: left undecided"));
        } else {
            out.push_back(std::move(*r));
        }
    }
    return out;
}

base::Result<Outcome> Store::remove(const std::string& path, std::int64_t baseRevision) {
    if (!isCanonicalPath(path)) {
        return Outcome{0, "invalid path"};
    }
    Folders folders(rootFd_.get());
    if (auto r = refreshPath(folders, path); !r) {
        return fail(r.error());
    }
    std::lock_guard lock(mu_);
    Outcome out;
    auto done = transactLocked([&]() -> base::Status {
        const auto it = files_.find(path);
        if (it == files_.end()) {
            out = {0, "not found"};
            return {};
        }
        const StoredFile& rec = it->second;
        auto probe = probePath(folders, path);
        if (!probe) {
            return fail(probe.error());
        }
        const bool known = probe->regular ? describes(&rec, probe->st) : rec.deleted;
        if (!known || baseRevision != rec.revision) {
            out = {0, "conflict"};
            return {};
        }
        if (rec.deleted) {
            out = {rec.revision, {}};
            return {};
        }
        const auto parts = splitPath(path);
        auto dir = folders.parentOf(parts, false);
        if (!dir) {
            return fail(dir.error());
        }
        if (::unlinkat(*dir, parts.back().c_str(), 0) != 0 && errno != ENOENT) {
            return fail(sysError("delete " + path, errno));
        }
        if (auto st = syncFd(*dir, "directory of " + path); !st) {
            return fail(st.error());
        }
        // A folder the deletion left empty goes too, so that a file of its
        // name can be put there; the store keeps no record of folders.
        removeEmptyParents(rootFd_.get(), parts);
        if (auto st = markDeletedLocked(path); !st) {
            return st;
        }
        out = {files_.at(path).revision, {}};
        return {};
    });
    if (!done) {
        return fail(done.error());
    }
    return out;
}

base::Result<std::unique_ptr<FileReader>> Store::openForRead(const std::string& path) {
    if (!isCanonicalPath(path)) {
        return fail(ErrorKind::Invalid, "invalid path");
    }
    Folders folders(rootFd_.get());
    auto r = refreshPath(folders, path);
    if (!r) {
        return fail(r.error());
    }
    switch (r->look) {
        case Look::Present:
            return std::make_unique<FileReader>(std::move(r->entry), std::move(r->fd));
        case Look::Absent:
            return fail(ErrorKind::NotFound, "not found");
        case Look::Unsettled:
            break;
    }
    return fail(ErrorKind::Io, path + ": changes while it is read");
}

}  // namespace vornlet::devserver
