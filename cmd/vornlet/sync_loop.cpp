#include "cmd/vornlet/sync_loop.h"

#include <chrono>
#include <utility>

#include "cmd/vornlet/session.h"
#include "internal/base/cancel.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "internal/platform/prompt.h"
#include "internal/sync/client.h"
#include "internal/sync/status_board.h"
#include "internal/sync/syncclient.h"
#include "internal/sync/syncclient_ws.h"

namespace vornlet::cmd {

namespace {

constexpr std::chrono::seconds kSyncPeriod{2};

// The loop's own credentials; a refresh here changes nothing the driver or
// the terminal holds.
struct Credentials {
    std::string sessionToken;
    control::ConnectionResponse conn;
};

// After a failed dial: a fresh connection record, with a fresh session token
// first when the current one is no longer accepted. Failures are silent; the
// next round simply dials with whatever is current then.
void refresh(std::stop_token stop, const control::Client& client, std::string_view cdk, Credentials& cred) {
    if (auto conn = client.Connection(stop, cred.sessionToken)) {
        cred.conn = std::move(*conn);
        return;
    }
    auto token = exchangeSession(stop, client, cdk);
    if (!token) {
        return;
    }
    cred.sessionToken = std::move(*token);
    if (auto conn = client.Connection(stop, cred.sessionToken)) {
        cred.conn = std::move(*conn);
    }
}

constexpr std::string_view kFailed = "同步出错：";
// What status.json says of a round whose dial failed; the round itself
// stays silent (see round()).
constexpr std::string_view kNotConnected = "无法连接同步服务（网络不通，或连接凭据已过期），下一轮自动重试";

// One round. Gives the round's verdict for the user (empty when it went
// well), or nothing when there is none to give: a failed dial is followed by
// a refresh and stays silent, and the next round will tell.
std::optional<std::string> round(std::stop_token stop, const sync::SyncClient& engine, const control::Client& client,
                                 std::string_view cdk, Credentials& cred) {
    auto transport = sync::DialSync(stop, cred.conn.SyncURL, cred.conn.SyncToken);
    if (!transport) {
        refresh(stop, client, cdk, cred);
        return std::nullopt;
    }
    auto result = engine.Round(stop, **transport);
    (void)(*transport)->Close();
    if (!result) {
        return std::string(kFailed) + result.error().message();
    }
    if (!result->Halt.empty()) {
        return std::move(result->Halt);
    }
    if (auto st = sync::LocalIndex{engine.Root}.Save(result->Index); !st) {
        return std::string(kFailed) + st.error().message();
    }
    if (result->Problem) {
        return std::string(kFailed) + result->Problem->message();
    }
    return std::string();
}

}  // namespace

std::optional<std::string> FailureReport::next(const std::string& cause) {
    if (cause == last_) {
        return std::nullopt;
    }
    last_ = cause;
    if (cause.empty()) {
        return std::nullopt;
    }
    return cause;
}

std::string deviceName() {
    auto name = platform::hostName();
    if (!name || name->empty()) {
        return "vornlet";
    }
    return std::move(*name);
}

void runSync(std::stop_token stop, std::string root, control::Client client, std::string cdk, std::string sessionToken,
             control::ConnectionResponse conn) {
    sync::SyncClient engine;
    engine.Root = std::move(root);
    engine.Device = deviceName();
    engine.Log = [](std::string_view message) {
        std::string line = "[sync] ";
        line.append(message);
        line.push_back('\n');
        platform::writeStderr(line);
    };
    // What the rounds do, for `vornlet status` and .vornlet/sync.log.
    sync::StatusBoard board(
        sync::StatusBoardOptions{.Root = engine.Root, .Pid = static_cast<std::int64_t>(platform::processId())});
    engine.Observer = &board;
    Credentials cred{std::move(sessionToken), std::move(conn)};
    // Started before the first round, so a long first round is followed by
    // the next at once rather than a full period later.
    base::Ticker ticker(kSyncPeriod);
    FailureReport report;
    for (;;) {
        board.roundBegan();
        auto verdict = round(stop, engine, client, cdk, cred);
        if (!stop.stop_requested()) {
            board.roundEnded(verdict ? *verdict : kNotConnected);
        }
        // A round cut short by the interrupt failed for no reason the user
        // needs to hear about.
        if (verdict && !stop.stop_requested()) {
            if (auto message = report.next(*verdict)) {
                engine.note(*message);
            }
        }
        if (!ticker.wait(stop) || stop.stop_requested()) {
            board.finish();
            return;
        }
    }
}

}  // namespace vornlet::cmd
