// The project's file store: the workspace directory holds the files (the
// remote shell works in it), and a small SQLite database in the state
// directory remembers, per path, the revision, digest and the stat values
// the digest was taken at. Deleted paths stay as deletion markers.
//
// Revisions come from one counter that only grows, so a path's revision
// never repeats, also across deletion and re-creation and across restarts.
// Nothing is handed out before it is durable: content is flushed before its
// rename and the directory after it, and every revision reaches the caller
// only once the database transaction that holds it has been committed with
// a full flush.
//
// Reading the workspace happens without the store's lock: a manifest lists
// and hashes first and takes the lock only to record what it found, after
// checking that what it hashed is still what the path holds.
//
// This unit holds the store's rules (revisions, conflicts, the digest cache,
// the capacity); workspace.h looks at and changes the directory, database.h
// keeps the records and upload.h stages content on its way in and out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/database.h"
#include "devserver/upload.h"
#include "devserver/workspace.h"
#include "internal/base/error.h"
#include "internal/platform/posix/unique_fd.h"

namespace vornlet::devserver {

// An accepted change gives the new revision; a refused one the reason.
struct Outcome {
    std::int64_t revision = 0;
    std::string reason;  // empty when accepted
};

// A relative path with "/" separators, no empty, "." or ".." element, no
// backslash or NUL, and no element that looks like one of our temp files.
[[nodiscard]] bool isCanonicalPath(std::string_view path);

class Store {
public:
    static constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

    // Opens (creating when missing) the state directory and its database,
    // and takes the state directory for this process alone. `capacity` is
    // how many bytes the workspace's files may take in all.
    [[nodiscard]] static base::Result<std::unique_ptr<Store>> open(const std::string& workspace,
                                                                   const std::string& stateDir,
                                                                   std::int64_t capacity = kUnlimited);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Rescans the workspace and lists every record, deletion markers
    // included, ordered by path. A part of the workspace that cannot be
    // listed, stat'ed or read fails the whole call (Io) and changes nothing:
    // what cannot be seen is never taken for deleted.
    [[nodiscard]] base::Result<std::vector<StoredFile>> manifest();

    // Bytes the live files take, as last seen.
    [[nodiscard]] std::int64_t liveBytes() const { return liveBytes_.load(); }

    // The reason a put of `size` bytes at `path` is refused for want of
    // space, or empty. Checked again when the upload is committed.
    [[nodiscard]] std::string spaceRefusal(const std::string& path, std::int64_t size);

    [[nodiscard]] base::Result<std::unique_ptr<Upload>> beginUpload(std::int64_t announcedSize);

    // Puts the uploaded content at `path` if `baseRevision` is the path's
    // current revision (0 for an unknown path; a deletion marker's own
    // revision for a deleted one), the content has the announced size and
    // digest, and it fits the capacity. A refusal is an Outcome with a
    // reason; an error means the store could not do its part.
    [[nodiscard]] base::Result<Outcome> commitUpload(Upload& upload, const std::string& path, std::int64_t size,
                                                     const std::string& sha256, std::int64_t baseRevision);

    // commitUpload for several uploads together, judged in their order (a
    // later one of the same path against the earlier one's revision): their
    // contents reach the disk in one flush, then the renames, a flush of
    // the folders that gained names and one database transaction. Gives
    // each one's result as commitUpload would; none is durable before all
    // are.
    [[nodiscard]] std::vector<base::Result<Outcome>> commitUploads(std::vector<PendingUpload>& batch);

    // Deletes the live file at `path` if `baseRevision` is its revision,
    // leaving a deletion marker. Deleting a marker at its own revision
    // again changes nothing and is accepted.
    [[nodiscard]] base::Result<Outcome> remove(const std::string& path, std::int64_t baseRevision);

    // Opens the live file at `path`; NotFound for unknown and deleted
    // paths, Invalid for a path that is not canonical, Io when it cannot be
    // read.
    [[nodiscard]] base::Result<std::unique_ptr<FileReader>> openForRead(const std::string& path);

    // Called before each file is hashed, with the store's lock not held.
    // For tests; set before the store is shared.
    void setHashHook(std::function<void(std::string_view path)> hook) { hashHook_ = std::move(hook); }

    // The wall clock (nanoseconds since the epoch) the store compares change
    // times with to tell a file that may still be written from one that has
    // settled. For tests, which age files by moving it on; set before the
    // store is shared.
    void setClock(std::function<std::int64_t()> nowNs) { nowNs_ = std::move(nowNs); }

private:
    Store() = default;

    enum class Look { Present, Absent, Unsettled };
    struct Refreshed;
    // An upload to commit, as commitUpload's arguments.
    struct Staged {
        Upload* upload;
        const std::string* path;
        std::int64_t size;
        const std::string* sha256;
        std::int64_t baseRevision;
    };

    [[nodiscard]] base::Result<Refreshed> refreshPath(Folders& folders, const std::string& path);
    [[nodiscard]] std::vector<base::Result<Outcome>> commitStaged(std::span<Staged> batch);
    // Runs `body` in one transaction. When it fails, or the database does,
    // the transaction is rolled back and the records are read again, so
    // memory never holds what the database does not.
    [[nodiscard]] base::Status transactLocked(const std::function<base::Status()>& body);
    [[nodiscard]] base::Status loadLocked();
    [[nodiscard]] base::Status applyDigestLocked(const std::string& path, const struct stat& st,
                                                 const std::string& digest, std::int64_t readStartNs);
    [[nodiscard]] base::Status markDeletedLocked(const std::string& path);
    [[nodiscard]] base::Status putRecordLocked(StoredFile next);
    [[nodiscard]] base::Result<std::int64_t> nextRevisionLocked();
    [[nodiscard]] std::string spaceRefusalLocked(const std::string& path, std::int64_t size) const;
    [[nodiscard]] std::int64_t nowNs() const;

    std::mutex mu_;
    platform::posix::UniqueFd rootFd_;
    platform::posix::UniqueFd lockFd_;
    std::unique_ptr<Database> db_;
    std::map<std::string, StoredFile, std::less<>> files_;
    std::int64_t lastRevision_ = 0;
    // What the database holds of it.
    std::int64_t storedRevision_ = 0;
    std::atomic<std::int64_t> liveBytes_{0};
    std::int64_t capacity_ = kUnlimited;
    std::function<void(std::string_view)> hashHook_;
    std::function<std::int64_t()> nowNs_;
    // Temporary file names: a random part of this store's and a count.
    std::string tempStem_;
    std::atomic<std::uint64_t> tempCount_{0};
};

}  // namespace vornlet::devserver
