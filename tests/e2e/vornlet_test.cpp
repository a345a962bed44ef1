// The vornlet program end to end: flags, logout, start-up failures, and
// sessions against a development server on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/file_opens.h"
#include "tests/support/process.h"
#include "tests/support/pty_child.h"
#include "tests/support/random_key.h"
#include "tests/support/rounds.h"
#include "tests/support/temp_dir.h"

namespace vornlet::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kVornlet = VORNLET_BIN_DIR "/vornlet";
const std::string kDevserver = VORNLET_BIN_DIR "/vornlet-devserver";

std::string configText(const std::string& api, const std::string& cdk) {
    return "{\n  \"api\": \"" + api + "\",\n  \"cdk\": \"" + cdk + "\"\n}\n";
}

std::string usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -api string\n"
           "    \t服务端API地址（如 https://vornlet.example.com）；显式指定时写入本地配置\n"
           "  -version\n"
           "    \t输出版本号后退出\n";
}

auto contains(std::string needle) {
    return [needle = std::move(needle)](const std::string& s) { return s.find(needle) != std::string::npos; };
}

// Waits up to 20 s for `done`.
bool eventuallyTrue(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

class Vornlet : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = hostPath(tmp_.str());
        home_ = base_ / "home";
        root_ = base_ / "root";
        workspace_ = base_ / "workspace";
        fs::create_directories(home_);
        fs::create_directories(root_);
        fs::create_directories(workspace_);
        ASSERT_TRUE(fs::exists(kVornlet)) << kVornlet << " is not built";
    }
    void TearDown() override { server_.reset(); }

    [[nodiscard]] fs::path configDir() const { return home_ / ".vuk"; }
    [[nodiscard]] fs::path configFile() const { return configDir() / "config.json"; }

    SpawnOptions vornlet(std::vector<std::string> args, std::map<std::string, std::string> extraEnv = {}) {
        SpawnOptions o;
        o.argv = {kVornlet};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {{"HOME", home_.string()}};
        for (auto& [k, v] : extraEnv) {
            o.env[k] = v;
        }
        o.cwd = root_.string();
        return o;
    }

    // Starts the development server; gives the client's API address.
    std::string startServer(std::vector<std::string> extra = {}) {
        if (!fs::exists(kDevserver)) {
            ADD_FAILURE() << kDevserver << " is not built";
            return {};
        }
        SpawnOptions o;
        o.argv = {kDevserver,
                  "--listen",
                  "127.0.0.1:0",
                  "--port-file",
                  (base_ / "port").string(),
                  "--workspace",
                  workspace_.string(),
                  "--state",
                  (base_ / "state").string(),
                  "--shell",
                  "cat"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.env = {{"HOME", home_.string()}, {"VORNLET_DEVSERVER_CDK", key_}};
        server_ = std::make_unique<Process>(o);
        auto announced = [](const std::string& out) {
            const auto at = out.find("listening on http://127.0.0.1:");
            return at != std::string::npos && out.find('\n', at) != std::string::npos;
        };
        if (!server_->waitOut(announced, 20s)) {
            ADD_FAILURE() << "devserver did not start: " << server_->out() << server_->err();
            return {};
        }
        // The port from the announcement line (the port file may be written
        // just after it).
        const std::string out = server_->out();
        const std::string marker = "listening on http://127.0.0.1:";
        std::size_t pos = out.find(marker) + marker.size();
        std::string port;
        while (pos < out.size() && std::isdigit(static_cast<unsigned char>(out[pos])) != 0) {
            port.push_back(out[pos++]);
        }
        return "http://127.0.0.1:" + port + "/api";
    }

    // Sends the interrupt and expects a clean, quick end.
    void interruptAndExpectZero(Process& p) {
        p.signal(SIGINT);
        const auto status = p.wait(15s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGINT; stderr: " << p.err();
        EXPECT_EQ(*status, 0) << p.err();
    }

    TempDir tmp_;
    fs::path base_;
    fs::path home_;
    fs::path root_;
    fs::path workspace_;
    const std::string key_ = randomKey();  // the server's, through its environment
    std::unique_ptr<Process> server_;
};

TEST_F(Vornlet, VersionAndHelp) {
    auto v = runToEnd(vornlet({"-version", "logout"}));
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vornlet v0.1.0\n");
    EXPECT_EQ(v.err, "");

    for (const char* flag : {"-h", "--help"}) {
        auto h = runToEnd(vornlet({flag}));
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err, usage(kVornlet));
    }
    EXPECT_FALSE(fs::exists(configDir()));
}

TEST_F(Vornlet, MalformedCommandLinesExitTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-api"}, "flag needs an argument: -api"},
        {{"---api", "x"}, "bad flag syntax: ---api"},
        {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
    };
    for (const auto& [args, line] : cases) {
        SCOPED_TRACE(line);
        auto r = runToEnd(vornlet(args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line + "\n" + usage(kVornlet));
    }
}

TEST_F(Vornlet, Logout) {
    writeAll(configFile(), configText("http://h/api", "k"));
    writeAll(configDir() / "cdk", "old\n");
    auto r = runToEnd(vornlet({"-api", "http://other", "logout"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "已清除本地配置（API地址与CDK）\n");
    EXPECT_FALSE(fs::exists(configFile()));
    EXPECT_FALSE(fs::exists(configDir() / "cdk"));
    EXPECT_TRUE(fs::exists(configDir()));

    fs::create_directories(configFile() / "blocker");
    auto failed = runToEnd(vornlet({"logout"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("logout: ")) << failed.err;
    EXPECT_NE(failed.err.find(configFile().string()), std::string::npos) << failed.err;
}

TEST_F(Vornlet, PromptsWithoutATerminal) {
    auto noAddress = runToEnd(vornlet({}));
    EXPECT_EQ(noAddress.status, 1);
    EXPECT_EQ(noAddress.err,
              "API地址（如 https://vornlet.example.com，可在 /connect 页面查询）: \n"
              "api: 标准输入不是终端，无法询问API地址；请用 -api 参数或环境变量 VUK_API 给出地址（如 "
              "https://vornlet.example.com）\n");

    auto noKey = runToEnd(vornlet({}, {{"VUK_API", "http://127.0.0.1:9"}}));
    EXPECT_EQ(noKey.status, 1);
    EXPECT_EQ(noKey.err, "CDK: \nread cdk: 标准输入不是终端，无法不回显地输入CDK；请用环境变量 VUK_CDK 给出CDK\n");
    EXPECT_FALSE(fs::exists(configFile())) << "an address from the environment is never saved";

    auto badAddress = runToEnd(vornlet({"-api", "vornlet.example.com"}));
    EXPECT_EQ(badAddress.status, 1);
    EXPECT_EQ(badAddress.err, "api: API地址必须以http://或https://开头（得到\"vornlet.example.com\"）\n");
}

TEST_F(Vornlet, InterruptAtTheAddressPrompt) {
    Process p(vornlet({}));
    ASSERT_TRUE(p.waitErr(contains("查询）: "), 20s)) << p.err();
    p.signal(SIGINT);
    const auto status = p.wait(15s);
    ASSERT_TRUE(status.has_value()) << "the prompt did not end";
    p.collect();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p.err(), "API地址（如 https://vornlet.example.com，可在 /connect 页面查询）: \n");
    EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(Vornlet, SessionPrintsStatusSyncsAndEndsOnInterrupt) {
    const std::string api = startServer({"--slug", "demo-e2e", "--counters", "1,2,3,4,5,6"});
    ASSERT_FALSE(api.empty());
    writeAll(root_ / "hello.txt", "hello from the client\n");

    // The address typed as a flag, without the /api suffix: normalised and saved.
    const std::string typed = api.substr(0, api.size() - 4);
    Process p(vornlet({"-api", typed}, {{"VUK_CDK", key_}}));
    ASSERT_TRUE(p.waitOut(contains("\n"), 20s)) << p.err();
    EXPECT_EQ(p.out().substr(0, p.out().find('\n') + 1), "[demo-e2e] 5h:1/2 7d:3/4 disk:5/6 mode:normal\n");

    // The saved file: the normalised address, no key (it came from the
    // environment), owner-only modes.
    EXPECT_EQ(readAll(configFile()), configText(api, ""));
    EXPECT_EQ(modeOf(configDir().string()), 0700u);
    EXPECT_EQ(modeOf(configFile().string()), 0600u);

    // The terminal: input goes out, the remote output comes back.
    p.writeStdin("ping-e2e\n");
    EXPECT_TRUE(p.waitOut(contains("ping-e2e"), 20s)) << p.out() << p.err();

    // The sync loop uploads the file.
    const fs::path uploaded = workspace_ / "hello.txt";
    for (int i = 0; i < 200 && readAll(uploaded) != "hello from the client\n"; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(readAll(uploaded), "hello from the client\n") << p.err();

    interruptAndExpectZero(p);
}

// Two clients in one folder would remove each other's temporaries and
// rewrite each other's index: the second runs its terminal but does not
// sync, says so naming the first's process id, and takes over once the
// first is gone, even when it was killed.
TEST_F(Vornlet, SecondClientInTheSameFolderDoesNotSync) {
    const std::string api = startServer();
    ASSERT_FALSE(api.empty());
    writeAll(root_ / "first.txt", "synced by the first client\n");
    Process first(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    ASSERT_TRUE(eventuallyTrue([&] { return readAll(workspace_ / "first.txt") == "synced by the first client\n"; }))
        << first.err();

    // Held still, the first keeps its lock but syncs no more: whatever is
    // synced from now on, the second client did it.
    first.signal(SIGSTOP);
    Process second(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    const std::string refusal =
        "[sync] 另一个 vornlet 进程（进程号 " + std::to_string(first.pid()) + "）正在同步 " + root_.string() +
        "，本进程暂不同步，以免两边互相删除临时文件、改写索引；该进程结束后本进程会自动接着同步，"
        "要立即在这里同步，请先结束它\n";
    ASSERT_TRUE(second.waitErr(contains(refusal), 20s)) << second.err();
    // Its terminal runs as usual.
    ASSERT_TRUE(second.waitOut(contains("\n"), 20s)) << second.err();
    second.writeStdin("echo-from-second\n");
    EXPECT_TRUE(second.waitOut(contains("echo-from-second"), 20s)) << second.out();

    writeAll(root_ / "second.txt", "waits for the lock\n");
    const auto opened = [this] {
        const std::string log = server_->err();
        std::size_t n = 0;
        for (auto at = log.find("sync session opened"); at != std::string::npos;
             at = log.find("sync session opened", at + 1)) {
            ++n;
        }
        return n;
    };
    const std::size_t before = opened();
    // The second client tries the lock again at every tick, where it would
    // otherwise run a round (the first, held still, opens nothing): after
    // two more tries a second client that synced would have dialled.
    FileOpens tries(root_ / ".vornlet" / "lock");
    ASSERT_EQ(tries.failure(), "");
    ASSERT_TRUE(tries.waitForOpens(2, 30s));
    EXPECT_EQ(opened(), before) << server_->err();
    EXPECT_FALSE(fs::exists(workspace_ / "second.txt"));
    const std::string said = second.err();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "said once: " << said;

    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(15s), 128 + SIGKILL);
    ASSERT_TRUE(
        second.waitErr(contains("[sync] 另一个 vornlet 进程已不再同步 " + root_.string() + "，本进程开始同步\n"), 20s))
        << second.err();
    EXPECT_TRUE(eventuallyTrue([&] { return readAll(workspace_ / "second.txt") == "waits for the lock\n"; }))
        << second.err();
    interruptAndExpectZero(second);
}

// A root whose lock cannot be taken at all (here a file stands where the
// state folder belongs) is not synced unlocked: it is said once, with the
// cause, and tried again until it works.
TEST_F(Vornlet, ARootThatCannotBeLockedWaitsAndSaysWhy) {
    const std::string api = startServer();
    ASSERT_FALSE(api.empty());
    writeAll(root_ / ".vornlet", "not a folder");
    writeAll(root_ / "later.txt", "synced once the lock is taken\n");
    Process p(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    const std::string head = "[sync] 无法锁定同步目录 " + root_.string() + "（";
    const std::string tail = "），暂不同步；请检查 .vornlet 目录能否写入，之后会自动重试\n";
    ASSERT_TRUE(p.waitErr(contains(tail), 20s)) << p.err();
    const std::string said = p.err();
    EXPECT_TRUE(said.starts_with(head)) << said;
    EXPECT_NE(said.find((root_ / ".vornlet").string()), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(workspace_ / "later.txt"));

    fs::remove(root_ / ".vornlet");
    EXPECT_TRUE(eventuallyTrue([&] { return readAll(workspace_ / "later.txt") == "synced once the lock is taken\n"; }))
        << p.err();
    EXPECT_EQ(readAll(root_ / ".vornlet" / "lock"), std::to_string(p.pid()) + "\n");
    interruptAndExpectZero(p);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST_F(Vornlet, InterruptAfterTheTerminalEnded) {
    const std::string api = startServer();
    ASSERT_FALSE(api.empty());
    Process p(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    ASSERT_TRUE(p.waitOut(contains("\n"), 20s)) << p.err();
    p.closeStdin();  // the terminal session ends; syncing goes on
    ASSERT_TRUE(waitForRounds(root_, 1)) << p.err();
    EXPECT_FALSE(p.wait(0ms).has_value()) << "ended with the terminal: " << p.err();
    interruptAndExpectZero(p);
    EXPECT_EQ(p.err().find("terminal:"), std::string::npos) << p.err();
}

TEST_F(Vornlet, RestrictedProjectShowsNoticeAndOnlySyncs) {
    const std::string api = startServer({"--over", "--over-reason", "磁盘超额", "--sync-mode", "cleanup"});
    ASSERT_FALSE(api.empty());
    Process p(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    const std::string notice =
        "项目受限（磁盘超额）：cleanup模式，可下载、删除、缩小文件；额度恢复后自动回到正常模式。\n";
    ASSERT_TRUE(p.waitErr(contains(notice), 20s)) << p.err();
    // The two streams are read by separate threads; wait for the other one.
    ASSERT_TRUE(p.waitOut(contains("\n"), 20s)) << p.out();
    EXPECT_TRUE(p.out().starts_with("[demo] ")) << p.out();
    EXPECT_NE(p.out().find(" mode:cleanup\n"), std::string::npos) << p.out();
    // No terminal: input is not read, so nothing comes back.
    p.writeStdin("not-a-terminal\n");
    // A whole round with the server since: a terminal would have echoed by
    // then.
    ASSERT_TRUE(waitForRounds(root_, 1)) << p.err();
    EXPECT_EQ(p.out().find("not-a-terminal"), std::string::npos);
    interruptAndExpectZero(p);
}

TEST_F(Vornlet, FailingQueriesAreFollowedByAFreshExchange) {
    const std::string api = startServer({"--test-hooks", "--fail-connection", "3", "--fail-exchange", "1"});
    ASSERT_FALSE(api.empty());
    Process p(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    ASSERT_TRUE(p.waitOut(contains("[demo] "), 30s)) << p.err();
    // Re-exchanges succeeded, so nothing was reported.
    EXPECT_EQ(p.err().find("control:"), std::string::npos) << p.err();
    interruptAndExpectZero(p);
}

TEST_F(Vornlet, StartupLoginFailureForgetsTheStoredKey) {
    const std::string api = startServer();
    ASSERT_FALSE(api.empty());
    writeAll(configFile(), configText(api, "wrong-key"));
    auto r = runToEnd(vornlet({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("control: rejected with status 4")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(readAll(configFile()), configText(api, ""));
}

TEST_F(Vornlet, StartupLoginFailureKeepsTheFileWithAKeyFromTheEnvironment) {
    const std::string api = startServer();
    ASSERT_FALSE(api.empty());
    writeAll(configFile(), configText(api, "stored-key"));
    auto r = runToEnd(vornlet({}, {{"VUK_CDK", "wrong-key"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("control: rejected with status 4")) << r.err;
    EXPECT_EQ(readAll(configFile()), configText(api, "stored-key"));
}

TEST_F(Vornlet, InterruptWhileLoginRetriesEndsQuietly) {
    // The service is down: the exchange keeps failing and waits between
    // attempts; Ctrl-C ends the wait and the program with it, as it would
    // any time later.
    const std::string api = startServer({"--test-hooks", "--fail-exchange", "100"});
    ASSERT_FALSE(api.empty());
    Process p(vornlet({}, {{"VUK_API", api}, {"VUK_CDK", key_}}));
    // The first refused attempt shows the client is past its start-up.
    ASSERT_TRUE(server_->waitErr(contains("/v1/auth/exchange 503"), 20s)) << server_->err();
    p.signal(SIGINT);
    const auto status = p.wait(15s);
    ASSERT_TRUE(status.has_value());
    // Standard error is read by its own thread; take all of it first.
    p.collect();
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_EQ(p.err(), "");
}

// The program on a pseudo-terminal, as a user runs it from a shell, against
// the development server (whose terminal runs cat).
class VornletOnAConsole : public Vornlet {
protected:
    void TearDown() override {
        child_.reset();
        Vornlet::TearDown();
    }

    void startOnConsole(bool stderrOnPty) {
        const std::string api = startServer();
        ASSERT_FALSE(api.empty());
        // No output translation: the console shows the bytes as written.
        termios plain = pty_.mode();
        plain.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        pty_.setMode(plain);
        before_ = pty_.mode();
        ChildOptions o;
        o.argv = {"/usr/bin/env", "-i"};
        for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                o.argv.push_back(std::string(name) + "=" + value);
            }
        }
        o.argv.push_back("HOME=" + home_.string());
        o.argv.push_back("VUK_API=" + api);
        o.argv.push_back("VUK_CDK=" + key_);
        o.argv.push_back(kVornlet);
        o.cwd = root_.string();
        o.stderrOnPty = stderrOnPty;
        child_ = std::make_unique<Child>(pty_, o);
        ASSERT_TRUE(shows(" mode:normal\n")) << shownEscaped();
        ASSERT_TRUE(pty_.waitMode([](const termios& t) { return (t.c_lflag & ICANON) == 0; }, 20s))
            << "the terminal never set raw mode";
    }

    // What the console showed, with the control bytes spelled out.
    [[nodiscard]] std::string shownEscaped() const {
        std::string out;
        for (const char ch : shown_) {
            const auto u = static_cast<unsigned char>(ch);
            if (u < 0x20 || u == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
        return out;
    }

    // Reads the console until `needle` shows; everything read is kept.
    bool shows(std::string_view needle) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (shown_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            shown_ += pty_.read(1, 100ms);
        }
        return shown_.find(needle) != std::string::npos;
    }

    void expectModeRestored() {
        EXPECT_TRUE(sameMode(pty_.mode(), before_))
            << "before: " << describeMode(before_) << "\nafter:  " << describeMode(pty_.mode());
    }

    // The terminal has ended; the sync must still run: a new file arrives.
    void expectSyncGoesOn() {
        writeAll(root_ / "after-terminal.txt", "still syncing\n");
        const fs::path uploaded = workspace_ / "after-terminal.txt";
        for (int i = 0; i < 200 && readAll(uploaded) != "still syncing\n"; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(readAll(uploaded), "still syncing\n");
    }

    // Ends the program with SIGINT, or with Ctrl-C typed at the console
    // once the terminal has given it back.
    void interruptAndExpectZero(bool typed = false) {
        ASSERT_TRUE(child_->running()) << "the program ended with the terminal";
        if (typed) {
            pty_.type("\x03");
        } else {
            child_->signal(SIGINT);
        }
        const auto st = child_->waitExit(15s);
        ASSERT_TRUE(st) << "still running after SIGINT";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }

    Pty pty_{80, 24};
    termios before_{};
    std::unique_ptr<Child> child_;
    std::string shown_;
};

TEST_F(VornletOnAConsole, RemoteShellEndingEndsTheTerminalAtOnceAndSyncGoesOn) {
    startOnConsole(true);
    pty_.type("hi\r");
    ASSERT_TRUE(shows("hi\r\nhi\r\n")) << shownEscaped();
    // Ctrl-D ends cat, and with it the remote terminal; no key follows.
    pty_.type("\x04");
    const std::string line =
        "terminal: 远程终端已结束（websocket: receive: closed by peer with code 1000）；同步仍在继续，按 Ctrl-C "
        "退出。\n";
    ASSERT_TRUE(shows(line)) << shownEscaped() << "\nserver: " << server_->err();
    EXPECT_TRUE(shown_.ends_with("hi\r\n" + line)) << shownEscaped();
    expectModeRestored();
    expectSyncGoesOn();
    interruptAndExpectZero(/*typed=*/true);
    EXPECT_EQ(shown_.find("terminal:"), shown_.rfind("terminal:")) << "said once: " << shownEscaped();
}

TEST_F(VornletOnAConsole, TildeEscapesAfterEnter) {
    startOnConsole(true);
    // Inside a line a ~ is a key like any other.
    pty_.type("a~b\r");
    ASSERT_TRUE(shows("a~b\r\na~b\r\n")) << shownEscaped();
    // After Enter, ~~ sends one ~ (cat echoes it, then prints it).
    pty_.type("~~x\r");
    ASSERT_TRUE(shows("\r\n~x\r\n~x\r\n")) << shownEscaped();
    // ~. ends the terminal: it never reaches the remote side.
    pty_.type("~.");
    const std::string line = "terminal: 终端已按 ~. 结束；同步仍在继续，按 Ctrl-C 退出。\n";
    ASSERT_TRUE(shows(line)) << shownEscaped();
    EXPECT_EQ(shown_.find("~."), shown_.find(line) + line.find("~.")) << shownEscaped();
    EXPECT_EQ(shown_.find("~~"), std::string::npos) << shownEscaped();
    expectModeRestored();
    expectSyncGoesOn();
    interruptAndExpectZero(/*typed=*/true);
}

// A sync message while the terminal holds the console: on a line of its own
// on the console, as it is in a file.
struct SyncLineCase {
    const char* description;
    bool stderrOnPty;
    friend void PrintTo(const SyncLineCase& c, std::ostream* os) { *os << c.description; }
};

class SyncLineOnAConsole : public VornletOnAConsole, public ::testing::WithParamInterface<SyncLineCase> {};

TEST_P(SyncLineOnAConsole, StartsALineOfItsOwn) {
    const SyncLineCase c = GetParam();
    startOnConsole(c.stderrOnPty);
    // The remote output leaves the line unfinished: cat echoes, no Enter.
    pty_.type("abc");
    ASSERT_TRUE(shows("abc")) << shownEscaped();
    // A name sync reports while the terminal runs.
    writeAll(root_ / std::string("bad-\xff-name.txt"), "x");
    if (c.stderrOnPty) {
        ASSERT_TRUE(shows("[sync] ")) << shownEscaped();
        EXPECT_NE(shown_.find("abc\r\n[sync] 跳过 "), std::string::npos) << shownEscaped();
    } else {
        const std::string err = child_->errUntil("无法同步\n", 20s);
        EXPECT_TRUE(err.starts_with("[sync] 跳过 ")) << err;
        EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    }
    interruptAndExpectZero();
}

INSTANTIATE_TEST_SUITE_P(Streams, SyncLineOnAConsole,
                         ::testing::Values(SyncLineCase{"StandardErrorOnTheConsole", true},
                                           SyncLineCase{"StandardErrorInAFile", false}),
                         [](const auto& p) { return std::string(p.param.description); });

}  // namespace
}  // namespace vornlet::testing
