// The sync frames as bytes: requests written, replies read. Pure, so that
// the codec can be exercised without a connection.
#include "internal/sync/frames.h"

#include <iterator>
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

std::optional<wsResp> decodeReplyQuickly(std::string_view message) {
    base::FastJsonReader in(message);
    wsResp r;
    if (in.takeNull()) {
        return r;
    }
    if (!in.take('{')) {
        return std::nullopt;
    }
    const bool read = in.members([&](std::string_view key) {
        // The keys in the order the FieldDecoder below lists them.
        static constexpr std::string_view kKeys[] = {"op", "mode", "entries", "entry", "path", "revision", "reason"};
        std::size_t k = std::size(kKeys);
        for (std::size_t i = 0; i < std::size(kKeys) && k == std::size(kKeys); ++i) {
            k = kKeys[i] == key ? i : k;
        }
        for (std::size_t i = 0; i < std::size(kKeys) && k == std::size(kKeys); ++i) {
            k = base::equalFold(kKeys[i], key) ? i : k;
        }
        if (k == std::size(kKeys)) {
            return in.skipValue();
        }
        if (in.takeNull()) {
            return true;
        }
        // A later member of the same field (a key in other letter case)
        // replaces the value, as in the tree's reading.
        auto text = [&in](std::string& field) {
            std::string value;
            if (!in.readString(value)) {
                return false;
            }
            field = std::move(value);
            return true;
        };
        switch (k) {
            case 0:
                return text(r.Op);
            case 1:
                return text(r.Mode);
            case 2:
                return fileEntryFields().readList(in, r.Entries);
            case 3: {
                FileEntry e;
                if (!fileEntryFields().read(in, e)) {
                    return false;
                }
                r.Entry = std::move(e);
                return true;
            }
            case 4:
                return text(r.Path);
            case 5:
                return in.readInt64(r.Revision);
            default:
                return text(r.Reason);
        }
    });
    if (!read) {
        return std::nullopt;
    }
    return r;
}

base::Result<wsResp> decodeReply(std::string_view message) {
    if (auto quick = decodeReplyQuickly(message)) {
        return std::move(*quick);
    }
    return decodeReplyFromTree(message);
}

base::Result<wsResp> decodeReplyFromTree(std::string_view message) {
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
                    auto st = base::decodeList<FileEntry>(
                        v, "entries", r.Entries,
                        [](const base::Json& item, FileEntry& e) { return decodeFileEntry(item, e); });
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
