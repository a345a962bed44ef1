#include "devserver/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "devserver/workspace.h"

namespace vornlet::devserver {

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
            return base::fail(sysError("write " + name_, errno));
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

base::Result<std::size_t> FileReader::read(void* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return base::fail(sysError("read " + entry_.path, errno));
        }
    }
}

}  // namespace vornlet::devserver
