#include "devserver/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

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

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

base::Error sysError(const std::string& what, int err) {
    const ErrorKind kind = (err == ENOENT || err == ENOTDIR || err == ELOOP) ? ErrorKind::NotFound : ErrorKind::Io;
    return base::Error(kind, what + ": " + std::strerror(err), err);
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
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

// Opens the directory that holds `path`'s last element, one element at a
// time and never through a symbolic link; with `create`, missing
// directories are made on the way.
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
            fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            return fail(sysError("open " + parts[i], errno));
        }
        dir.reset(fd);
    }
    return dir;
}

std::int64_t mtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool sameStat(const StoredFile& f, const struct stat& st) {
    return !f.deleted && f.size == st.st_size && f.mtimeNs == mtimeNs(st) &&
           f.inode == static_cast<std::uint64_t>(st.st_ino);
}

std::string hexDigest(EVP_MD_CTX* md) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, d.data(), &n);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 0xF]);
    }
    return out;
}

base::Result<std::string> hashFd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(sysError("read", errno));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    }
    return hexDigest(md.get());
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

// Groups the writes of one operation; rolled back if it throws.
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
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_ && !name_.empty()) {
        ::unlinkat(rootFd_, name_.c_str(), 0);
    }
    EVP_MD_CTX_free(md_);
}

base::Status Upload::write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    EVP_DigestUpdate(md_, p, size);
    size_ += static_cast<std::int64_t>(size);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(sysError("write " + name_, errno));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// ---- FileReader ----

FileReader::~FileReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::Result<std::size_t> FileReader::read(void* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(sysError("read " + entry_.path, errno));
        }
    }
}

// ---- Store ----

base::Result<std::unique_ptr<Store>> Store::open(const std::string& workspace, const std::string& stateDir) {
    std::unique_ptr<Store> s(new Store());
    s->rootFd_ = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->rootFd_ < 0) {
        return fail(sysError("open workspace " + workspace, errno));
    }
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    if (ec) {
        return fail(ErrorKind::Io, "create state directory " + stateDir + ": " + ec.message());
    }
    const std::string dbPath = stateDir + "/store.sqlite";
    if (sqlite3_open_v2(dbPath.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        return fail(ErrorKind::Io, "open " + dbPath + ": " + (s->db_ ? sqlite3_errmsg(s->db_) : "out of memory"));
    }
    try {
        s->exec("PRAGMA journal_mode=WAL");
        s->exec("PRAGMA synchronous=NORMAL");
        s->exec(
            "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, revision INTEGER NOT NULL, sha256 TEXT NOT NULL,"
            " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, deleted INTEGER NOT NULL)");
        s->exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
        Statement files(s->db_, "SELECT path, revision, sha256, size, mtime_ns, inode, deleted FROM files");
        while (sqlite3_step(files.stmt) == SQLITE_ROW) {
            StoredFile f;
            f.path = reinterpret_cast<const char*>(sqlite3_column_text(files.stmt, 0));
            f.revision = sqlite3_column_int64(files.stmt, 1);
            f.sha256 = reinterpret_cast<const char*>(sqlite3_column_text(files.stmt, 2));
            f.size = sqlite3_column_int64(files.stmt, 3);
            f.mtimeNs = sqlite3_column_int64(files.stmt, 4);
            f.inode = static_cast<std::uint64_t>(sqlite3_column_int64(files.stmt, 5));
            f.deleted = sqlite3_column_int64(files.stmt, 6) != 0;
            s->lastRevision_ = std::max(s->lastRevision_, f.revision);
            s->files_.emplace(f.path, std::move(f));
        }
        Statement meta(s->db_, "SELECT value FROM meta WHERE key = 'last_revision'");
        if (sqlite3_step(meta.stmt) == SQLITE_ROW) {
            s->lastRevision_ = std::max<std::int64_t>(s->lastRevision_, sqlite3_column_int64(meta.stmt, 0));
        }
    } catch (const std::exception& e) {
        return fail(ErrorKind::Io, dbPath + ": " + e.what());
    }
    return s;
}

Store::~Store() {
    if (db_ != nullptr) {
        sqlite3_close(db_);
    }
    if (rootFd_ >= 0) {
        ::close(rootFd_);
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

std::int64_t Store::nextRevisionLocked() {
    ++lastRevision_;
    Statement st(db_, "INSERT INTO meta(key, value) VALUES('last_revision', ?1)"
                      " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sqlite3_bind_int64(st.stmt, 1, lastRevision_);
    if (sqlite3_step(st.stmt) != SQLITE_DONE) {
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    return lastRevision_;
}

void Store::persistLocked(const StoredFile& f) {
    Statement st(db_, "INSERT INTO files(path, revision, sha256, size, mtime_ns, inode, deleted)"
                      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(path) DO UPDATE SET"
                      " revision = excluded.revision, sha256 = excluded.sha256, size = excluded.size,"
                      " mtime_ns = excluded.mtime_ns, inode = excluded.inode, deleted = excluded.deleted");
    sqlite3_bind_text(st.stmt, 1, f.path.data(), static_cast<int>(f.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.stmt, 2, f.revision);
    sqlite3_bind_text(st.stmt, 3, f.sha256.data(), static_cast<int>(f.sha256.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.stmt, 4, f.size);
    sqlite3_bind_int64(st.stmt, 5, f.mtimeNs);
    sqlite3_bind_int64(st.stmt, 6, static_cast<std::int64_t>(f.inode));
    sqlite3_bind_int64(st.stmt, 7, f.deleted ? 1 : 0);
    if (sqlite3_step(st.stmt) != SQLITE_DONE) {
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
}

void Store::markDeletedLocked(StoredFile& f) {
    f.deleted = true;
    f.revision = nextRevisionLocked();
    f.size = 0;
    f.sha256.clear();
    f.mtimeNs = 0;
    f.inode = 0;
    persistLocked(f);
}

bool Store::updateFromFdLocked(const std::string& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    auto it = files_.find(path);
    if (it != files_.end() && sameStat(it->second, st)) {
        return true;
    }
    auto digest = hashFd(fd);
    if (!digest) {
        logLine("scan " + path + ": " + digest.error().message());
        return false;
    }
    // The digest belongs to what was read, so take the stat values again:
    // a write during the read shows up as a change at the next scan.
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        return false;
    }
    if (it == files_.end()) {
        it = files_.emplace(path, StoredFile{}).first;
        it->second.path = path;
    }
    StoredFile& f = it->second;
    if (f.deleted || f.sha256 != *digest) {
        f.revision = nextRevisionLocked();
        f.sha256 = *digest;
    }
    f.deleted = false;
    f.size = st.st_size;
    f.mtimeNs = mtimeNs(st);
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    if (after.st_size != st.st_size || mtimeNs(after) != mtimeNs(st)) {
        f.mtimeNs = 0;
    }
    persistLocked(f);
    return true;
}

bool Store::updatePresentLocked(const std::string& path, int dirFd, const std::string& name) {
    auto it = files_.find(path);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (it != files_.end() && sameStat(it->second, st)) {
        return true;
    }
    // O_NONBLOCK: a FIFO swapped in after the stat must not hang the scan.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT) {
            logLine("scan " + path + ": " + std::strerror(errno));
            // Unreadable but present: keep what we knew.
            return it != files_.end() && !it->second.deleted;
        }
        return false;
    }
    return updateFromFdLocked(path, fd.get());
}

void Store::refreshLocked(const std::string& path) {
    const auto parts = splitPath(path);
    bool present = false;
    if (auto dir = openParent(rootFd_, parts, false)) {
        present = updatePresentLocked(path, dir->get(), parts.back());
    }
    if (!present) {
        auto it = files_.find(path);
        if (it != files_.end() && !it->second.deleted) {
            markDeletedLocked(it->second);
        }
    }
}

void Store::scanDirLocked(int dirFd, const std::string& prefix, std::vector<std::string>& seen,
                          std::vector<std::string>& unreadable) {
    // A fresh open, not a dup: a dup would share the read position, and the
    // root would list nothing from the second scan on.
    UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = own.get() >= 0 ? ::fdopendir(own.get()) : nullptr;
    if (d == nullptr) {
        unreadable.push_back(prefix);
        return;
    }
    own.release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : names) {
        if (!listableName(name)) {
            continue;
        }
        const std::string path = prefix + name;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                unreadable.push_back(path + "/");
                continue;
            }
            scanDirLocked(sub.get(), path + "/", seen, unreadable);
        } else if (S_ISREG(st.st_mode)) {
            if (updatePresentLocked(path, dirFd, name)) {
                seen.push_back(path);
            }
        }
    }
}

base::Result<std::vector<StoredFile>> Store::manifest() {
    std::lock_guard lock(mu_);
    Transaction txn(db_);
    std::vector<std::string> seenList;
    std::vector<std::string> unreadable;
    scanDirLocked(rootFd_, "", seenList, unreadable);
    const std::unordered_set<std::string> seen(seenList.begin(), seenList.end());
    for (auto& [path, f] : files_) {
        if (f.deleted || seen.contains(path)) {
            continue;
        }
        bool hidden = false;
        for (const auto& dir : unreadable) {
            hidden = hidden || path.starts_with(dir);
        }
        // A directory we could not read may still hold the file.
        if (!hidden) {
            markDeletedLocked(f);
        }
    }
    txn.commit();
    std::vector<StoredFile> out;
    out.reserve(files_.size());
    for (const auto& [path, f] : files_) {
        out.push_back(f);
    }
    return out;
}

base::Result<std::unique_ptr<Upload>> Store::beginUpload() {
    std::unique_ptr<Upload> u(new Upload());
    u->rootFd_ = rootFd_;
    u->md_ = EVP_MD_CTX_new();
    if (u->md_ == nullptr || EVP_DigestInit_ex(u->md_, EVP_sha256(), nullptr) != 1) {
        return fail(ErrorKind::Io, "sha256 context");
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = std::string(kTempPrefix) + randomToken().substr(0, 16);
        const int fd = ::openat(rootFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            u->fd_ = fd;
            u->name_ = std::move(name);
            return u;
        }
        if (errno != EEXIST) {
            return fail(sysError("create temporary file", errno));
        }
    }
    return fail(ErrorKind::Io, "create temporary file: no free name");
}

Outcome Store::commitUpload(Upload& upload, const std::string& path, std::int64_t size, const std::string& sha256,
                            std::int64_t baseRevision) {
    if (!isCanonicalPath(path)) {
        return {0, "invalid path"};
    }
    const std::string digest = hexDigest(upload.md_);
    if (upload.size_ != size || digest != sha256) {
        return {0, "digest mismatch"};
    }
    std::lock_guard lock(mu_);
    Transaction txn(db_);
    // The shell may have changed the file since the last manifest; that
    // change has to count before the base revision is judged.
    refreshLocked(path);
    const auto it = files_.find(path);
    const std::int64_t current = it == files_.end() ? 0 : it->second.revision;
    if (baseRevision != current) {
        txn.commit();
        return {0, "conflict"};
    }
    const auto parts = splitPath(path);
    auto dir = openParent(rootFd_, parts, true);
    if (!dir) {
        txn.commit();
        return {0, "write failed: " + dir.error().message()};
    }
    // RACE: the shell can still write the target between the refresh and the
    // rename; that edit is replaced, as with any two writers of one file.
    if (::renameat(rootFd_, upload.name_.c_str(), dir->get(), parts.back().c_str()) != 0) {
        const int err = errno;
        txn.commit();
        return {0, "write failed: " + std::string(std::strerror(err))};
    }
    upload.committed_ = true;
    struct stat st {};
    ::fstat(upload.fd_, &st);
    StoredFile& f = files_[path];
    f.path = path;
    f.revision = nextRevisionLocked();
    f.sha256 = digest;
    f.size = size;
    f.deleted = false;
    f.mtimeNs = mtimeNs(st);
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    persistLocked(f);
    txn.commit();
    return {f.revision, {}};
}

Outcome Store::remove(const std::string& path, std::int64_t baseRevision) {
    if (!isCanonicalPath(path)) {
        return {0, "invalid path"};
    }
    std::lock_guard lock(mu_);
    Transaction txn(db_);
    refreshLocked(path);
    const auto it = files_.find(path);
    if (it == files_.end()) {
        txn.commit();
        return {0, "not found"};
    }
    StoredFile& f = it->second;
    if (baseRevision != f.revision) {
        txn.commit();
        return {0, "conflict"};
    }
    if (f.deleted) {
        txn.commit();
        return {f.revision, {}};
    }
    const auto parts = splitPath(path);
    auto dir = openParent(rootFd_, parts, false);
    if (dir && ::unlinkat(dir->get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
        const int err = errno;
        txn.commit();
        return {0, "delete failed: " + std::string(std::strerror(err))};
    }
    markDeletedLocked(f);
    txn.commit();
    return {f.revision, {}};
}

base::Result<std::unique_ptr<FileReader>> Store::openForRead(const std::string& path) {
    if (!isCanonicalPath(path)) {
        return fail(ErrorKind::Invalid, "invalid path");
    }
    std::lock_guard lock(mu_);
    Transaction txn(db_);
    const auto parts = splitPath(path);
    UniqueFd fd;
    if (auto dir = openParent(rootFd_, parts, false)) {
        fd.reset(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    // The record must describe the bytes this descriptor will deliver.
    const bool present = fd.get() >= 0 && updateFromFdLocked(path, fd.get());
    if (!present) {
        refreshLocked(path);
    }
    txn.commit();
    const auto it = files_.find(path);
    if (!present || it == files_.end() || it->second.deleted) {
        return fail(ErrorKind::NotFound, "not found");
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return fail(sysError("seek " + path, errno));
    }
    return std::make_unique<FileReader>(it->second, fd.release());
}

}  // namespace vornlet::devserver
