// The sync frames as bytes: requests written, replies read. Pure, so that
// the codec can be exercised without a connection.
#include "internal/sync/frames.h"

#include <optional>
#include <utility>

#include "internal/sync/records_json.h"

namespace vornlet::sync {

namespace {

// The frames' keys, once each, in the order they are written (records_json.h).
// Requests are only written: no name for a reader's messages.
struct RequestTable {
    static constexpr auto kFields =
        std::make_tuple(json::field("op", &wsReq::Op), json::field("device", &wsReq::Device, true),
                        json::field("path", &wsReq::Path, true), json::field("entry", &wsReq::Entry),
                        json::field("base_revision", &wsReq::BaseRevision, true));
};

struct ReplyTable {
    static constexpr std::string_view kName = "wsResp";
    static constexpr auto kFields = std::make_tuple(
        json::field("op", &wsResp::Op), json::field("mode", &wsResp::Mode), json::field("entries", &wsResp::Entries),
        json::field("entry", &wsResp::Entry), json::field("path", &wsResp::Path),
        json::field("revision", &wsResp::Revision), json::field("reason", &wsResp::Reason));
};

}  // namespace

std::string encodeRequest(const wsReq& req) {
    base::JsonWriter w;
    json::write<RequestTable>(w, req);
    std::string out = w.take();
    out.push_back('\n');
    return out;
}

std::optional<wsResp> decodeReplyQuickly(std::string_view message) {
    base::FastJsonReader in(message);
    wsResp r;
    if (!json::read<ReplyTable>(in, r)) {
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
    if (auto st = json::decode<ReplyTable>(*json, r); !st) {
        return base::fail(st.error());
    }
    return r;
}

}  // namespace vornlet::sync
