// The store's records in SQLite: one row per path (live file or deletion
// marker) and the last revision handed out. Every commit is flushed before
// it returns, so a revision the caller has seen survives a crash of the
// machine, not only of this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vornlet::devserver {

struct StoredFile {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t revision = 0;
    bool deleted = false;
    // The digest cache's key: the stat values the digest was taken at.
    std::uint64_t inode = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    // The file changed so shortly before it was read that a later write
    // could carry the same times: hash it again rather than trust the key.
    bool recheck = false;

    bool operator==(const StoredFile&) const = default;
};

// One prepared statement, finalized once.
class Statement {
public:
    Statement() = default;
    [[nodiscard]] static base::Result<Statement> prepare(sqlite3* db, const char* sql);

    [[nodiscard]] sqlite3_stmt* get() const { return stmt_.get(); }

private:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const;
    };
    explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Database {
public:
    // Opens (creating when missing) the database at `path` and brings its
    // tables up to date.
    [[nodiscard]] static base::Result<std::unique_ptr<Database>> open(const std::string& path);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    struct Contents {
        std::vector<StoredFile> files;
        // At least every record's revision.
        std::int64_t lastRevision = 0;
    };
    [[nodiscard]] base::Result<Contents> load();

    // Writes made between begin() and commit() land together or not at all.
    [[nodiscard]] base::Status begin();
    [[nodiscard]] base::Status commit();
    // Takes back what was written since begin(); nothing to report, since
    // SQLite rolls back an open transaction itself when it cannot.
    void rollback();

    [[nodiscard]] base::Status putFile(const StoredFile& f);
    [[nodiscard]] base::Status setLastRevision(std::int64_t revision);

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    Database() = default;
    [[nodiscard]] base::Status exec(const char* sql);

    // Declared first so that it goes last, after the statements on it.
    std::unique_ptr<sqlite3, Close> db_;
    Statement putFile_;
    Statement setLastRevision_;
};

// The writes of one operation, rolled back unless committed.
class Transaction {
public:
    [[nodiscard]] static base::Result<Transaction> begin(Database& db);
    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (db_ != nullptr) {
            db_->rollback();
        }
    }
    [[nodiscard]] base::Status commit();

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_;
};

}  // namespace vornlet::devserver
