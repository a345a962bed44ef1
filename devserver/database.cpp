#include "devserver/database.h"

#include <sqlite3.h>

#include <algorithm>

namespace vornlet::devserver {

namespace {

using base::ErrorKind;
using base::fail;

base::Error sqliteError(sqlite3* db) {
    return base::Error(ErrorKind::Io, std::string("sqlite: ") + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

std::string columnText(sqlite3_stmt* s, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// Runs `s` to its end and makes it ready for its next use.
base::Status runToEnd(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        return fail(sqliteError(db));
    }
    return {};
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

base::Result<Statement> Statement::prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return fail(sqliteError(db));
    }
    return Statement(s);
}

void Database::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

Database::~Database() = default;

base::Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
    std::unique_ptr<Database> d(new Database());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // A handle comes back even when the open failed, and must be closed.
    d->db_.reset(raw);
    if (rc != SQLITE_OK) {
        return fail(ErrorKind::Io, "open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
    }
    auto schema = [&]() -> base::Status {
        if (auto st = d->exec("PRAGMA journal_mode=WAL"); !st) {
            return st;
        }
        // Every commit flushed.
        if (auto st = d->exec("PRAGMA synchronous=FULL"); !st) {
            return st;
        }
        if (auto st = d->exec("CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, revision INTEGER NOT NULL,"
                              " sha256 TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
                              " inode INTEGER NOT NULL, deleted INTEGER NOT NULL,"
                              " ctime_ns INTEGER NOT NULL DEFAULT 0, recheck INTEGER NOT NULL DEFAULT 0)");
            !st) {
            return st;
        }
        if (auto st = d->exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"); !st) {
            return st;
        }
        // A state from before the change time was kept: its records have
        // change time 0, which no file has, so each is hashed once again.
        if (!Statement::prepare(d->db_.get(), "SELECT ctime_ns, recheck FROM files LIMIT 0")) {
            if (auto st = d->exec("ALTER TABLE files ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0"); !st) {
                return st;
            }
            if (auto st = d->exec("ALTER TABLE files ADD COLUMN recheck INTEGER NOT NULL DEFAULT 0"); !st) {
                return st;
            }
        }
        auto put = Statement::prepare(
            d->db_.get(),
            "INSERT INTO files(path, revision, sha256, size, mtime_ns, inode, deleted, ctime_ns, recheck)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(path) DO UPDATE SET"
            " revision = excluded.revision, sha256 = excluded.sha256, size = excluded.size,"
            " mtime_ns = excluded.mtime_ns, inode = excluded.inode, deleted = excluded.deleted,"
            " ctime_ns = excluded.ctime_ns, recheck = excluded.recheck");
        if (!put) {
            return fail(put.error());
        }
        d->putFile_ = std::move(*put);
        auto last = Statement::prepare(d->db_.get(),
                                       "INSERT INTO meta(key, value) VALUES('last_revision', ?1)"
                                       " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        if (!last) {
            return fail(last.error());
        }
        d->setLastRevision_ = std::move(*last);
        return {};
    };
    if (auto st = schema(); !st) {
        return fail(base::Error::wrap(path + ": " + st.error().message(), st.error()));
    }
    return d;
}

base::Status Database::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err != nullptr ? err : "unknown error";
        sqlite3_free(err);
        return fail(ErrorKind::Io, "sqlite: " + msg);
    }
    return {};
}

base::Result<Database::Contents> Database::load() {
    Contents c;
    auto files = Statement::prepare(
        db_.get(), "SELECT path, revision, sha256, size, mtime_ns, inode, deleted, ctime_ns, recheck FROM files");
    if (!files) {
        return fail(files.error());
    }
    sqlite3_stmt* s = files->get();
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        StoredFile f;
        f.path = columnText(s, 0);
        f.revision = sqlite3_column_int64(s, 1);
        f.sha256 = columnText(s, 2);
        f.size = sqlite3_column_int64(s, 3);
        f.mtimeNs = sqlite3_column_int64(s, 4);
        f.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5));
        f.deleted = sqlite3_column_int64(s, 6) != 0;
        f.ctimeNs = sqlite3_column_int64(s, 7);
        f.recheck = sqlite3_column_int64(s, 8) != 0;
        c.lastRevision = std::max(c.lastRevision, f.revision);
        c.files.push_back(std::move(f));
    }
    if (rc != SQLITE_DONE) {
        return fail(sqliteError(db_.get()));
    }
    auto meta = Statement::prepare(db_.get(), "SELECT value FROM meta WHERE key = 'last_revision'");
    if (!meta) {
        return fail(meta.error());
    }
    rc = sqlite3_step(meta->get());
    if (rc == SQLITE_ROW) {
        c.lastRevision = std::max<std::int64_t>(c.lastRevision, sqlite3_column_int64(meta->get(), 0));
    } else if (rc != SQLITE_DONE) {
        return fail(sqliteError(db_.get()));
    }
    return c;
}

base::Status Database::begin() { return exec("BEGIN IMMEDIATE"); }

base::Status Database::commit() { return exec("COMMIT"); }

void Database::rollback() { (void)exec("ROLLBACK"); }

base::Status Database::putFile(const StoredFile& f) {
    sqlite3_stmt* s = putFile_.get();
    sqlite3_bind_text(s, 1, f.path.data(), static_cast<int>(f.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, f.revision);
    sqlite3_bind_text(s, 3, f.sha256.data(), static_cast<int>(f.sha256.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, f.size);
    sqlite3_bind_int64(s, 5, f.mtimeNs);
    sqlite3_bind_int64(s, 6, static_cast<std::int64_t>(f.inode));
    sqlite3_bind_int64(s, 7, f.deleted ? 1 : 0);
    sqlite3_bind_int64(s, 8, f.ctimeNs);
    sqlite3_bind_int64(s, 9, f.recheck ? 1 : 0);
    return runToEnd(db_.get(), s);
}

base::Status Database::setLastRevision(std::int64_t revision) {
    sqlite3_stmt* s = setLastRevision_.get();
    sqlite3_bind_int64(s, 1, revision);
    return runToEnd(db_.get(), s);
}

base::Result<Transaction> Transaction::begin(Database& db) {
    if (auto st = db.begin(); !st) {
        return fail(st.error());
    }
    return Transaction(db);
}

base::Status Transaction::commit() {
    // A failed COMMIT leaves the transaction open; the destructor takes it
    // back.
    if (auto st = db_->commit(); !st) {
        return st;
    }
    db_ = nullptr;
    return {};
}

}  // namespace vornlet::devserver
