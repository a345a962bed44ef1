// The sync frames as bytes: requests written, replies read. Pure, so that
// the codec can be exercised without a connection.
#include "internal/sync/syncclient_ws.h"

#include <optional>
#include <utility>

#include "internal/base/json.h"

namespace vornlet::sync {

std::string encodeRequest(const wsReq& req) {
    base::JsonWriter w;
    w.beginObject().key("op").value(req.Op);
    if (!req.Device.empty()) {
        w.key("device").value(req.Device);
    }
    if (!req.Path.empty()) {
        w.key("path").value(req.Path);
    }
    w.key("entry");
    writeFileEntry(w, req.Entry);
    if (req.BaseRevision != 0) {
        w.key("base_revision").value(req.BaseRevision);
    }
    w.endObject();
    std::string out = w.take();
    out.push_back('\n');
    return out;
}

base::Result<wsResp> decodeReply(std::string_view message) {
    auto json = base::parseFirstJson(message);
    if (!json) {
        return base::fail(json.error());
    }
    wsResp r;
    base::FieldDecoder d("wsResp");
    d.field("op", r.Op)
        .field("mode", r.Mode)
        .custom("entries",
                [&r](const base::Json& v) -> std::optional<base::Error> {
                    auto st = base::decodeList<FileEntry>(v, "entries", r.Entries,
                                                          [](const base::Json& item, FileEntry& e) {
                                                              return decodeFileEntry(item, e);
                                                          });
                    if (!st) {
                        return st.error();
                    }
                    return std::nullopt;
                })
        .custom("entry",
                [&r](const base::Json& v) -> std::optional<base::Error> {
                    FileEntry e;
                    auto st = decodeFileEntry(v, e);
                    r.Entry = std::move(e);
                    if (!st) {
                        return st.error();
                    }
                    return std::nullopt;
                })
        .field("path", r.Path)
        .field("revision", r.Revision)
        .field("reason", r.Reason);
    if (auto st = d.apply(*json); !st) {
        return base::fail(st.error());
    }
    return r;
}

}  // namespace vornlet::sync
