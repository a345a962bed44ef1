#include "internal/sync/records.h"

#include <utility>

namespace vornlet::sync {

LocalEntry clean(std::string path, std::int64_t revision, Digest digest) {
    LocalEntry e;
    e.Path = std::move(path);
    e.BaseRevision = revision;
    e.BaseSHA256 = digest;
    e.CurrentSHA256 = std::move(digest);
    e.State = std::string(kStateClean);
    return e;
}

}  // namespace vornlet::sync
