// The project's file store: the workspace directory holds the files (the
// remote shell works in it), and a small SQLite database in the state
// directory remembers, per path, the revision, digest and the stat values
// the digest was taken at. Deleted paths stay as deletion markers.
//
// Revisions come from one counter that only grows, so a path's revision
// never repeats, also across deletion and re-creation and across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct evp_md_ctx_st;
struct sqlite3;

namespace vornlet::devserver {

// Our own temporary files carry this prefix; the scan never lists them.
inline constexpr std::string_view kTempPrefix = ".vornlet.tmp.devserver-";

struct StoredFile {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t revision = 0;
    bool deleted = false;
    std::int64_t mtimeNs = 0;
    std::uint64_t inode = 0;
};

// An accepted change gives the new revision; a refused one the reason.
struct Outcome {
    std::int64_t revision = 0;
    std::string reason;  // empty when accepted
};

// A relative path with "/" separators, no empty, "." or ".." element, no
// backslash or NUL, and no element that looks like one of our temp files.
[[nodiscard]] bool isCanonicalPath(std::string_view path);

// Content on its way into the store, written to a temporary file in the
// workspace as it arrives. Dropped without commit, the file is removed.
class Upload {
public:
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload();

    [[nodiscard]] base::Status write(const void* data, std::size_t size);
    [[nodiscard]] std::int64_t size() const { return size_; }

private:
    friend class Store;
    Upload() = default;

    int rootFd_ = -1;  // borrowed from the store
    int fd_ = -1;
    std::string name_;
    evp_md_ctx_st* md_ = nullptr;
    std::int64_t size_ = 0;
    bool committed_ = false;
};

// A live file opened for reading, with the record that describes it.
class FileReader {
public:
    FileReader(StoredFile entry, int fd) : entry_(std::move(entry)), fd_(fd) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    [[nodiscard]] const StoredFile& entry() const { return entry_; }
    // Reads the next piece; 0 at the end.
    [[nodiscard]] base::Result<std::size_t> read(void* buf, std::size_t size);

private:
    StoredFile entry_;
    int fd_;
};

class Store {
public:
    // Opens (creating when missing) the state directory and its database.
    [[nodiscard]] static base::Result<std::unique_ptr<Store>> open(const std::string& workspace,
                                                                   const std::string& stateDir);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Rescans the workspace and lists every record, deletion markers
    // included, ordered by path.
    [[nodiscard]] base::Result<std::vector<StoredFile>> manifest();

    [[nodiscard]] base::Result<std::unique_ptr<Upload>> beginUpload();

    // Puts the uploaded content at `path` if `baseRevision` is the path's
    // current revision (0 for an unknown path; a deletion marker's own
    // revision for a deleted one) and the content has the announced size
    // and digest.
    [[nodiscard]] Outcome commitUpload(Upload& upload, const std::string& path, std::int64_t size,
                                       const std::string& sha256, std::int64_t baseRevision);

    // Deletes the live file at `path` if `baseRevision` is its revision,
    // leaving a deletion marker. Deleting a marker at its own revision
    // again changes nothing and is accepted.
    [[nodiscard]] Outcome remove(const std::string& path, std::int64_t baseRevision);

    // Opens the live file at `path`; NotFound for unknown and deleted
    // paths, Invalid for a path that is not canonical.
    [[nodiscard]] base::Result<std::unique_ptr<FileReader>> openForRead(const std::string& path);

private:
    Store() = default;

    struct Located;
    using Map = std::map<std::string, StoredFile, std::less<>>;

    void refreshLocked(const std::string& path);
    void scanDirLocked(int dirFd, const std::string& prefix, std::vector<std::string>& seen,
                       std::vector<std::string>& unreadable);
    // Brings the record of a present regular file up to date, hashing
    // through `fd` when its stat values changed. False if it cannot be read.
    bool updateFromFdLocked(const std::string& path, int fd);
    bool updatePresentLocked(const std::string& path, int dirFd, const std::string& name);
    void markDeletedLocked(StoredFile& f);
    std::int64_t nextRevisionLocked();
    void persistLocked(const StoredFile& f);
    void exec(const char* sql);

    std::mutex mu_;
    int rootFd_ = -1;
    sqlite3* db_ = nullptr;
    Map files_;
    std::int64_t lastRevision_ = 0;
};

}  // namespace vornlet::devserver
