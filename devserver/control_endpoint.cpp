// The HTTP control API: the key exchange, the connection record with the
// endpoints' addresses and tokens, and the test hooks' admin calls.
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

#include "devserver/endpoints.h"
#include "devserver/service.h"
#include "internal/base/json.h"

namespace vornlet::devserver {

namespace http = boost::beast::http;

namespace {

using Request = HttpRequest;
using Response = HttpResponse;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string targetQuery(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

Response jsonResponse(const Request& req, http::status status, std::string body) {
    Response res(status, req.version());
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
}

// The host the client used to reach us, for the endpoint addresses it is
// given; only host-name characters pass, anything else falls back to the
// address we listen on.
std::string authority(const Service& svc, const Request& req, std::uint16_t port) {
    const std::string_view host = sv(req[http::field::host]);
    bool ok = !host.empty() && host.size() < 256;
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':' || c == '[' || c == ']';
        ok = ok && allowed;
    }
    if (ok) {
        return std::string(host);
    }
    std::string h = svc.opt.listenHost;
    if (h == "0.0.0.0") {
        h = "127.0.0.1";
    } else if (h == "::") {
        h = "::1";
    }
    if (h.find(':') != std::string::npos) {
        h = "[" + h + "]";
    }
    return h + ":" + std::to_string(port);
}

Response handleExchange(Service& svc, const Request& req) {
    if (takeOne(svc.exchangeFailuresLeft)) {
        return errorResponse(req, http::status::service_unavailable, "injected failure");
    }
    auto json = base::parseFirstJson(req.body());
    std::string cdk;
    if (!json || !json->is_object() || !base::FieldDecoder("exchange").field("cdk", cdk).apply(*json)) {
        return errorResponse(req, http::status::bad_request, "expected {\"cdk\":\"...\"}");
    }
    bool known = false;
    for (const auto& key : svc.opt.cdks) {
        known = constantTimeEqual(cdk, key) || known;
    }
    if (!known) {
        return errorResponse(req, http::status::unauthorized, "unknown access key");
    }
    auto session = svc.tokens.issue(TokenBook::Kind::Session);
    if (!session) {
        return errorResponse(req, http::status::internal_server_error, session.error().message());
    }
    base::JsonWriter w;
    w.beginObject()
        .key("session_token")
        .value(*session)
        .key("project_id")
        .value(svc.projectId)
        .key("project_slug")
        .value(svc.opt.slug)
        .endObject();
    return jsonResponse(req, http::status::ok, w.take() + "\n");
}

Response handleConnection(Service& svc, const Request& req, std::uint16_t port, bool tls) {
    if (takeOne(svc.connectionFailuresLeft)) {
        return errorResponse(req, http::status::internal_server_error, "injected failure");
    }
    if (!svc.tokens.valid(TokenBook::Kind::Session, bearerToken(sv(req[http::field::authorization])))) {
        return errorResponse(req, http::status::unauthorized, "invalid session token");
    }
    auto terminalToken = svc.tokens.issue(TokenBook::Kind::Terminal);
    auto syncToken = terminalToken ? svc.tokens.issue(TokenBook::Kind::Sync) : terminalToken;
    if (!syncToken) {
        return errorResponse(req, http::status::internal_server_error, syncToken.error().message());
    }
    const std::string host = authority(svc, req, port);
    const std::string scheme = tls ? "wss://" : "ws://";
    const auto& c = svc.opt.counters;
    // The workspace's files count, rounded up to whole units.
    const std::int64_t diskUsed = c.diskUsed + (svc.store->liveBytes() + kDiskUnit - 1) / kDiskUnit;
    base::JsonWriter w;
    w.beginObject()
        .key("project_id")
        .value(svc.projectId)
        .key("project_slug")
        .value(svc.opt.slug)
        .key("terminal_url")
        .value(scheme + host + "/v1/terminal")
        .key("sync_url")
        .value(scheme + host + "/v1/sync")
        .key("terminal_token")
        .value(*terminalToken)
        .key("sync_token")
        .value(*syncToken)
        .key("sync_mode")
        .value(svc.opt.syncMode)
        .key("disk_used")
        .value(diskUsed)
        .key("disk_limit")
        .value(c.diskLimit)
        .key("five_hour_used")
        .value(c.fiveHourUsed)
        .key("five_hour_limit")
        .value(c.fiveHourLimit)
        .key("seven_day_used")
        .value(c.sevenDayUsed)
        .key("seven_day_limit")
        .value(c.sevenDayLimit)
        .key("over")
        .value(svc.opt.over);
    if (!svc.opt.overReason.empty()) {
        w.key("over_reason").value(svc.opt.overReason);
    }
    w.endObject();
    return jsonResponse(req, http::status::ok, w.take() + "\n");
}

Response handleAdmin(Service& svc, const Request& req, const std::string& path, bool loopbackPeer) {
    if (!loopbackPeer) {
        return errorResponse(req, http::status::forbidden, "admin calls are for loopback peers only");
    }
    if (req.method() != http::verb::post) {
        return errorResponse(req, http::status::method_not_allowed, "use POST");
    }
    if (path == "/admin/revoke-sessions") {
        svc.tokens.revoke(TokenBook::Kind::Session);
    } else if (path == "/admin/revoke-sync-tokens") {
        svc.tokens.revoke(TokenBook::Kind::Terminal);
        svc.tokens.revoke(TokenBook::Kind::Sync);
    } else if (path == "/admin/cleanup") {
        const std::string q = targetQuery(sv(req.target()));
        if (q == "on=1") {
            svc.cleanup = true;
        } else if (q == "on=0") {
            svc.cleanup = false;
        } else {
            return errorResponse(req, http::status::bad_request, "expected ?on=1 or ?on=0");
        }
    } else {
        return errorResponse(req, http::status::not_found, "no such admin call");
    }
    logLine("admin: " + path);
    return jsonResponse(req, http::status::ok, "{\"ok\":true}\n");
}

}  // namespace

std::string targetPath(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

HttpResponse errorResponse(const HttpRequest& req, http::status status, std::string_view message) {
    base::JsonWriter w;
    w.beginObject().key("error").value(message).endObject();
    return jsonResponse(req, status, w.take() + "\n");
}

HttpResponse handleControl(Service& svc, const HttpRequest& req, std::uint16_t port, bool tls, bool loopbackPeer) {
    const std::string path = targetPath(sv(req.target()));
    if (path == "/api/v1/auth/exchange") {
        if (req.method() != http::verb::post) {
            return errorResponse(req, http::status::method_not_allowed, "use POST");
        }
        return handleExchange(svc, req);
    }
    if (path == "/api/v1/connection") {
        if (req.method() != http::verb::get) {
            return errorResponse(req, http::status::method_not_allowed, "use GET");
        }
        return handleConnection(svc, req, port, tls);
    }
    if (path.starts_with("/admin/") && svc.opt.testHooks) {
        return handleAdmin(svc, req, path, loopbackPeer);
    }
    return errorResponse(req, http::status::not_found, "not found");
}

}  // namespace vornlet::devserver
