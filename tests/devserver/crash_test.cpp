// The development server killed with SIGKILL under load and started again
// on the same state: every acknowledged change is still there, no revision
// goes back, and no revision is handed out for two different things.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "devserver/auth.h"
#include "internal/base/json.h"
#include "internal/platform/sha256.h"
#include "tests/devserver/devserver_process.h"

namespace vornlet::devserver {
namespace {

namespace fs = std::filesystem;

// The digest the store records, for the expected values.
std::string sha256Hex(std::string_view data) { return platform::sha256Hex(data).value(); }

using base::Json;
using testing::DevServerProcess;
using testing::WsClient;
using testing::WsMessage;

constexpr int kKills = 8;
constexpr int kWorkers = 3;
constexpr int kPathsPerWorker = 8;

// What a revision was handed out for.
struct Meaning {
    std::string path;
    std::string sha256;
    bool deleted = false;
    bool operator==(const Meaning&) const = default;
};

std::string describe(std::int64_t revision, const Meaning& m) {
    return "revision " + std::to_string(revision) + " = " + m.path + (m.deleted ? " deleted" : " " + m.sha256);
}

// Every revision seen, in any reply, with what it stood for.
class Ledger {
public:
    void observe(std::int64_t revision, const Meaning& m) {
        std::lock_guard lock(mu_);
        auto [it, fresh] = seen_.emplace(revision, m);
        if (!fresh && !(it->second == m)) {
            problems_.push_back("handed out twice: " + describe(revision, it->second) + ", then " +
                                describe(revision, m));
        }
        maxSeen_ = std::max(maxSeen_, revision);
    }
    // A revision new to the caller must lie beyond everything seen before
    // the last restart.
    void checkNew(std::int64_t revision, const Meaning& m) {
        std::lock_guard lock(mu_);
        if (revision <= maxBeforeRestart_) {
            problems_.push_back("new " + describe(revision, m) + " not beyond " + std::to_string(maxBeforeRestart_) +
                                ", the highest seen before the restart");
        }
    }
    void restarted() {
        std::lock_guard lock(mu_);
        maxBeforeRestart_ = maxSeen_;
    }
    void problem(std::string p) {
        std::lock_guard lock(mu_);
        problems_.push_back(std::move(p));
    }
    std::vector<std::string> problems() {
        std::lock_guard lock(mu_);
        return problems_;
    }
    std::size_t size() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }

private:
    std::mutex mu_;
    std::map<std::int64_t, Meaning> seen_;
    std::int64_t maxSeen_ = 0;
    std::int64_t maxBeforeRestart_ = 0;
    std::vector<std::string> problems_;
};

std::optional<Json> frameOf(const WsMessage& m) {
    if (m.closed || m.binary) {
        return std::nullopt;
    }
    auto j = base::parseFirstJson(m.data);
    if (!j) {
        return std::nullopt;
    }
    return *j;
}

// A sync connection to `server`, past its greeting; nullptr when the
// server is gone.
std::unique_ptr<WsClient> openSync(const DevServerProcess& server) {
    try {
        auto ex =
            testing::httpCall(server.port(), "POST", "/api/v1/auth/exchange", "{\"cdk\":\"" + server.key() + "\"}");
        const auto session = base::parseFirstJson(ex.body);
        if (ex.status != 200 || !session) {
            return nullptr;
        }
        auto conn = testing::httpCall(server.port(), "GET", "/api/v1/connection", {},
                                      "Bearer " + session->value("session_token", ""));
        const auto record = base::parseFirstJson(conn.body);
        if (conn.status != 200 || !record) {
            return nullptr;
        }
        auto c = std::make_unique<WsClient>();
        if (c->open(server.port(), "/v1/sync", record->value("sync_token", "")) != 101 || !frameOf(c->read())) {
            return nullptr;
        }
        return c;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::map<std::string, Json> manifestOf(WsClient& c) {
    c.sendText(testing::manifestFrame());
    const auto m = frameOf(c.read());
    std::map<std::string, Json> out;
    if (m && m->contains("entries")) {
        for (const auto& e : (*m)["entries"]) {
            out[e["path"].get<std::string>()] = e;
        }
    }
    return out;
}

// A path as one worker knows it: the last acknowledged state, and the
// change under way when the server was killed.
struct PathState {
    std::int64_t revision = 0;  // 0: never acknowledged
    std::string sha256;
    bool deleted = false;
    std::optional<Meaning> pending;
};

struct Figures {
    std::atomic<std::int64_t> operations{0};
    std::atomic<std::int64_t> acknowledged{0};
    std::atomic<std::int64_t> cut{0};
    std::int64_t pathsChecked = 0;
    std::int64_t contentsChecked = 0;
    std::int64_t committedButUnacknowledged = 0;
};

// Puts and deletes its own paths until the connection breaks (the kill) or
// `stop` is set: with `burst` 1 one at a time, else in bursts of up to
// `burst` requests on distinct paths, all sent before the first reply is
// read, as a client that sends ahead of the replies does (the server then
// commits uploads together).
void work(WsClient& c, const std::string& prefix, std::map<std::string, PathState>& paths, std::mt19937& rng,
          Ledger& ledger, Figures& figures, const std::atomic<bool>& stop, std::size_t burst) {
    try {
        while (!stop) {
            std::vector<std::map<std::string, PathState>::iterator> picked;
            for (auto it = paths.begin(); it != paths.end(); ++it) {
                picked.push_back(it);
            }
            std::shuffle(picked.begin(), picked.end(), rng);
            picked.resize(std::min<std::size_t>(picked.size(), 1 + rng() % burst));
            for (auto it : picked) {
                const std::string& path = it->first;
                PathState& st = it->second;
                const bool remove = st.revision != 0 && !st.deleted && rng() % 10 < 3;
                std::string content;
                if (!remove) {
                    // Mostly small; some large enough that a kill lands in the
                    // middle of an upload.
                    const std::size_t size = rng() % 10 == 0 ? 64 * 1024 + rng() % (256 * 1024) : rng() % 4096;
                    content.resize(size);
                    for (auto& ch : content) {
                        ch = static_cast<char>(rng());
                    }
                }
                st.pending = remove ? Meaning{path, "", true} : Meaning{path, sha256Hex(content), false};
                ++figures.operations;
                if (remove) {
                    c.sendText(testing::deleteFrame(path, st.revision));
                } else {
                    c.sendText(testing::putFrame(path, content, st.revision));
                    c.sendBinary(content);
                }
            }
            for (auto it : picked) {
                const std::string& path = it->first;
                PathState& st = it->second;
                const WsMessage m = c.read();
                if (m.closed) {
                    ++figures.cut;
                    return;
                }
                const auto reply = frameOf(m);
                if (!reply || reply->value("op", "") != "ok") {
                    ledger.problem(prefix + ": " + path + " refused: " + m.data);
                    st.pending.reset();
                    return;
                }
                const std::int64_t revision = (*reply)["revision"];
                ledger.checkNew(revision, *st.pending);
                ledger.observe(revision, *st.pending);
                st.revision = revision;
                st.sha256 = st.pending->sha256;
                st.deleted = st.pending->deleted;
                st.pending.reset();
                ++figures.acknowledged;
            }
        }
    } catch (const std::exception&) {
        // A write into the killed server's connection.
        ++figures.cut;
    }
}

// Writes files into the workspace as a shell would, and asks for manifests,
// whose revisions count as handed out too.
void shell(WsClient& c, const fs::path& workspace, std::mt19937& rng, Ledger& ledger, const std::atomic<bool>& stop) {
    try {
        while (!stop) {
            const fs::path file = workspace / "shell" / ("s" + std::to_string(rng() % 6) + ".txt");
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::trunc) << "shell " << rng() << "\n";
            c.sendText(testing::manifestFrame());
            const auto m = frameOf(c.read());
            if (!m) {
                return;
            }
            for (const auto& e : (*m)["entries"]) {
                ledger.observe(e["revision"], {e["path"], e["sha256"], e["deleted"]});
            }
        }
    } catch (const std::exception&) {
    }
}

TEST(DevserverCrash, AcknowledgedChangesSurviveSigkill) {
    std::random_device rd;
    const unsigned seed = rd();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const fs::path base =
        fs::temp_directory_path() / ("vornlet-crash-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    const fs::path workspace = base / "ws";
    fs::create_directories(workspace);
    const std::vector<std::string> args = {"--state", (base / "state").string()};

    Ledger ledger;
    Figures figures;
    std::vector<std::map<std::string, PathState>> states(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        for (int p = 0; p < kPathsPerWorker; ++p) {
            states[w]["w" + std::to_string(w) + "/f" + std::to_string(p) + ".bin"] = {};
        }
    }

    for (int round = 0; round <= kKills; ++round) {
        DevServerProcess server(workspace.string(), args);
        ASSERT_TRUE(server.started()) << server.stderrText();
        ledger.restarted();

        // Every path against what its worker was last told.
        auto checker = openSync(server);
        ASSERT_NE(checker, nullptr) << server.stderrText();
        const auto manifest = manifestOf(*checker);
        for (const auto& [path, e] : manifest) {
            ledger.observe(e["revision"], {path, e["sha256"], e["deleted"]});
        }
        for (auto& paths : states) {
            for (auto& [path, st] : paths) {
                const auto found = manifest.find(path);
                std::optional<Meaning> now;
                std::int64_t revision = 0;
                if (found != manifest.end()) {
                    const Json& e = found->second;
                    revision = e["revision"];
                    now = Meaning{path, e["deleted"] ? "" : e["sha256"].get<std::string>(), e["deleted"]};
                }
                const Meaning acked{path, st.sha256, st.deleted};
                const bool asAcknowledged = st.revision == 0 ? !now : (now && revision == st.revision && *now == acked);
                const bool pendingCommitted = st.pending && now && revision > st.revision && *now == *st.pending;
                if (st.revision != 0 || st.pending) {
                    ++figures.pathsChecked;
                }
                if (pendingCommitted) {
                    ++figures.committedButUnacknowledged;
                } else if (!asAcknowledged) {
                    ledger.problem("after kill " + std::to_string(round) + ": " + path + " acknowledged as " +
                                   describe(st.revision, acked) + ", the store has " +
                                   (now ? describe(revision, *now) : "nothing"));
                }
                // The bytes are there, not only the record.
                if (now && !now->deleted) {
                    checker->sendText(testing::getFrame(path));
                    const auto head = frameOf(checker->read());
                    const WsMessage content = checker->read();
                    if (!head || head->value("op", "") != "file" || !content.binary ||
                        sha256Hex(content.data) != now->sha256) {
                        ledger.problem("after kill " + std::to_string(round) + ": " + path +
                                       " does not hold the content of " + describe(revision, *now));
                    }
                    ++figures.contentsChecked;
                }
                st.revision = revision;
                st.sha256 = now ? now->sha256 : "";
                st.deleted = now && now->deleted;
                st.pending.reset();
            }
        }
        checker.reset();
        if (round == kKills) {
            EXPECT_EQ(server.stop(), 0) << server.stderrText();
            break;
        }

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<WsClient>> conns;
        std::vector<std::mt19937> rngs;
        for (int w = 0; w <= kWorkers; ++w) {
            conns.push_back(openSync(server));
            ASSERT_NE(conns.back(), nullptr) << server.stderrText();
            rngs.emplace_back(rng());
        }
        for (int w = 0; w < kWorkers; ++w) {
            // The first worker one request at a time, the others in bursts.
            const std::size_t burst = w == 0 ? 1 : kPathsPerWorker;
            threads.emplace_back(work, std::ref(*conns[w]), "worker " + std::to_string(w), std::ref(states[w]),
                                 std::ref(rngs[w]), std::ref(ledger), std::ref(figures), std::cref(stop), burst);
        }
        threads.emplace_back(shell, std::ref(*conns[kWorkers]), workspace, std::ref(rngs[kWorkers]), std::ref(ledger),
                             std::cref(stop));
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
        server.kill();
        for (auto& t : threads) {
            t.join();
        }
        stop = true;
    }

    const auto problems = ledger.problems();
    for (const auto& p : problems) {
        ADD_FAILURE() << p;
    }
    std::ostringstream report;
    report << kKills << " SIGKILLs under load; " << figures.operations << " operations, " << figures.acknowledged
           << " acknowledged, " << figures.cut << " cut by a kill (" << figures.committedButUnacknowledged
           << " of them committed before it); " << ledger.size() << " distinct revisions seen; " << figures.pathsChecked
           << " paths checked against their last acknowledgement after the restarts, " << figures.contentsChecked
           << " contents read back; " << problems.size() << " lost or handed out twice";
    std::cout << "crash test: " << report.str() << "\n";
    ::testing::Test::RecordProperty("figures", report.str());
    EXPECT_GT(figures.acknowledged, 0);
    EXPECT_GT(figures.cut, 0);

    std::error_code ec;
    fs::remove_all(base, ec);
}

}  // namespace
}  // namespace vornlet::devserver
