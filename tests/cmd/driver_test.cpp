#include "cmd/vornlet/driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornlet::cmd {
namespace {

using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

std::string fileText(const std::string& api, const std::string& cdk) {
    return "{\n  \"api\": \"" + api + "\",\n  \"cdk\": \"" + cdk + "\"\n}\n";
}

void waitForStop(const std::stop_token& token) {
    // The stop request itself fulfils the promise, also when it came first.
    std::promise<void> stopped;
    auto done = stopped.get_future();
    const std::stop_callback onStop(token, [&stopped] { stopped.set_value(); });
    done.wait();
}

class FakeContext final : public SessionContext {
public:
    explicit FakeContext(std::stop_source source, bool* stopped) : source_(std::move(source)), stopped_(stopped) {}
    [[nodiscard]] std::stop_token token() const override { return source_.get_token(); }
    void stop() override {
        source_.request_stop();
        *stopped_ = true;
    }

private:
    std::stop_source source_;
    bool* stopped_;
};

struct SyncCall {
    std::string root;
    std::string base;
    std::string cdk;
    std::string token;
    std::string slug;
    std::thread::id thread;
};

// The driver's world, scripted: every hook records what it was given.
class Driver : public ::testing::Test {
protected:
    TempDir tmp;
    std::string dir = tmp.sub(".vuk");
    std::map<std::string, std::string> vars;
    std::stop_source interrupt;
    bool contextStopped = false;

    std::mutex mu;
    std::string out;
    std::string err;

    std::deque<base::Result<std::string>> exchanges;
    std::vector<std::string> exchangedKeys;
    std::deque<base::Result<control::ConnectionResponse>> connections;
    std::vector<std::string> queriedTokens;
    std::vector<base::Duration> sleeps;
    std::function<void()> onSleep = [] {};
    // Runs as an exchange begins (the user's Ctrl-C during a login).
    std::function<void()> onExchange = [] {};
    std::function<base::Result<std::string>(std::string_view, std::stop_token)> linePrompt =
        [](std::string_view, std::stop_token) -> base::Result<std::string> {
        return base::fail(base::ErrorKind::Io, "EOF");
    };
    std::vector<SyncCall> syncCalls;
    std::vector<std::string> terminalSlugs;
    std::function<base::Result<TerminalOutcome>()> terminalResult = [] { return TerminalOutcome{}; };
    std::function<void(std::stop_token)> syncBody = [](std::stop_token t) { waitForStop(t); };

    DriverHooks hooks() {
        DriverHooks h;
        h.out = [this](std::string_view s) {
            std::lock_guard l(mu);
            out += s;
        };
        h.err = [this](std::string_view s) {
            std::lock_guard l(mu);
            err += s;
        };
        h.env = [this](std::string_view name) {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::string() : it->second;
        };
        h.configDir = [this] { return dir; };
        h.watchInterrupt = [this]() -> base::Result<std::unique_ptr<SessionContext>> {
            return std::make_unique<FakeContext>(interrupt, &contextStopped);
        };
        h.promptLine = [this](std::string_view p, std::stop_token stop) { return linePrompt(p, std::move(stop)); };
        h.promptSecret = [](std::string_view, std::stop_token) -> base::Result<std::string> {
            return base::fail(base::ErrorKind::Io, "EOF");
        };
        h.workingDir = [] { return base::Result<std::string>("/work/root"); };
        h.exchange = [this](std::stop_token, const control::Client& c, std::string_view cdk) {
            EXPECT_EQ(c.RetryBase.count(), 0);
            exchangedKeys.emplace_back(cdk);
            onExchange();
            EXPECT_FALSE(exchanges.empty()) << "unexpected exchange";
            if (exchanges.empty()) {
                return base::Result<std::string>(base::fail("no exchange scripted"));
            }
            auto r = exchanges.front();
            exchanges.pop_front();
            return r;
        };
        h.connection = [this](std::stop_token, const control::Client&, std::string_view token) {
            queriedTokens.emplace_back(token);
            EXPECT_FALSE(connections.empty()) << "unexpected connection query";
            if (connections.empty()) {
                interrupt.request_stop();
                return base::Result<control::ConnectionResponse>(base::fail("no connection scripted"));
            }
            auto r = connections.front();
            connections.pop_front();
            return r;
        };
        h.terminal = [this](std::stop_token, control::ConnectionResponse conn) {
            terminalSlugs.push_back(conn.ProjectSlug);
            return terminalResult();
        };
        h.sync = [this](std::stop_token stop, std::string root, control::Client client, std::string cdk,
                        std::string token, control::ConnectionResponse conn) {
            {
                std::lock_guard l(mu);
                syncCalls.push_back({root, client.Base, cdk, token, conn.ProjectSlug, std::this_thread::get_id()});
            }
            syncBody(stop);
        };
        h.sleep = [this](std::stop_token, base::Duration d) {
            sleeps.push_back(d);
            onSleep();
        };
        return h;
    }

    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/vornlet");
        return runMain(args, hooks());
    }
};

control::ConnectionResponse record(std::string slug, bool over = false) {
    control::ConnectionResponse c;
    c.ProjectSlug = std::move(slug);
    c.FiveHourUsed = 1;
    c.FiveHourLimit = 2;
    c.SevenDayUsed = 3;
    c.SevenDayLimit = 4;
    c.DiskUsed = 5;
    c.DiskLimit = 6;
    c.SyncMode = over ? "cleanup" : "normal";
    c.Over = over;
    c.OverReason = over ? "磁盘超额" : "";
    return c;
}

TEST(StatusLine, Format) {
    control::ConnectionResponse c;
    c.ProjectSlug = "demo";
    c.FiveHourUsed = -1;
    c.FiveHourLimit = std::numeric_limits<std::int64_t>::max();
    c.SevenDayUsed = std::numeric_limits<std::int64_t>::min();
    c.SevenDayLimit = 0;
    c.DiskUsed = 12;
    c.DiskLimit = 34;
    c.SyncMode = "cleanup";
    EXPECT_EQ(statusLine(c), "[demo] 5h:-1/9223372036854775807 7d:-9223372036854775808/0 disk:12/34 mode:cleanup\n");
}

TEST_F(Driver, VersionPrintsAndTouchesNothing) {
    writeAll(dir + "/config.json", fileText("http://h/api", "k"));
    EXPECT_EQ(run({"-version", "logout"}), 0);
    EXPECT_EQ(out, "vornlet v0.1.0\n");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(contextStopped) << "no session was started";
    EXPECT_TRUE(exists(dir + "/config.json"));
}

TEST_F(Driver, MalformedCommandLineShowsUsageWithTheProgramPath) {
    EXPECT_EQ(run({"-nope"}), 2);
    EXPECT_TRUE(err.starts_with("flag provided but not defined: -nope\nUsage of /usr/bin/vornlet:\n")) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(run({"-h"}), 0);
}

TEST_F(Driver, LogoutClearsAndDoesNotSaveTheFlag) {
    writeAll(dir + "/config.json", fileText("http://h/api", "k"));
    writeAll(dir + "/cdk", "k");
    EXPECT_EQ(run({"-api", "http://other", "logout", "extra"}), 0);
    EXPECT_EQ(err, "已清除本地配置（API地址与CDK）\n");
    EXPECT_FALSE(exists(dir + "/config.json"));
    EXPECT_FALSE(exists(dir + "/cdk"));
    EXPECT_TRUE(exchangedKeys.empty());
}

TEST_F(Driver, LogoutFailure) {
    writeAll(dir + "/config.json/x", "");  // a directory cannot be removed as a file
    EXPECT_EQ(run({"logout"}), 1);
    EXPECT_TRUE(err.starts_with("logout: ")) << err;
    EXPECT_NE(err.find(configPath(dir)), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n"));
}

TEST_F(Driver, OtherWordsStartASession) {
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    exchanges = {base::fail("control: rejected with status 401")};
    EXPECT_EQ(run({"Logout"}), 1);
    EXPECT_EQ(exchangedKeys, std::vector<std::string>{"k"});
}

TEST_F(Driver, AddressFailure) {
    vars["VUK_API"] = "  ";
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err, "api: API地址为空\n");
    EXPECT_TRUE(contextStopped);
}

TEST_F(Driver, KeyFailure) {
    vars["VUK_API"] = "http://h";
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err, "read cdk: EOF\n");
    EXPECT_TRUE(exchangedKeys.empty());
}

TEST_F(Driver, StartupExchangeFailureForgetsTheStoredKey) {
    writeAll(dir + "/config.json", fileText("http://h/api", "stored"));
    exchanges = {base::fail(base::ErrorKind::Rejected, "control: rejected with status 401")};
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err, "control: rejected with status 401\n");
    EXPECT_EQ(exchangedKeys, std::vector<std::string>{"stored"});
    EXPECT_EQ(readAll(dir + "/config.json"), fileText("http://h/api", ""));
    EXPECT_TRUE(queriedTokens.empty());
}

TEST_F(Driver, StartupExchangeFailureKeepsTheFileWhenTheKeyCameFromTheEnvironment) {
    writeAll(dir + "/config.json", fileText("http://h/api", "stored"));
    vars["VUK_CDK"] = "env";
    exchanges = {base::fail(base::ErrorKind::Canceled, "context canceled")};
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(err, "context canceled\n");
    EXPECT_EQ(exchangedKeys, std::vector<std::string>{"env"});
    EXPECT_EQ(readAll(dir + "/config.json"), fileText("http://h/api", "stored"));
}

TEST_F(Driver, FailedQueriesReExchangeAndPauseOnlyWhenThatFails) {
    vars["VUK_API"] = "http://h/";
    vars["VUK_CDK"] = "k";
    exchanges = {std::string("t1"), std::string("t2"), base::fail("control: server error 503")};
    connections = {base::fail("control: rejected with status 401"), base::fail("control: request failed (network)"),
                   record("demo")};
    terminalResult = [this] {
        interrupt.request_stop();  // Ctrl-C while the terminal runs
        return base::Result<TerminalOutcome>(base::fail("dial: refused"));
    };
    EXPECT_EQ(run({"-api="}), 0);

    EXPECT_EQ(exchangedKeys, (std::vector<std::string>{"k", "k", "k"}));
    EXPECT_EQ(queriedTokens, (std::vector<std::string>{"t1", "t2", ""}));
    EXPECT_EQ(sleeps, std::vector<base::Duration>{std::chrono::seconds(5)});
    EXPECT_EQ(out, "[demo] 5h:1/2 7d:3/4 disk:5/6 mode:normal\n");
    EXPECT_EQ(err, "control: server error 503\nterminal: dial: refused\n");
    ASSERT_EQ(syncCalls.size(), 1u);
    EXPECT_EQ(syncCalls[0].root, "/work/root");
    EXPECT_EQ(syncCalls[0].base, "http://h/api");
    EXPECT_EQ(syncCalls[0].cdk, "k");
    EXPECT_EQ(syncCalls[0].token, "");
    EXPECT_EQ(syncCalls[0].slug, "demo");
    EXPECT_NE(syncCalls[0].thread, std::this_thread::get_id()) << "normal path syncs in its own task";
    EXPECT_EQ(terminalSlugs, std::vector<std::string>{"demo"});
    EXPECT_TRUE(contextStopped);
}

TEST_F(Driver, InterruptDuringThePauseEndsQuietly) {
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    exchanges = {std::string("t1"), base::fail("context canceled")};
    connections = {base::fail("control: request failed (network)")};
    onSleep = [this] { interrupt.request_stop(); };
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(err, "context canceled\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(queriedTokens.size(), 1u);
    EXPECT_TRUE(syncCalls.empty());
}

// Ctrl-C before the session is up is the user ending the program, as it is
// later: the interrupt's status, and no "context canceled" or network text.
TEST_F(Driver, InterruptAtThePromptsEndsWithTheInterruptsStatus) {
    for (const bool atKey : {false, true}) {
        SCOPED_TRACE(atKey ? "at the key prompt" : "at the address prompt");
        std::stop_source fresh;
        interrupt = fresh;
        err.clear();
        vars.clear();
        if (atKey) {
            vars["VUK_API"] = "http://h";
        }
        auto ctrlC = [this](std::string_view, std::stop_token) -> base::Result<std::string> {
            interrupt.request_stop();
            return base::fail(base::Error::canceled());
        };
        linePrompt = ctrlC;
        DriverHooks h = hooks();
        h.promptSecret = ctrlC;
        const std::vector<std::string> args = {"/usr/bin/vornlet"};
        EXPECT_EQ(runMain(args, h), 0);
        EXPECT_EQ(err, "");
        EXPECT_TRUE(exchangedKeys.empty());
        EXPECT_FALSE(exists(dir + "/config.json"));
    }
}

TEST_F(Driver, InterruptDuringTheStartupLoginEndsWithTheInterruptsStatus) {
    writeAll(dir + "/config.json", fileText("http://h/api", "stored"));
    // Cut short in the middle of an attempt, the control client reports the
    // network; the interrupt is what counts.
    exchanges = {base::fail(base::ErrorKind::Network, "control: request failed (network)")};
    onExchange = [this] { interrupt.request_stop(); };
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(queriedTokens.empty());
    // A failed exchange forgets the stored key, an interrupted one too.
    EXPECT_EQ(readAll(dir + "/config.json"), fileText("http://h/api", ""));
}

TEST_F(Driver, InterruptDuringAReExchangeEndsWithoutAPause) {
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    exchanges = {std::string("t1"), base::fail(base::Error::canceled())};
    connections = {base::fail("control: request failed (network)")};
    onExchange = [this] {
        if (exchangedKeys.size() == 2) {
            interrupt.request_stop();
        }
    };
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(syncCalls.empty());
}

TEST_F(Driver, RestrictedProjectSyncsInTheForegroundWithoutTerminal) {
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    exchanges = {std::string("t1")};
    connections = {record("full", true)};
    syncBody = [this](std::stop_token) { interrupt.request_stop(); };
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(out, "[full] 5h:1/2 7d:3/4 disk:5/6 mode:cleanup\n");
    EXPECT_EQ(err, "项目受限（磁盘超额）：cleanup模式，可下载、删除、缩小文件；额度恢复后自动回到正常模式。\n");
    EXPECT_TRUE(terminalSlugs.empty());
    ASSERT_EQ(syncCalls.size(), 1u);
    EXPECT_EQ(syncCalls[0].token, "t1");
    EXPECT_EQ(syncCalls[0].thread, std::this_thread::get_id());
}

TEST_F(Driver, TerminalEndingFirstKeepsSyncingUntilTheInterrupt) {
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    exchanges = {std::string("t1")};
    connections = {record("demo")};
    std::atomic<bool> terminalDone{false};
    std::atomic<bool> syncSawTerminalDone{false};
    terminalResult = [&] {
        terminalDone = true;
        return TerminalOutcome{};
    };
    syncBody = [&](std::stop_token stop) {
        // The user interrupts only after the terminal has gone.
        std::jthread user([&] {
            while (!terminalDone) {
                std::this_thread::yield();
            }
            interrupt.request_stop();
        });
        waitForStop(stop);
        syncSawTerminalDone = terminalDone.load();
    };
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(syncSawTerminalDone);
    EXPECT_EQ(err, "");
    EXPECT_EQ(queriedTokens.size(), 1u) << "the connected phase runs once";
}

// What the user reads when the terminal ends before the program, which goes
// on syncing.
struct TerminalEndCase {
    const char* description;
    base::Result<TerminalOutcome> outcome;
    std::string err;
};

TEST_F(Driver, TerminalEndsAreReportedOnceAndSyncGoesOn) {
    const std::vector<TerminalEndCase> cases = {
        {.description = "standard input or the session ended: nothing to add", .outcome = TerminalOutcome{}, .err = ""},
        {.description = "the remote side closed: the cause and how to end the program",
         .outcome = TerminalOutcome{.end = TerminalEnd::RemoteClosed,
                                    .cause = base::Error(base::ErrorKind::Network,
                                                         "websocket: receive: closed by peer with code 1000")},
         .err = "terminal: 远程终端已结束（websocket: receive: closed by peer with code 1000）；同步仍在继续，按 "
                "Ctrl-C 退出。\n"},
        {.description = "the user typed the escape",
         .outcome = TerminalOutcome{.end = TerminalEnd::EscapeTyped, .cause = std::nullopt},
         .err = "terminal: 终端已按 ~. 结束；同步仍在继续，按 Ctrl-C 退出。\n"},
        {.description = "the dial failed: its error as it is",
         .outcome = base::fail(base::ErrorKind::Rejected, "websocket: dial: upgrade refused with status 401"),
         .err = "terminal: websocket: dial: upgrade refused with status 401\n"},
    };
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        err.clear();
        interrupt = std::stop_source();
        exchanges = {std::string("t1")};
        connections = {record("demo")};
        std::atomic<bool> terminalDone{false};
        std::atomic<bool> syncSawTerminalDone{false};
        std::promise<void> terminalEnded;
        const std::shared_future<void> ended = terminalEnded.get_future().share();
        terminalResult = [&] {
            terminalDone = true;
            terminalEnded.set_value();
            return c.outcome;
        };
        syncBody = [&](std::stop_token stop) {
            // The user presses Ctrl-C once the terminal has ended.
            std::jthread user([&] {
                ended.wait();
                interrupt.request_stop();
            });
            waitForStop(stop);
            syncSawTerminalDone = terminalDone.load();
        };
        EXPECT_EQ(run({}), 0);
        EXPECT_TRUE(syncSawTerminalDone) << "sync ended before the terminal";
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(Driver, AnExceptionOutOfTheTerminalEndsTheSessionWithStatusOne) {
    vars["VUK_API"] = "http://h";
    vars["VUK_CDK"] = "k";
    exchanges = {std::string("t1")};
    connections = {record("demo")};
    terminalResult = []() -> base::Result<TerminalOutcome> { throw std::runtime_error("thread limit reached"); };
    // The sync task ends only with the session context: the way out must end
    // the context before it waits for the task.
    std::vector<std::string> args = {"/usr/bin/vornlet"};
    EXPECT_EQ(runProcess(args, hooks()), 1);
    EXPECT_EQ(err, "vornlet: 内部错误（thread limit reached），程序已结束；请重新运行 vornlet。\n");
    EXPECT_TRUE(contextStopped);
    EXPECT_EQ(syncCalls.size(), 1u);
}

}  // namespace
}  // namespace vornlet::cmd
