#include "cmd/vornlet/sync_loop.h"

#include <chrono>
#include <utility>

#include "cmd/vornlet/session.h"
#include "internal/base/cancel.h"
#include "internal/platform/console.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/lock.h"
#include "internal/platform/process.h"
#include "internal/platform/prompt.h"
#include "internal/sync/execute.h"
#include "internal/sync/index.h"
#include "internal/sync/problems.h"
#include "internal/sync/status_board.h"
#include "internal/sync/transport.h"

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

// What a round tells the user: nothing when it went well.
struct Verdict {
    // Tells one cause from another, the same each time it comes back.
    std::string key;
    std::string message;
};

Verdict failed(std::string message) {
    std::string text = std::string(kFailed) + message;
    return Verdict{text, text};
}

// Stores the index; on failure, the verdict. The cause is told by its
// stable key: the error's text names the random temporary file, which would
// make every retry look like a new cause.
std::optional<Verdict> save(const std::string& root, const std::vector<sync::LocalEntry>& index) {
    const sync::LocalIndex store{root};
    auto st = store.Save(index);
    if (st) {
        return std::nullopt;
    }
    const std::string key = sync::causeKey(st.error());
    return Verdict{
        "index-save:" + key,
        "同步已暂停：无法保存索引 " + store.path() + "（" + sync::causeText(st.error()) + "，" + key +
            "）。在它能保存之前，同步不再更改任何文件。请检查 .vornlet 目录的权限（是否曾以别的用户身份运行）"
            "和磁盘空间；能保存后同步自动继续"};
}

// The loop's memory of a round whose index could not be stored. What that
// round changed is recorded nowhere but here; a further round would judge the
// tree against the old index, see its own changes as the user's, and change
// files again that it cannot record either (a new conflict copy every time).
// So until a save succeeds no round runs: each turn of the loop only tries
// the save again.
struct Unsaved {
    std::optional<std::vector<sync::LocalEntry>> index;
};

// One round. Gives the round's verdict for the user (empty when it went
// well), or nothing when there is none to give: a failed dial is followed by
// a refresh and stays silent, and the next round will tell.
std::optional<Verdict> round(std::stop_token stop, sync::SyncClient& engine, const control::Client& client,
                             std::string_view cdk, Credentials& cred, Unsaved& unsaved) {
    if (unsaved.index) {
        if (auto still = save(engine.Root, *unsaved.index)) {
            return still;
        }
        unsaved.index.reset();
        engine.note("索引 " + sync::LocalIndex{engine.Root}.path() + " 已保存，同步继续");
    }
    auto transport = sync::DialSync(stop, cred.conn.SyncURL, cred.conn.SyncToken);
    if (!transport) {
        refresh(stop, client, cdk, cred);
        return std::nullopt;
    }
    auto result = engine.Round(stop, **transport);
    (void)(*transport)->Close();
    if (!result) {
        return failed(result.error().message());
    }
    if (!result->Halt.empty()) {
        return Verdict{result->Halt, std::move(result->Halt)};
    }
    if (auto notSaved = save(engine.Root, result->Index)) {
        unsaved.index = std::move(result->Index);
        return notSaved;
    }
    if (result->Problem) {
        return failed(result->Problem->message());
    }
    return Verdict{};
}

// The root's lock lives beside the index, in the state directory the scan
// never enters; the directory is made as the index makes it.
constexpr std::string_view kStateDir = ".vornlet";
constexpr std::string_view kLockName = "lock";
constexpr unsigned kStateDirMode = 0755;
constexpr unsigned kLockFileMode = 0644;

std::string lockRefusal(const std::string& root, std::optional<unsigned long> holder) {
    const std::string who =
        holder ? "另一个 vornlet 进程（进程号 " + std::to_string(*holder) + "）" : std::string("另一个 vornlet 进程");
    return who + "正在同步 " + root +
           "，本进程暂不同步，以免两边互相删除临时文件、改写索引；该进程结束后本进程会自动接着同步，"
           "要立即在这里同步，请先结束它";
}

// Two clients on one root would remove each other's temporaries and write
// over each other's index: the first to lock the root syncs, and any other
// waits (terminal and all else running) until the lock is free. Gives the
// held lock, or nothing once the session context has ended.
std::optional<platform::ProcessLock> lockRoot(std::stop_token stop, const sync::SyncClient& engine) {
    const std::string dir = platform::joinPath(engine.Root, kStateDir);
    const std::string path = platform::joinPath(dir, kLockName);
    base::Ticker ticker(kSyncPeriod);
    FailureReport report;
    bool refused = false;
    for (;;) {
        std::string cause;
        if (auto made = platform::makeDirs(dir, kStateDirMode); !made) {
            cause = made.error().message();
        } else if (auto lock = platform::ProcessLock::tryTake(path, kLockFileMode); !lock) {
            cause = lock.error().message();
        } else if (lock->held()) {
            if (refused) {
                engine.note("另一个 vornlet 进程已不再同步 " + engine.Root + "，本进程开始同步");
            }
            return std::move(*lock);
        } else if (!refused) {
            refused = true;
            engine.note(lockRefusal(engine.Root, lock->holder()));
        }
        if (!cause.empty() && !stop.stop_requested()) {
            if (auto message = report.next(cause, cause)) {
                engine.note("无法锁定同步目录 " + engine.Root + "（" + *message +
                            "），暂不同步；请检查 .vornlet 目录能否写入，之后会自动重试");
            }
        }
        if (!ticker.wait(stop) || stop.stop_requested()) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> FailureReport::next(const std::string& cause, std::string message) {
    if (cause == last_) {
        return std::nullopt;
    }
    last_ = cause;
    if (cause.empty()) {
        return std::nullopt;
    }
    return message;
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
        // While the remote terminal holds the console its output may have
        // left the cursor anywhere: the line starts one of its own, in the
        // same write.
        std::string line = platform::stderrSharesRawConsole() ? "\r\n[sync] " : "[sync] ";
        line.append(message);
        line.push_back('\n');
        platform::writeStderr(line);
    };
    // Nothing of the root is touched, its status included, before its lock
    // is ours: a second client leaves the first one's files alone.
    const auto rootLock = lockRoot(stop, engine);
    if (!rootLock) {
        return;
    }
    // What the rounds do, for `vornlet status` and .vornlet/sync.log.
    sync::StatusBoard board(
        sync::StatusBoardOptions{.Root = engine.Root, .Pid = static_cast<std::int64_t>(platform::processId())});
    engine.Observer = &board;
    Credentials cred{std::move(sessionToken), std::move(conn)};
    // Started before the first round, so a long first round is followed by
    // the next at once rather than a full period later.
    base::Ticker ticker(kSyncPeriod);
    FailureReport report;
    Unsaved unsaved;
    for (;;) {
        board.roundBegan();
        auto verdict = round(stop, engine, client, cdk, cred, unsaved);
        if (!stop.stop_requested()) {
            board.roundEnded(verdict ? std::string_view(verdict->message) : kNotConnected);
        }
        // A round cut short by the interrupt failed for no reason the user
        // needs to hear about.
        if (verdict && !stop.stop_requested()) {
            if (auto message = report.next(verdict->key, std::move(verdict->message))) {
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
