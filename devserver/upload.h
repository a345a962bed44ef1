// Content on its way into the store and out of it: an upload staged in a
// temporary file of the workspace until the store commits it, and a live
// file opened for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devserver/database.h"
#include "internal/base/error.h"
#include "internal/platform/posix/unique_fd.h"
#include "internal/platform/sha256.h"

namespace vornlet::devserver {

// Written to a temporary file in the workspace as it arrives. Dropped
// without commit, the file is removed.
class Upload {
public:
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload();

    // Bytes past the announced size are counted but not written: the
    // upload cannot take more disk than it announced.
    [[nodiscard]] base::Status write(const void* data, std::size_t size);
    // write() in its steps, for a caller that hashes on another thread:
    // accept() counts a piece and gives the part of it to keep; each kept
    // part then goes to store() and, in the same order, to hash().
    [[nodiscard]] std::string_view accept(const void* data, std::size_t size);
    [[nodiscard]] base::Status store(std::string_view kept);
    void hash(std::string_view kept);
    [[nodiscard]] std::int64_t size() const { return size_; }

private:
    friend class Store;
    Upload() = default;

    int rootFd_ = -1;  // borrowed from the store
    platform::posix::UniqueFd fd_;
    std::string name_;
    platform::Sha256 md_;
    std::int64_t announced_ = 0;
    std::int64_t size_ = 0;
    // Bytes written to the file, and how many of them have been handed to
    // writeback.
    std::int64_t written_ = 0;
    std::int64_t started_ = 0;
    static constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;
    bool committed_ = false;
};

// An upload received whole and waiting to be committed with others.
struct PendingUpload {
    std::unique_ptr<Upload> upload;
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t baseRevision = 0;
};

// A live file opened for reading, with the record that describes it.
class FileReader {
public:
    FileReader(StoredFile entry, platform::posix::UniqueFd fd) : entry_(std::move(entry)), fd_(std::move(fd)) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() = default;

    [[nodiscard]] const StoredFile& entry() const { return entry_; }
    // Reads the next piece; 0 at the end.
    [[nodiscard]] base::Result<std::size_t> read(void* buf, std::size_t size);

private:
    StoredFile entry_;
    platform::posix::UniqueFd fd_;
};

}  // namespace vornlet::devserver
