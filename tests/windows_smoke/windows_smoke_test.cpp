// The Windows build as a user meets it, driven from Linux: vornlet.exe and
// its zip package run under wine against the native development server on
// 127.0.0.1. The Windows build's ctest runs this program (see the
// CMakeLists.txt beside it) and names what to try in the environment:
//   VORNLET_WINE          wine's loader
//   VORNLET_WINDOWS_BIN   the Windows build's bin folder (vornlet.exe,
//                         hold_open.exe)
//   VORNLET_WINDOWS_ZIP   the zip package
//   VORNLET_VERSION       the version the package and the program must show
//   VORNLET_DEVSERVER     the native development server
//   WINEPREFIX            the prefix the Windows build's tests share
// A program driving wine is a native one: wine gives a Windows program no
// way to interrupt another as Ctrl-C does (kill -INT on the wine process is
// that way) nor to start and stop the native server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/random_key.h"
#include "tests/support/temp_dir.h"

namespace vornlet::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a change may take to cross: a round every 2 s, wine's start-up,
// and a machine busy with other builds.
constexpr auto kCross = 120s;

std::string required(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        ADD_FAILURE() << name << " is not set: run this program through the Windows build's ctest";
        return {};
    }
    return v;
}

struct Build {
    std::string wine = required("VORNLET_WINE");
    std::string bin = required("VORNLET_WINDOWS_BIN");
    std::string zip = required("VORNLET_WINDOWS_ZIP");
    std::string version = required("VORNLET_VERSION");
    std::string devserver = required("VORNLET_DEVSERVER");
    std::string source = VORNLET_SOURCE_DIR;
    [[nodiscard]] std::string exe() const { return bin + "/vornlet.exe"; }
};

// What wine needs of the environment, and the given extras.
std::map<std::string, std::string> wineEnv(std::map<std::string, std::string> extra = {}) {
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME", "USER", "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && !extra.contains(name)) {
            extra[name] = v;
        }
    }
    extra.try_emplace("WINEDEBUG", "-all");
    return extra;
}

// Runs a program under wine to its end. On a loaded machine wine now and
// then ends a program before it ran any of its code (a failed status, not
// a byte of output): such a launch is tried again, as cmake/wine-run.sh
// does for the other Windows tests.
Finished underWine(const Build& build, std::vector<std::string> args, const std::string& cwd = {},
                   std::map<std::string, std::string> env = {}) {
    SpawnOptions o;
    o.argv = {build.wine};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = wineEnv(std::move(env));
    o.cwd = cwd;
    Finished f;
    for (int attempt = 0; attempt < 3; ++attempt) {
        f = runToEnd(o, 120s);
        if (f.status == 0 || !f.out.empty() || !f.err.empty()) {
            break;
        }
    }
    return f;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) {
        s.pop_back();
    }
    return s;
}

bool hasLineStarting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Waits for `done`, at most `limit`; gives whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kCross) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool holds(const fs::path& p, const std::string& want) {
    auto got = readRegularFile(p);
    return got && *got == want;
}

TEST(WindowsPackage, HoldsOneFolderWithTheProgramTheReadmeAndTheManual) {
    const Build build;
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string pkg = "vornlet-" + build.version + "-windows-x86_64";
    ASSERT_EQ(fs::path(build.zip).filename().string(), pkg + ".zip");
    ASSERT_TRUE(fs::exists(build.zip)) << build.zip << " was not made";

    // Exactly these files, in one folder named like the archive; the
    // licence as soon as the project has one.
    std::set<std::string> want = {pkg + "/README.txt", pkg + "/vornlet.exe", pkg + "/vornlet.txt"};
    for (const char* licence : {"LICENSE", "LICENSE.txt", "LICENSE.md", "COPYING"}) {
        if (fs::exists(fs::path(build.source) / licence)) {
            want.insert(pkg + "/LICENSE.txt");
            break;
        }
    }
    const Finished listing = runToEnd({.argv = {"/usr/bin/unzip", "-Z1", build.zip}, .env = {}, .cwd = {}});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> got;
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && !line.ends_with('/')) {
            got.insert(line);
        }
    }
    EXPECT_EQ(got, want);

    TempDir tmp;
    const Finished unpacked =
        runToEnd({.argv = {"/usr/bin/unzip", "-q", build.zip, "-d", tmp.str()}, .env = {}, .cwd = {}});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const fs::path dir = tmp / pkg;
    EXPECT_EQ(readAll(dir / "README.txt"), readAll(fs::path(build.source) / "README.md"))
        << "README.txt in the archive is not README.md";
    const std::string manual = readAll(dir / "vornlet.txt");
    EXPECT_TRUE(hasLineStarting(manual, "NAME")) << "vornlet.txt is not the manual as text:\n" << manual;
    EXPECT_EQ(manual.find('\033'), std::string::npos) << "vornlet.txt holds escape sequences";
    EXPECT_EQ(manual.find('\b'), std::string::npos) << "vornlet.txt holds overstrike sequences";

    const Finished run = underWine(build, {(dir / "vornlet.exe").string(), "-version"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(hasLineStarting(run.out, "vornlet v" + build.version)) << run.out << run.err;
}

struct CommandLineCase {
    const char* description;
    std::vector<std::string> args;
    int status;
    std::string line;    // a line of the output starts with it
    std::string within;  // or the output holds it
};

TEST(WindowsCommandLine, FlagsAnswerAsOnLinux) {
    const Build build;
    ASSERT_FALSE(::testing::Test::HasFailure());
    const CommandLineCase cases[] = {
        {.description = "-version prints the version",
         .args = {"-version"},
         .status = 0,
         .line = "vornlet v",
         .within = ""},
        {.description = "-h prints the flags", .args = {"-h"}, .status = 0, .line = "  -api string", .within = ""},
        {.description = "a bad flag is named, status 2",
         .args = {"-no-such-flag"},
         .status = 2,
         .line = "",
         .within = "no-such-flag"},
        // Arguments arrive as UTF-8 whatever the ANSI code page: the refused
        // address comes back whole in the message.
        {.description = "a non-ASCII argument arrives whole",
         .args = {"-api", "ftp://ünï.example"},
         .status = 1,
         .line = "",
         .within = "ftp://ünï.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<std::string> args = {build.exe()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished f = underWine(build, args);
        const std::string all = f.out + f.err;
        EXPECT_EQ(f.status, c.status) << all;
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLineStarting(all, c.line)) << all;
        }
        if (!c.within.empty()) {
            EXPECT_NE(all.find(c.within), std::string::npos) << all;
        }
    }
}

// One client after another in one sync root, against one server, as a user
// on Windows would run them: login, a second start from the stored
// configuration, deletions, a conflict, a file held open, logout.
class WindowsSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(HasFailure());
        base_ = hostPath(tmp_.str());
        root_ = base_ / "root";
        workspace_ = base_ / "workspace";
        fs::create_directories(root_);
        fs::create_directories(workspace_);
        writeAll(base_ / "cdk", key_ + "\n");
        fs::permissions(base_ / "cdk", fs::perms::owner_read | fs::perms::owner_write);

        // wine sets USERPROFILE itself (C:\users\<name>, inside the prefix);
        // the configuration is looked for where it points.
        const Finished profile = underWine(build_, {"cmd", "/c", "echo %USERPROFILE%"});
        ASSERT_EQ(profile.status, 0) << profile.out << profile.err;
        const Finished unix = underWine(build_, {"winepath", "-u", trimmed(profile.out)});
        ASSERT_EQ(unix.status, 0) << unix.out << unix.err;
        profileDir_ = trimmed(unix.out);
        ASSERT_TRUE(fs::is_directory(profileDir_)) << trimmed(profile.out) << " is not at " << profileDir_;
        fs::remove_all(profileDir_ / ".vuk");

        SpawnOptions o;
        o.argv = {build_.devserver,
                  "--listen",
                  "127.0.0.1:0",
                  "--port-file",
                  (base_ / "port").string(),
                  "--workspace",
                  workspace_.string(),
                  "--state",
                  (base_ / "state").string(),
                  "--cdk-file",
                  (base_ / "cdk").string(),
                  "--over",
                  "--over-reason",
                  "smoke"};
        server_ = std::make_unique<Process>(o);
        std::string port;
        ASSERT_TRUE(eventually(
            [&] {
                auto p = readRegularFile(base_ / "port");
                if (p && !p->empty() && p->back() == '\n') {
                    port = trimmed(*p);
                    return true;
                }
                return server_->wait(0ms).has_value();
            },
            30s))
            << "the development server did not start: " << server_->out() << server_->err();
        ASSERT_FALSE(port.empty()) << "the development server ended: " << server_->out() << server_->err();
        api_ = "http://127.0.0.1:" + port;
    }

    // vornlet.exe in the sync root (a restricted project: sync only, no
    // console needed).
    std::unique_ptr<Process> session(std::vector<std::string> args) {
        SpawnOptions o;
        o.argv = {build_.wine, build_.exe()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = wineEnv({{"VUK_CDK", key_}});
        o.cwd = root_.string();
        auto p = std::make_unique<Process>(o);
        // Nothing to read: as started from a script with </dev/null.
        p->closeStdin();
        return p;
    }

    // Ctrl-C: wine turns SIGINT to a console program's process into the
    // CTRL_C_EVENT its console control handlers get.
    static void interrupt(Process& p, const char* name) {
        p.signal(SIGINT);
        const auto status = p.wait(60s);
        ASSERT_TRUE(status.has_value()) << name << ": still running 60 s after SIGINT\n" << p.out() << p.err();
        p.collect();
        EXPECT_EQ(*status, 0) << name << ": exit after the interrupt\n" << p.out() << p.err();
    }

    // What the running client said and logged, for a failure.
    std::string said(Process& p) const {
        return "client:\n" + p.out() + p.err() + "\nsync.log:\n" +
               readRegularFile(root_ / ".vornlet" / "sync.log").value_or("(none)\n");
    }

    [[nodiscard]] fs::path config() const { return profileDir_ / ".vuk" / "config.json"; }

    std::optional<fs::path> conflictCopy(const std::string& name) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_, ec)) {
            if (e.path().filename().string().starts_with(name + ".conflict-remote-")) {
                return e.path();
            }
        }
        return std::nullopt;
    }

    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string rel = fs::relative(it->path(), root_).string();
            if (!rel.starts_with(".vornlet/") && it->path().filename().string().starts_with(".vornlet.tmp.")) {
                found.push_back(rel);
            }
        }
        return found;
    }

    Build build_;
    TempDir tmp_;
    std::string key_ = randomKey();
    fs::path base_, root_, workspace_, profileDir_;
    std::unique_ptr<Process> server_;
    std::string api_;
};

TEST_F(WindowsSession, SyncsBothWaysAcrossStartsKeepsConflictsReplacesHeldFilesAndLogsOut) {
    writeAll(root_ / "from-windows.txt", "made on windows\n");
    writeAll(hostPath((root_ / "sub dir").string() + "/ünï.txt"), "nested\n");
    writeAll(workspace_ / "from-workspace.txt", "made in the workspace\n");

    {
        SCOPED_TRACE("first start: login with -api, sync both ways");
        auto first = session({"-api", api_});
        EXPECT_TRUE(eventually([&] { return holds(workspace_ / "from-windows.txt", "made on windows\n"); }))
            << said(*first);
        EXPECT_TRUE(eventually([&] {
            return holds(hostPath((workspace_ / "sub dir").string() + "/ünï.txt"), "nested\n");
        })) << said(*first);
        EXPECT_TRUE(eventually([&] { return holds(root_ / "from-workspace.txt", "made in the workspace\n"); }))
            << said(*first);
        const std::string want = "\"api\": \"" + api_ + "/api\"";
        EXPECT_TRUE(eventually([&] {
            auto stored = readRegularFile(config());
            return stored && stored->find(want) != std::string::npos;
        })) << config()
            << " does not hold " << want << ":\n"
            << readRegularFile(config()).value_or("(none)");
        // The index is stored once the round ends, after its last file
        // landed.
        EXPECT_TRUE(eventually([&] { return fs::exists(root_ / ".vornlet" / "index.json"); })) << said(*first);
        interrupt(*first, "first");
        EXPECT_TRUE(hasLineStarting(first->out(), "[demo]")) << "no status line on stdout:\n" << first->out();
    }
    ASSERT_FALSE(HasFailure());

    {
        SCOPED_TRACE("second start from the stored address, one more round each way");
        writeAll(workspace_ / "later.txt", "second round\n");
        writeAll(root_ / "from-windows.txt", "changed on windows\n");
        auto second = session({});
        EXPECT_TRUE(eventually([&] { return holds(root_ / "later.txt", "second round\n"); })) << said(*second);
        EXPECT_TRUE(eventually([&] { return holds(workspace_ / "from-windows.txt", "changed on windows\n"); }))
            << said(*second);
        interrupt(*second, "second");
    }
    ASSERT_FALSE(HasFailure());

    {
        SCOPED_TRACE("deletions both ways, a conflict copy, a download onto a file held open");
        // While no client runs: a deletion in the workspace, and one file
        // changed on both sides.
        fs::remove(workspace_ / "later.txt");
        writeAll(workspace_ / "from-workspace.txt", "theirs\n");
        writeAll(root_ / "from-workspace.txt", "mine\n");
        writeAll(root_ / "held.txt", "held v1\n");
        auto third = session({});
        EXPECT_TRUE(eventually([&] { return !fs::exists(root_ / "later.txt"); }))
            << "later.txt, deleted in the workspace, is still in the sync root\n"
            << said(*third);
        std::optional<fs::path> copy;
        EXPECT_TRUE(eventually([&] { return (copy = conflictCopy("from-workspace.txt")).has_value(); }))
            << "no conflict copy of from-workspace.txt\n"
            << said(*third);
        if (copy) {
            EXPECT_EQ(readAll(*copy), "theirs\n") << "the conflict copy is not the workspace's version";
        }
        EXPECT_EQ(readAll(root_ / "from-workspace.txt"), "mine\n") << "the local version was not kept";
        EXPECT_TRUE(eventually([&] { return holds(workspace_ / "from-workspace.txt", "mine\n"); }))
            << "the local version never reached the workspace after the conflict\n"
            << said(*third);
        fs::remove(root_ / "from-windows.txt");
        EXPECT_TRUE(eventually([&] { return !fs::exists(workspace_ / "from-windows.txt"); }))
            << "from-windows.txt, deleted locally, is still in the workspace\n"
            << said(*third);
        ASSERT_TRUE(eventually([&] { return holds(workspace_ / "held.txt", "held v1\n"); })) << said(*third);

        // Another program holds held.txt open, sharing its deletion (as
        // editors do); the workspace's new version must replace it all the
        // same, and nothing is left behind once it lets go.
        const Finished winPath = underWine(build_, {"winepath", "-w", (root_ / "held.txt").string()});
        ASSERT_EQ(winPath.status, 0) << winPath.err;
        SpawnOptions o;
        o.argv = {build_.wine, build_.bin + "/hold_open.exe", trimmed(winPath.out)};
        o.env = wineEnv();
        Process holder(o);
        ASSERT_TRUE(holder.waitOut([](const std::string& s) { return s.find("held") != std::string::npos; }, kCross))
            << "hold_open.exe did not hold held.txt: " << holder.out() << holder.err();
        writeAll(workspace_ / "held.txt", "held v2\n");
        EXPECT_TRUE(eventually([&] { return holds(root_ / "held.txt", "held v2\n"); }))
            << "held.txt, open in another program, was never replaced\n"
            << said(*third);
        EXPECT_FALSE(holder.wait(0ms).has_value()) << "hold_open.exe ended before the download";
        holder.closeStdin();
        const auto held = holder.wait(60s);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(*held, 0) << holder.err();
        EXPECT_TRUE(eventually([&] { return temporaries().empty(); }, 30s))
            << "temporaries left once the file was let go: " << ::testing::PrintToString(temporaries());
        interrupt(*third, "third");
    }
    ASSERT_FALSE(HasFailure());

    const Finished logout = underWine(build_, {build_.exe(), "logout"}, root_.string());
    EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
    EXPECT_FALSE(fs::exists(config())) << "logout left " << config();
}

}  // namespace
}  // namespace vornlet::testing
