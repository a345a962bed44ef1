#include "internal/control/client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/net/http.h"

namespace vornlet::control {

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 5;
static_assert(kAttempts == 1 + std::tuple_size_v<decltype(retryWaits({}))>);
constexpr std::chrono::nanoseconds kDefaultRetryBase = 1s;
constexpr std::chrono::nanoseconds kMaxRetryWait = 30s;

const char* const kExchangePath = "/v1/auth/exchange";
const char* const kConnectionPath = "/v1/connection";

// The cause of a failed send is left out on purpose: it can name proxies and
// addresses, and every caller reacts the same way whatever it was.
base::Error networkFailure() { return base::Error(base::ErrorKind::Network, "control: request failed (network)"); }

base::Error buildFailure(base::Error cause) {
    std::string message = "control: build request: " + cause.message();
    return base::Error::wrap(std::move(message), std::move(cause));
}

base::Error rejected(int status) {
    return base::Error(base::ErrorKind::Rejected, "control: rejected with status " + std::to_string(status));
}

// Both decoders fill a caller's record, so a mistyped member still leaves
// every other member stored.
base::Status decodeConnectionInto(std::string_view body, ConnectionResponse& r) {
    auto json = base::parseFirstJson(body);
    if (!json) {
        return base::fail(json.error());
    }
    base::FieldDecoder d("ConnectionResponse");
    d.field("project_id", r.ProjectID)
        .field("project_slug", r.ProjectSlug)
        .field("terminal_url", r.TerminalURL)
        .field("sync_url", r.SyncURL)
        .field("terminal_token", r.TerminalToken)
        .field("sync_token", r.SyncToken)
        .field("sync_mode", r.SyncMode)
        .field("disk_used", r.DiskUsed)
        .field("disk_limit", r.DiskLimit)
        .field("five_hour_used", r.FiveHourUsed)
        .field("five_hour_limit", r.FiveHourLimit)
        .field("seven_day_used", r.SevenDayUsed)
        .field("seven_day_limit", r.SevenDayLimit)
        .field("over", r.Over)
        .field("over_reason", r.OverReason);
    return d.apply(*json);
}

base::Status decodeExchangeInto(std::string_view body, ExchangeResult& r) {
    auto json = base::parseFirstJson(body);
    if (!json) {
        return base::fail(json.error());
    }
    base::FieldDecoder d("ExchangeResult");
    d.field("session_token", r.SessionToken).field("project_id", r.ProjectID).field("project_slug", r.ProjectSlug);
    return d.apply(*json);
}

struct Attempt {
    std::optional<base::Error> error;
    bool retry = false;
};

// One attempt of the retried JSON call; `decode` fills the result record
// from a reply body.
template <class Decode>
Attempt attemptJson(std::stop_token stop, const std::string& method, const std::string& url, const std::string& body,
                    const Decode& decode) {
    net::HttpRequest request{method, url, {{"Content-Type", "application/json"}}, body};
    auto reply = net::httpDo(stop, request, [](int status) { return status < 400; });
    if (!reply) {
        return {networkFailure(), true};
    }
    if (reply->status >= 500) {
        return {base::Error(base::ErrorKind::Protocol, "control: server error " + std::to_string(reply->status)), true};
    }
    if (reply->status >= 400) {
        return {rejected(reply->status), false};
    }
    if (auto st = decode(reply->body); !st) {
        return {st.error(), false};
    }
    return {std::nullopt, false};
}

template <class Decode>
base::Status doJSON(std::stop_token stop, const Client& client, const std::string& method, const std::string& path,
                    const std::string& body, const Decode& decode) {
    const std::string url = client.Base + path;
    // The address is the same for every attempt, so it either builds for
    // all of them or for none.
    if (auto built = net::checkRequestUrl(url); !built) {
        return base::fail(buildFailure(built.error()));
    }
    const auto waits = retryWaits(client.RetryBase);
    std::optional<base::Error> last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1 && !base::sleepFor(stop, waits[static_cast<std::size_t>(attempt - 2)])) {
            // The previous attempt's error no longer matters.
            return base::fail(base::Error::canceled());
        }
        Attempt result = attemptJson(stop, method, url, body, decode);
        last = std::move(result.error);
        if (!result.retry) {
            break;
        }
    }
    if (last) {
        return base::fail(*last);
    }
    return {};
}

std::string exchangeBody(std::string_view cdk) {
    base::JsonWriter w;
    w.beginObject().key("cdk").value(cdk).endObject();
    return w.take();
}

}  // namespace

std::array<std::chrono::nanoseconds, 4> retryWaits(std::chrono::nanoseconds retryBase) {
    std::array<std::chrono::nanoseconds, 4> waits{};
    std::chrono::nanoseconds delay = retryBase > 0ns ? retryBase : kDefaultRetryBase;
    for (auto& wait : waits) {
        wait = delay;
        // Doubling a delay near the top of the range would overflow; anything
        // past the cap ends at the cap either way.
        delay = delay >= kMaxRetryWait ? kMaxRetryWait : std::min(delay * 2, kMaxRetryWait);
    }
    return waits;
}

base::Result<ExchangeResult> decodeExchangeResult(std::string_view body) {
    ExchangeResult r;
    if (auto st = decodeExchangeInto(body, r); !st) {
        return base::fail(st.error());
    }
    return r;
}

base::Result<ConnectionResponse> decodeConnectionResponse(std::string_view body) {
    ConnectionResponse r;
    if (auto st = decodeConnectionInto(body, r); !st) {
        return base::fail(st.error());
    }
    return r;
}

base::Result<ExchangeResult> Client::Exchange(std::stop_token stop, std::string_view cdk) const {
    ExchangeResult result;
    const std::string body = exchangeBody(cdk);
    auto st = doJSON(stop, *this, "POST", kExchangePath, body, [&](std::string_view reply) {
        result = ExchangeResult{};
        return decodeExchangeInto(reply, result);
    });
    if (!st) {
        return base::fail(st.error());
    }
    return result;
}

base::Result<ConnectionResponse> Client::Connection(std::stop_token stop, std::string_view sessionToken) const {
    const std::string url = Base + kConnectionPath;
    if (auto built = net::checkRequestUrl(url); !built) {
        return base::fail(built.error());
    }
    net::HttpRequest request{"GET", url, {{"Authorization", "Bearer " + std::string(sessionToken)}}, {}};
    auto reply = net::httpDo(stop, request, [](int status) { return status == 200; });
    if (!reply) {
        return base::fail(networkFailure());
    }
    if (reply->status != 200) {
        return base::fail(rejected(reply->status));
    }
    ConnectionResponse result;
    if (auto st = decodeConnectionInto(reply->body, result); !st) {
        return base::fail(st.error());
    }
    return result;
}

}  // namespace vornlet::control
