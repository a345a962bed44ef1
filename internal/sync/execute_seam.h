// Ways into the engine for tests and benchmarks only; the program never
// takes them. SyncOnce is a round without the loop around it, execute runs a
// plan made by hand, writeLocal feeds the download sink from a stream.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sync/execute.h"

namespace vornlet::sync {

struct ExecuteSeam {
    [[nodiscard]] static base::Result<std::vector<LocalEntry>> SyncOnce(SyncClient& c, std::stop_token stop,
                                                                        SyncTransport& t) {
        return c.SyncOnce(std::move(stop), t);
    }
    [[nodiscard]] static std::vector<LocalEntry> execute(SyncClient& c, SyncTransport& t, std::string_view mode,
                                                         const Plan& plan, const std::vector<LocalEntry>& local,
                                                         const std::vector<LocalEntry>& carried = {}) {
        return c.execute(t, mode, plan, local, carried);
    }
};

// Writes `content` to the sync path under `root` through a temporary file of
// ours beside it and a rename, so a reader sees the old or the whole new file.
// Missing parents are created; no link on the way or at the target is
// followed. On failure no temporary file remains.
[[nodiscard]] base::Status writeLocal(const std::string& root, std::string_view path, ContentSource& content);

}  // namespace vornlet::sync
