// The sync protocol's control frames: a request as written on the wire and
// a reply as read, each a JSON text message. Pure: no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"

namespace vornlet::sync {

// One request frame, as written on the wire.
struct wsReq {
    std::string Op;
    std::string Device;
    std::string Path;
    FileEntry Entry;
    std::int64_t BaseRevision = 0;
};

// One reply frame, as read.
struct wsResp {
    std::string Op;
    std::string Mode;
    std::vector<FileEntry> Entries;
    std::optional<FileEntry> Entry;
    std::string Path;
    std::int64_t Revision = 0;
    std::string Reason;

    bool operator==(const wsResp&) const = default;
};

// The frame's bytes: compact JSON, keys in field order, device, path and
// base_revision left out when empty or 0, the entry always present, a line
// feed at the end.
[[nodiscard]] std::string encodeRequest(const wsReq& req);
// Reads a frame from a message's bytes: the first JSON value counts.
[[nodiscard]] base::Result<wsResp> decodeReply(std::string_view message);
// decodeReply's two ways, apart for tests: straight from the text when it
// stays within the quick reader's subset (base/json_fast.h; nullopt when
// not), and through the document tree, which reads anything.
[[nodiscard]] std::optional<wsResp> decodeReplyQuickly(std::string_view message);
[[nodiscard]] base::Result<wsResp> decodeReplyFromTree(std::string_view message);

}  // namespace vornlet::sync
