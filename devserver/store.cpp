#include "devserver/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "devserver/auth.h"
#include "devserver/service.h"
#include "internal/base/strings.h"

namespace vornlet::devserver {

namespace {

using base::ErrorKind;
using base::fail;

constexpr std::size_t kChunk = 256 * 1024;
// A file whose change time is this close to the moment its reading began
// is hashed again at the next look: a write right after the read could
// leave the same times behind on a file system with coarse timestamps.
constexpr std::int64_t kSettleNs = 2'000'000'000;
// How often a file that changes while it is read is read again before the
// caller is told so.
constexpr int kReadAttempts = 3;

using platform::posix::UniqueFd;

base::Error sysError(const std::string& what, int err) {
    const ErrorKind kind = (err == ENOENT || err == ENOTDIR || err == ELOOP) ? ErrorKind::NotFound : ErrorKind::Io;
    return base::Error(kind, what + ": " + std::strerror(err), err);
}

// The path (or one of its directories) is simply not there, or not what it
// would have to be: a link or a file where a directory should be.
bool absentErrno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        parts.emplace_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        if (base::decodeUtf8(s.substr(i), len) < 0) {
            return false;
        }
        i += len;
    }
    return true;
}

// A name the scan can report as part of a sync path.
bool listableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && !name.starts_with(kTempPrefix) &&
           name.find('\\') == std::string_view::npos && validUtf8(name);
}

base::Status syncFd(int fd, const std::string& what) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return fail(sysError("flush " + what, errno));
        }
    }
    return {};
}

// Opens the directory that holds `path`'s last element, one element at a
// time and never through a symbolic link; with `create`, missing
// directories are made on the way, each flushed into its parent.
base::Result<UniqueFd> openParent(int rootFd, const std::vector<std::string>& parts, bool create) {
    UniqueFd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) {
        return fail(sysError("dup", errno));
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) {
                return fail(sysError("mkdir " + parts[i], errno));
            }
            if (auto st = syncFd(dir.get(), "directory of " + parts[i]); !st) {
                return fail(st.error());
            }
            fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            return fail(sysError("open " + parts[i], errno));
        }
        dir.reset(fd);
    }
    return dir;
}

// Removes the directories of `parts` (a file's path) that hold nothing,
// from the file's own folder up, never the workspace itself; stops at the
// first that holds anything. rmdir checks and removes in one step.
//
// The file is gone by then, so a failure here fails nothing: a folder left
// behind only blocks a file of its name, and is logged.
//
// RACE: the shell may create a file in a folder in the moment after it went;
// that write fails for want of its folder, as with any other rm -r.
void removeEmptyParents(int rootFd, const std::vector<std::string>& parts) {
    for (std::size_t depth = parts.size() - 1; depth > 0; --depth) {
        const std::vector<std::string> folder(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth));
        std::string shown = folder.front();
        for (std::size_t i = 1; i < folder.size(); ++i) {
            shown += "/" + folder[i];
        }
        auto parent = openParent(rootFd, folder, false);
        if (!parent) {
            logLine("store: " + parent.error().message());
            return;
        }
        if (::unlinkat(parent->get(), folder.back().c_str(), AT_REMOVEDIR) != 0) {
            if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
                logLine("store: " + sysError("rmdir " + shown, errno).message());
            }
            return;
        }
        if (auto st = syncFd(parent->get(), "directory of " + shown); !st) {
            logLine("store: " + st.error().message());
            return;
        }
    }
}

std::int64_t toNs(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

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

base::Result<std::string> hashFd(int fd, const std::string& path) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return fail(sysError("seek " + path, errno));
    }
    platform::Sha256 md;
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(sysError("read " + path, errno));
        }
        if (n == 0) {
            break;
        }
        md.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return md.finish();
}

// What a path holds now, looked at without following links: a regular
// file (with its stat values), nothing of use (missing, a directory, a
// link, a device...), or an error when that cannot be told.
struct Probe {
    bool regular = false;
    struct stat st {};
};

base::Result<Probe> probePath(int rootFd, const std::string& path) {
    const auto parts = splitPath(path);
    auto dir = openParent(rootFd, parts, false);
    if (!dir) {
        if (dir.error().kind() == ErrorKind::NotFound) {
            return Probe{};
        }
        return fail(base::Error::wrap("stat " + path + ": " + dir.error().message(), dir.error()));
    }
    Probe p;
    if (::fstatat(dir->get(), parts.back().c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (absentErrno(errno)) {
            return Probe{};
        }
        return fail(sysError("stat " + path, errno));
    }
    p.regular = S_ISREG(p.st.st_mode);
    return p;
}

// Opens the regular file at `path` for reading. An empty descriptor when
// the path holds no regular file; an error when that cannot be told.
base::Result<UniqueFd> openRegular(int rootFd, const std::string& path, struct stat& st) {
    const auto parts = splitPath(path);
    auto dir = openParent(rootFd, parts, false);
    if (!dir) {
        if (dir.error().kind() == ErrorKind::NotFound) {
            return UniqueFd();
        }
        return fail(base::Error::wrap("open " + path + ": " + dir.error().message(), dir.error()));
    }
    // O_NONBLOCK: a FIFO swapped in after a listing must not hang us; a
    // socket answers ENXIO.
    UniqueFd fd(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (absentErrno(errno) || errno == ENXIO) {
            return UniqueFd();
        }
        return fail(sysError("open " + path, errno));
    }
    if (::fstat(fd.get(), &st) != 0) {
        return fail(sysError("stat " + path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return UniqueFd();
    }
    return fd;
}

// One regular file found by a listing.
struct Seen {
    std::string path;
    struct stat st;
};

// Lists the regular files in a directory, depth first, without following
// links: `listFd` is read for the names, `dirFd` looks them up (two
// descriptors, since one would share its read position with every other
// user of it). Every listing or stat failure fails the whole walk; only
// entries that vanish between the listing and their stat are passed over.
base::Status scanTree(int dirFd, UniqueFd listFd, const std::string& prefix, std::vector<Seen>& out) {
    const std::string shown = prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1);
    DIR* d = ::fdopendir(listFd.get());
    if (d == nullptr) {
        return fail(sysError("list " + shown, errno));
    }
    listFd.release();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) {
                return fail(sysError("list " + shown, err));
            }
            break;
        }
        names.emplace_back(e->d_name);
    }
    for (const auto& name : names) {
        if (!listableName(name)) {
            continue;
        }
        const std::string path = prefix + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return fail(sysError("stat " + path, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            UniqueFd sub(::openat(dirFd, name.c_str(), flags));
            UniqueFd subList(sub.get() < 0 ? -1 : ::openat(dirFd, name.c_str(), flags));
            if (sub.get() < 0 || subList.get() < 0) {
                // Gone, or swapped for something that is no directory.
                if (absentErrno(errno)) {
                    continue;
                }
                return fail(sysError("list " + path, errno));
            }
            if (auto s = scanTree(sub.get(), std::move(subList), path + "/", out); !s) {
                return s;
            }
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({path, st});
        }
    }
    return {};
}

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
};

// Groups the writes of one operation; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { run("BEGIN IMMEDIATE"); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!done_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void commit() {
        run("COMMIT");
        done_ = true;
    }

private:
    void run(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
        }
    }
    sqlite3* db_;
    bool done_ = false;
};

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

// ---- Upload ----

Upload::~Upload() {
    fd_.reset();
    if (!committed_ && !name_.empty()) {
        ::unlinkat(rootFd_, name_.c_str(), 0);
    }
}

base::Status Upload::write(const void* data, std::size_t size) {
    const std::string_view kept = accept(data, size);
    hash(kept);
    return store(kept);
}

std::string_view Upload::accept(const void* data, std::size_t size) {
    const std::int64_t before = size_;
    size_ += static_cast<std::int64_t>(size);
    if (size_ > announced_) {
        // Refused at commit for its size; nothing more to keep.
        size = before >= announced_ ? 0 : static_cast<std::size_t>(announced_ - before);
    }
    return {static_cast<const char*>(data), size};
}

void Upload::hash(std::string_view kept) { md_.update(kept); }

base::Status Upload::store(std::string_view kept) {
    const char* p = kept.data();
    std::size_t size = kept.size();
    while (size > 0) {
        const ssize_t n = ::write(fd_.get(), p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(sysError("write " + name_, errno));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        written_ += n;
    }
#if defined(__linux__)
    // Writeback of a large upload starts while the rest arrives, so that the
    // flush at the commit finds little left to write. Only a hint: its
    // failure shows at that flush, if at all.
    if (written_ - started_ >= kWritebackStep) {
        (void)::sync_file_range(fd_.get(), started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
#endif
    return {};
}

// ---- FileReader ----

base::Result<std::size_t> FileReader::read(void* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(sysError("read " + entry_.path, errno));
        }
    }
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
    // state ours alone, no upload of another process can be under way.
    if (DIR* d = ::fdopendir(::fcntl(s->rootFd_.get(), F_DUPFD_CLOEXEC, 0))) {
        std::vector<std::string> stale;
        while (const dirent* e = ::readdir(d)) {
            if (std::string_view(e->d_name).starts_with(kTempPrefix)) {
                stale.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
        for (const auto& name : stale) {
            ::unlinkat(s->rootFd_.get(), name.c_str(), 0);
        }
    }
    const std::string dbPath = stateDir + "/store.sqlite";
    if (sqlite3_open_v2(dbPath.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail(ErrorKind::Io, "open " + dbPath + ": " + (s->db_ ? sqlite3_errmsg(s->db_) : "out of memory"));
    }
    try {
        s->exec("PRAGMA journal_mode=WAL");
        // Every commit flushed: a revision the caller has seen survives a
        // crash of the machine, not only of this process.
        s->exec("PRAGMA synchronous=FULL");
        s->exec(
            "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, revision INTEGER NOT NULL, sha256 TEXT NOT NULL,"
            " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, deleted INTEGER NOT NULL,"
            " ctime_ns INTEGER NOT NULL DEFAULT 0, recheck INTEGER NOT NULL DEFAULT 0)");
        s->exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
        // A state from before the change time was kept: its records have
        // change time 0, which no file has, so each is hashed once again.
        sqlite3_stmt* probe = nullptr;
        if (sqlite3_prepare_v2(s->db_, "SELECT ctime_ns, recheck FROM files LIMIT 0", -1, &probe, nullptr) !=
            SQLITE_OK) {
            s->exec("ALTER TABLE files ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0");
            s->exec("ALTER TABLE files ADD COLUMN recheck INTEGER NOT NULL DEFAULT 0");
        }
        sqlite3_finalize(probe);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, dbPath + ": " + e.what());
    }
    std::lock_guard lock(s->mu_);
    if (auto st = s->loadLocked(); !st) {
        return fail(base::Error::wrap(dbPath + ": " + st.error().message(), st.error()));
    }
    return s;
}

Store::~Store() {
    if (db_ != nullptr) {
        sqlite3_close(db_);
    }
}

void Store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + msg);
    }
}

base::Status Store::loadLocked() {
    try {
        files_.clear();
        lastRevision_ = 0;
        std::int64_t live = 0;
        Statement files(db_,
                        "SELECT path, revision, sha256, size, mtime_ns, inode, deleted, ctime_ns, recheck FROM files");
        while (sqlite3_step(files.stmt) == SQLITE_ROW) {
            StoredFile f;
            f.path = reinterpret_cast<const char*>(sqlite3_column_text(files.stmt, 0));
            f.revision = sqlite3_column_int64(files.stmt, 1);
            f.sha256 = reinterpret_cast<const char*>(sqlite3_column_text(files.stmt, 2));
            f.size = sqlite3_column_int64(files.stmt, 3);
            f.mtimeNs = sqlite3_column_int64(files.stmt, 4);
            f.inode = static_cast<std::uint64_t>(sqlite3_column_int64(files.stmt, 5));
            f.deleted = sqlite3_column_int64(files.stmt, 6) != 0;
            f.ctimeNs = sqlite3_column_int64(files.stmt, 7);
            f.recheck = sqlite3_column_int64(files.stmt, 8) != 0;
            lastRevision_ = std::max(lastRevision_, f.revision);
            live += f.deleted ? 0 : f.size;
            files_.emplace(f.path, std::move(f));
        }
        Statement meta(db_, "SELECT value FROM meta WHERE key = 'last_revision'");
        if (sqlite3_step(meta.stmt) == SQLITE_ROW) {
            lastRevision_ = std::max<std::int64_t>(lastRevision_, sqlite3_column_int64(meta.stmt, 0));
        }
        liveBytes_ = live;
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, e.what());
    }
    return {};
}

base::Status Store::transactLocked(const std::function<base::Status()>& body) {
    base::Status result;
    try {
        Transaction txn(db_);
        result = body();
        if (result) {
            txn.commit();
            return result;
        }
    } catch (const std::exception& e) {
        result = fail(ErrorKind::Io, std::string("database: ") + e.what());
    }
    // Rolled back: what the body changed in memory goes too. Revisions it
    // drew were never handed out and may be drawn again.
    if (auto st = loadLocked(); !st) {
        logLine("store: reloading after a failed transaction: " + st.error().message());
    }
    return result;
}

std::int64_t Store::nextRevisionLocked() {
    ++lastRevision_;
    Statement st(db_,
                 "INSERT INTO meta(key, value) VALUES('last_revision', ?1)"
                 " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sqlite3_bind_int64(st.stmt, 1, lastRevision_);
    if (sqlite3_step(st.stmt) != SQLITE_DONE) {
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    return lastRevision_;
}

void Store::persistLocked(const StoredFile& f) {
    Statement st(db_,
                 "INSERT INTO files(path, revision, sha256, size, mtime_ns, inode, deleted, ctime_ns, recheck)"
                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(path) DO UPDATE SET"
                 " revision = excluded.revision, sha256 = excluded.sha256, size = excluded.size,"
                 " mtime_ns = excluded.mtime_ns, inode = excluded.inode, deleted = excluded.deleted,"
                 " ctime_ns = excluded.ctime_ns, recheck = excluded.recheck");
    sqlite3_bind_text(st.stmt, 1, f.path.data(), static_cast<int>(f.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.stmt, 2, f.revision);
    sqlite3_bind_text(st.stmt, 3, f.sha256.data(), static_cast<int>(f.sha256.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.stmt, 4, f.size);
    sqlite3_bind_int64(st.stmt, 5, f.mtimeNs);
    sqlite3_bind_int64(st.stmt, 6, static_cast<std::int64_t>(f.inode));
    sqlite3_bind_int64(st.stmt, 7, f.deleted ? 1 : 0);
    sqlite3_bind_int64(st.stmt, 8, f.ctimeNs);
    sqlite3_bind_int64(st.stmt, 9, f.recheck ? 1 : 0);
    if (sqlite3_step(st.stmt) != SQLITE_DONE) {
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
}

void Store::putRecordLocked(StoredFile next) {
    persistLocked(next);
    auto it = files_.find(next.path);
    const std::int64_t before = (it == files_.end() || it->second.deleted) ? 0 : it->second.size;
    liveBytes_ += (next.deleted ? 0 : next.size) - before;
    if (it == files_.end()) {
        files_.emplace(next.path, std::move(next));
    } else {
        it->second = std::move(next);
    }
}

void Store::markDeletedLocked(const std::string& path) {
    StoredFile f;
    f.path = path;
    f.deleted = true;
    f.revision = nextRevisionLocked();
    putRecordLocked(std::move(f));
}

void Store::applyDigestLocked(const std::string& path, const struct stat& st, const std::string& digest,
                              std::int64_t readStartNs) {
    const auto it = files_.find(path);
    StoredFile next;
    if (it != files_.end()) {
        next = it->second;
    }
    next.path = path;
    if (it == files_.end() || next.deleted || next.sha256 != digest) {
        next.revision = nextRevisionLocked();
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
        return;
    }
    putRecordLocked(std::move(next));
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

base::Result<Store::Refreshed> Store::refreshPath(const std::string& path) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        struct stat st {};
        auto fd = openRegular(rootFd_.get(), path, st);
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
                auto probe = probePath(rootFd_.get(), path);
                if (!probe) {
                    return fail(probe.error());
                }
                appeared = probe->regular;
                const auto it = files_.find(path);
                if (!appeared && it != files_.end() && !it->second.deleted) {
                    markDeletedLocked(path);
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
        const std::int64_t readStart = realtimeNs();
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
            auto probe = probePath(rootFd_.get(), path);
            if (!probe) {
                return fail(probe.error());
            }
            same = probe->regular && keyOf(probe->st) == keyOf(st);
            if (same) {
                applyDigestLocked(path, st, *digest, readStart);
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
    std::vector<Seen> seen;
    UniqueFd rootList(::openat(rootFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootList.get() < 0) {
        return fail(sysError("list .", errno));
    }
    if (auto st = scanTree(rootFd_.get(), std::move(rootList), "", seen); !st) {
        return fail(st.error());
    }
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
        auto fd = openRegular(rootFd_.get(), seen[i].path, h.st);
        if (!fd) {
            return fail(fd.error());
        }
        if (fd->get() < 0) {
            h.gone = true;
        } else {
            if (hashHook_) {
                hashHook_(seen[i].path);
            }
            h.readStart = realtimeNs();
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
                auto probe = probePath(rootFd_.get(), path);
                if (!probe) {
                    return fail(probe.error());
                }
                // Changed since it was read (a put, the shell): the next
                // look takes it.
                if (probe->regular && keyOf(probe->st) == keyOf(h.st)) {
                    applyDigestLocked(path, h.st, h.digest, h.readStart);
                }
            }
            for (const auto& path : missing) {
                // A put may have made it since the listing.
                auto probe = probePath(rootFd_.get(), path);
                if (!probe) {
                    return fail(probe.error());
                }
                if (!probe->regular) {
                    markDeletedLocked(path);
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
        std::string name = std::string(kTempPrefix) + randomToken().substr(0, 16);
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
    if (!isCanonicalPath(path)) {
        return Outcome{0, "invalid path"};
    }
    auto digest = upload.md_.finish();
    if (!digest) {
        return fail(digest.error());
    }
    if (upload.size_ != size || *digest != sha256) {
        return Outcome{0, "digest mismatch"};
    }
    // The content reaches the disk before any name points at it.
    if (auto st = syncFd(upload.fd_.get(), upload.name_); !st) {
        return fail(st.error());
    }
    // The shell may have changed the file since the last manifest; that
    // change has to count before the base revision is judged. Any hashing
    // happens here, before the lock.
    if (auto r = refreshPath(path); !r) {
        return fail(r.error());
    }
    std::lock_guard lock(mu_);
    Outcome out;
    auto done = transactLocked([&]() -> base::Status {
        auto probe = probePath(rootFd_.get(), path);
        if (!probe) {
            return fail(probe.error());
        }
        const auto it = files_.find(path);
        const StoredFile* rec = it == files_.end() ? nullptr : &it->second;
        // Changed again since the refresh: someone is writing it right now.
        const bool known = probe->regular ? describes(rec, probe->st) : (rec == nullptr || rec->deleted);
        const std::int64_t current = rec == nullptr ? 0 : rec->revision;
        if (!known || baseRevision != current) {
            out = {0, "conflict"};
            return {};
        }
        if (std::string refusal = spaceRefusalLocked(path, size); !refusal.empty()) {
            out = {0, std::move(refusal)};
            return {};
        }
        const auto parts = splitPath(path);
        auto dir = openParent(rootFd_.get(), parts, true);
        if (!dir) {
            return fail(dir.error());
        }
        // A folder of that name gives way only when it holds nothing (a
        // client replaced it by a file and removed its files first, or the
        // shell emptied it): rmdir refuses one that holds anything.
        if (S_ISDIR(probe->st.st_mode)) {
            if (::unlinkat(dir->get(), parts.back().c_str(), AT_REMOVEDIR) != 0) {
                if (errno != ENOTEMPTY && errno != EEXIST) {
                    return fail(sysError("rmdir " + path, errno));
                }
                out = {0, "a folder of that name holds files"};
                return {};
            }
        }
        // RACE: the shell can still write the target between the check
        // above and the rename; that edit is replaced, as with any two
        // writers of one file. So can a write between the rename and the
        // stat below, which the record would then take for ours.
        if (::renameat(rootFd_.get(), upload.name_.c_str(), dir->get(), parts.back().c_str()) != 0) {
            return fail(sysError("rename to " + path, errno));
        }
        upload.committed_ = true;
        if (auto st = syncFd(dir->get(), "directory of " + path); !st) {
            return fail(st.error());
        }
        struct stat st {};
        if (::fstat(upload.fd_.get(), &st) != 0) {
            return fail(sysError("stat " + path, errno));
        }
        StoredFile f;
        f.path = path;
        f.revision = nextRevisionLocked();
        f.sha256 = *digest;
        f.size = size;
        const StatKey key = keyOf(st);
        f.inode = key.inode;
        f.mtimeNs = key.mtimeNs;
        f.ctimeNs = key.ctimeNs;
        putRecordLocked(f);
        out = {f.revision, {}};
        return {};
    });
    if (!done) {
        return fail(done.error());
    }
    return out;
}

std::vector<base::Result<Outcome>> Store::commitUploads(std::vector<PendingUpload>& batch) {
    std::vector<std::optional<base::Result<Outcome>>> results(batch.size());
    std::vector<std::string> digests(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        PendingUpload& u = batch[i];
        if (!isCanonicalPath(u.path)) {
            results[i] = Outcome{0, "invalid path"};
            continue;
        }
        auto digest = u.upload->md_.finish();
        if (!digest) {
            results[i] = fail(digest.error());
        } else if (u.upload->size_ != u.size || *digest != u.sha256) {
            results[i] = Outcome{0, "digest mismatch"};
        } else {
            digests[i] = std::move(*digest);
        }
    }
    auto open = [&results](std::size_t i) { return !results[i].has_value(); };
    // The contents reach the disk before any name points at them: one flush
    // of the file system for the batch, which costs about what one file's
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
    // revisions are judged; any hashing happens here, before the lock.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (open(i)) {
            if (auto r = refreshPath(batch[i].path); !r) {
                results[i] = fail(r.error());
            }
        }
    }
    std::lock_guard lock(mu_);
    auto done = transactLocked([&]() -> base::Status {
        std::map<std::string, UniqueFd> dirs;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!open(i)) {
                continue;
            }
            PendingUpload& u = batch[i];
            auto probe = probePath(rootFd_.get(), u.path);
            if (!probe) {
                results[i] = fail(probe.error());
                continue;
            }
            const auto it = files_.find(u.path);
            const StoredFile* rec = it == files_.end() ? nullptr : &it->second;
            const bool known = probe->regular ? describes(rec, probe->st) : (rec == nullptr || rec->deleted);
            const std::int64_t current = rec == nullptr ? 0 : rec->revision;
            if (!known || u.baseRevision != current) {
                results[i] = Outcome{0, "conflict"};
                continue;
            }
            if (std::string refusal = spaceRefusalLocked(u.path, u.size); !refusal.empty()) {
                results[i] = Outcome{0, std::move(refusal)};
                continue;
            }
            const auto parts = splitPath(u.path);
            auto dir = openParent(rootFd_.get(), parts, true);
            if (!dir) {
                results[i] = fail(dir.error());
                continue;
            }
            // As in commitUpload: an emptied folder of that name gives way.
            if (S_ISDIR(probe->st.st_mode) && ::unlinkat(dir->get(), parts.back().c_str(), AT_REMOVEDIR) != 0) {
                if (errno != ENOTEMPTY && errno != EEXIST) {
                    results[i] = fail(sysError("rmdir " + u.path, errno));
                } else {
                    results[i] = Outcome{0, "a folder of that name holds files"};
                }
                continue;
            }
            // RACE: as in commitUpload, the shell can still write the target
            // between the check above and the rename.
            if (::renameat(rootFd_.get(), u.upload->name_.c_str(), dir->get(), parts.back().c_str()) != 0) {
                results[i] = fail(sysError("rename to " + u.path, errno));
                continue;
            }
            u.upload->committed_ = true;
            struct stat st {};
            if (::fstat(u.upload->fd_.get(), &st) != 0) {
                return fail(sysError("stat " + u.path, errno));
            }
            StoredFile f;
            f.path = u.path;
            f.revision = nextRevisionLocked();
            f.sha256 = digests[i];
            f.size = u.size;
            const StatKey key = keyOf(st);
            f.inode = key.inode;
            f.mtimeNs = key.mtimeNs;
            f.ctimeNs = key.ctimeNs;
            putRecordLocked(f);
            results[i] = Outcome{f.revision, {}};
            const std::string parent = parts.size() == 1 ? std::string() : u.path.substr(0, u.path.rfind('/'));
            dirs.try_emplace(parent, std::move(*dir));
        }
        // The names are on the disk before the records that tell of them.
        if (dirs.size() == 1) {
            auto& [name, fd] = *dirs.begin();
            return syncFd(fd.get(), "directory of " + (name.empty() ? std::string(".") : name));
        }
        if (dirs.size() > 1 && ::syncfs(rootFd_.get()) != 0) {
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
    if (auto r = refreshPath(path); !r) {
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
        auto probe = probePath(rootFd_.get(), path);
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
        auto dir = openParent(rootFd_.get(), parts, false);
        if (!dir) {
            return fail(dir.error());
        }
        if (::unlinkat(dir->get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
            return fail(sysError("delete " + path, errno));
        }
        if (auto st = syncFd(dir->get(), "directory of " + path); !st) {
            return fail(st.error());
        }
        // A folder the deletion left empty goes too, so that a file of its
        // name can be put there; the store keeps no record of folders.
        removeEmptyParents(rootFd_.get(), parts);
        markDeletedLocked(path);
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
    auto r = refreshPath(path);
    if (!r) {
        return fail(r.error());
    }
    switch (r->look) {
        case Look::Present:
            return std::make_unique<FileReader>(std::move(r->entry), r->fd.release());
        case Look::Absent:
            return fail(ErrorKind::NotFound, "not found");
        case Look::Unsettled:
            break;
    }
    return fail(ErrorKind::Io, path + ": changes while it is read");
}

}  // namespace vornlet::devserver
