#include "cmd/vornlet/driver.h"

#include <exception>
#include <thread>

#include "cmd/vornlet/flags.h"
#include "cmd/vornlet/prompts.h"
#include "cmd/vornlet/session.h"
#include "cmd/vornlet/status_cmd.h"
#include "internal/platform/console.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/process.h"
#include "internal/platform/prompt.h"

namespace vornlet::cmd {

namespace {

constexpr auto kReconnectPause = std::chrono::seconds(5);

class InterruptContext final : public SessionContext {
public:
    explicit InterruptContext(std::unique_ptr<platform::InterruptWatch> watch) : watch_(std::move(watch)) {}
    [[nodiscard]] std::stop_token token() const override { return watch_->token(); }
    void stop() override { watch_->stop(); }

private:
    std::unique_ptr<platform::InterruptWatch> watch_;
};

// Runs the context's stop operation on every way out of the session road.
struct StopOnExit {
    SessionContext& ctx;
    ~StopOnExit() { ctx.stop(); }
};

std::string labelled(std::string_view label, const base::Error& e) {
    return std::string(label) + " " + e.message() + "\n";
}

// What the user hears of a terminal session that ended while the program
// goes on: nothing when input or the session ended, since then there is
// nothing to add.
std::optional<std::string> terminalEndNotice(const TerminalOutcome& outcome) {
    constexpr std::string_view kSyncGoesOn = "；同步仍在继续，按 Ctrl-C 退出。\n";
    switch (outcome.end) {
        case TerminalEnd::InputEnded:
            return std::nullopt;
        case TerminalEnd::RemoteClosed:
            return "terminal: 远程终端已结束（" +
                   (outcome.cause ? outcome.cause->message() : std::string("连接已关闭")) + "）" +
                   std::string(kSyncGoesOn);
        case TerminalEnd::EscapeTyped:
            return "terminal: 终端已按 ~. 结束" + std::string(kSyncGoesOn);
    }
    return std::nullopt;
}

// Joins the sync task on a way out of the connected phase that skipped the
// join: the task ends only with the session context, so that ends first.
struct StopAndJoin {
    SessionContext& ctx;
    std::jthread& task;
    ~StopAndJoin() {
        if (task.joinable()) {
            ctx.stop();
            task.join();
        }
    }
};

}  // namespace

std::string statusLine(const control::ConnectionResponse& c) {
    auto pair = [](std::int64_t used, std::int64_t limit) {
        return std::to_string(used) + "/" + std::to_string(limit);
    };
    return "[" + c.ProjectSlug + "] 5h:" + pair(c.FiveHourUsed, c.FiveHourLimit) +
           " 7d:" + pair(c.SevenDayUsed, c.SevenDayLimit) + " disk:" + pair(c.DiskUsed, c.DiskLimit) +
           " mode:" + c.SyncMode + "\n";
}

DriverHooks processHooks(decltype(DriverHooks::terminal) terminal, decltype(DriverHooks::sync) sync) {
    DriverHooks h;
    h.out = platform::writeStdout;
    h.err = platform::writeStderr;
    h.env = [](std::string_view name) { return platform::getEnv(name); };
    h.configDir = [] { return configDir(); };
    h.watchInterrupt = []() -> base::Result<std::unique_ptr<SessionContext>> {
        auto watch = platform::InterruptWatch::install();
        if (!watch) {
            return base::fail(watch.error());
        }
        return std::make_unique<InterruptContext>(std::move(*watch));
    };
    h.promptLine = [](std::string_view p, std::stop_token stop) { return promptLine(p, std::move(stop)); };
    h.promptSecret = [](std::string_view p, std::stop_token stop) { return promptSecret(p, std::move(stop)); };
    h.workingDir = [] { return platform::currentDir(); };
    h.exchange = [](std::stop_token stop, const control::Client& client, std::string_view cdk) {
        return exchangeSession(std::move(stop), client, cdk);
    };
    h.connection = [](std::stop_token stop, const control::Client& client, std::string_view token) {
        return client.Connection(std::move(stop), token);
    };
    h.terminal = std::move(terminal);
    h.sync = std::move(sync);
    h.sleep = [](std::stop_token stop, base::Duration d) { (void)base::sleepFor(std::move(stop), d); };
    h.now = [] { return std::chrono::system_clock::now(); };
    h.processExists = [](unsigned long id) { return platform::processExists(id); };
    return h;
}

int runMain(std::span<const std::string> args, const DriverHooks& hooks) {
    const std::string_view program = args.empty() ? kProgramName : std::string_view(args[0]);
    auto flags = parseFlags(program, args.empty() ? args : args.subspan(1));
    if (!flags) {
        hooks.err(flags.error().text);
        return flags.error().status;
    }
    if (flags->version) {
        hooks.out(std::string(kProgramName) + " " + std::string(kVersion) + "\n");
        return 0;
    }

    // Reads what the client in this directory wrote: no configuration, no
    // login, no network.
    if (!flags->args.empty() && flags->args.front() == "status") {
        auto root = hooks.workingDir();
        if (!root) {
            hooks.err("status: 无法读取当前目录：" + root.error().message() + "\n");
            return kStatusUnreadable;
        }
        return runStatusCommand(*root, StatusCommandIO{.out = hooks.out,
                                                       .err = hooks.err,
                                                       .nowMs = sync::unixMillis(hooks.now()),
                                                       .processExists = hooks.processExists});
    }

    const std::string dir = hooks.configDir();
    if (!flags->args.empty() && flags->args.front() == "logout") {
        if (auto st = clearLocalConfig(dir); !st) {
            hooks.err(labelled("logout:", st.error()));
            return 1;
        }
        hooks.err("已清除本地配置（API地址与CDK）\n");
        return 0;
    }

    auto watched = hooks.watchInterrupt();
    if (!watched) {
        hooks.err(labelled("interrupt:", watched.error()));
        return 1;
    }
    SessionContext& ctx = **watched;
    const StopOnExit stopOnExit{ctx};
    const std::stop_token stop = ctx.token();

    // Ctrl-C at a prompt or during the login is the user ending the
    // program, as it is later: the end of the interrupt, with nothing to
    // report (the prompt has ended its own line).
    auto api = resolveAPI(dir, flags->api, hooks.env, [&](std::string_view p) { return hooks.promptLine(p, stop); });
    if (!api) {
        if (stop.stop_requested()) {
            return 0;
        }
        hooks.err(labelled("api:", api.error()));
        return 1;
    }
    auto cdk = resolveCDK(dir, hooks.env, [&](std::string_view p) { return hooks.promptSecret(p, stop); });
    if (!cdk) {
        if (stop.stop_requested()) {
            return 0;
        }
        hooks.err(labelled("read cdk:", cdk.error()));
        return 1;
    }
    const std::string root = hooks.workingDir().value_or(std::string());
    const control::Client client{.Base = *api, .RetryBase = {}};

    std::string sessionToken;
    if (auto token = hooks.exchange(stop, client, *cdk); token) {
        sessionToken = std::move(*token);
    } else {
        // A key from the environment is the user's to manage; a stored one
        // that fails is forgotten so the next run asks again.
        if (hooks.env("VUK_CDK").empty()) {
            (void)clearCDKField(dir);
        }
        if (stop.stop_requested()) {
            return 0;
        }
        hooks.err(token.error().message() + "\n");
        return 1;
    }

    while (!stop.stop_requested()) {
        auto conn = hooks.connection(stop, client, sessionToken);
        if (!conn) {
            auto token = hooks.exchange(stop, client, *cdk);
            sessionToken = token.value_or(std::string());
            if (!token && !stop.stop_requested()) {
                hooks.err(token.error().message() + "\n");
                hooks.sleep(stop, kReconnectPause);
            }
            continue;
        }
        hooks.out(statusLine(*conn));
        if (conn->Over) {
            hooks.err("项目受限（" + conn->OverReason +
                      "）：cleanup模式，可下载、删除、缩小文件；额度恢复后自动回到正常模式。\n");
            hooks.sync(stop, root, client, *cdk, sessionToken, *conn);
            continue;
        }
        // The sync task takes its own copies; it returns only after the
        // session context has ended, and joining it is the completion signal.
        std::jthread syncTask([&hooks, stop, root, client, cdk = *cdk, token = sessionToken, record = *conn] {
            hooks.sync(stop, root, client, cdk, token, record);
        });
        const StopAndJoin joinOnException{ctx, syncTask};
        if (auto ended = hooks.terminal(stop, *conn); !ended) {
            hooks.err(labelled("terminal:", ended.error()));
        } else if (auto notice = terminalEndNotice(*ended)) {
            hooks.err(*notice);
        }
        syncTask.join();
    }
    return 0;
}

int runProcess(std::span<const std::string> args, const DriverHooks& hooks) {
    platform::restoreConsoleOnTerminate();
    std::string what;
    try {
        return runMain(args, hooks);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    hooks.err("vornlet: 内部错误（" + what + "），程序已结束；请重新运行 vornlet。\n");
    return 1;
}

}  // namespace vornlet::cmd
