// Whole rounds of the engine over the real transport against a scripted
// service that holds its replies back until several requests have come, so
// that the engine really has a window in flight: the replies are applied in
// the order of the requests, a refusal or a lost connection in the middle of
// a window touches only the paths it answered, and a conflict copy is asked
// for only after the refusal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sha256.h"
#include "internal/sync/execute.h"
#include "internal/sync/index.h"
#include "internal/sync/transport.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"
#include "tests/wspeer/ws_peer.h"

namespace fs = std::filesystem;
using namespace vornlet;
using sync::FileEntry;
using sync::LocalEntry;
using vornlet::testing::PeerMessage;
using vornlet::testing::WsPeer;
using vornlet::testing::WsPeerOptions;
using vornlet::testing::WsPeerSession;

namespace {

std::string sha(std::string_view s) { return platform::sha256Hex(s).value(); }

// The value of the first `"name":"..."` in a request frame: for a get the
// path asked for, for a put or delete the entry's path.
std::string field(const std::string& frame, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const auto at = frame.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + key.size();
    return frame.substr(from, frame.find('"', from) - from);
}

std::string entryJson(const FileEntry& e) {
    return R"({"path":")" + e.Path + R"(","size":)" + std::to_string(e.Size) + R"(,"sha256":")" + e.SHA256.str() +
           R"(","revision":)" + std::to_string(e.Revision) + "}";
}

// A service that answers from tables, in batches: the replies wait until
// as many requests as the next batch size are in, then go out together, in
// order; past the last batch each request is answered as it comes. Records
// "> op path" for each request as it arrives and "< op path" for each reply.
struct Service {
    std::vector<FileEntry> manifest;
    // A put or delete with no row is accepted at the next revision from 100.
    std::map<std::string, std::string> putReplies;
    std::map<std::string, std::string> deleteReplies;
    // By path: the content served; a get of another path is refused.
    std::map<std::string, std::pair<FileEntry, std::string>> files;
    std::vector<std::size_t> batches;
    // When set, the connection is cut without a word after this many replies.
    std::optional<std::size_t> dropAfter;

    std::mutex mu;
    std::vector<std::string> events;

    void record(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    [[nodiscard]] std::vector<std::string> log() {
        std::lock_guard lock(mu);
        return events;
    }

    void run(WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok","mode":"normal"})");
        struct Request {
            std::string op;
            std::string path;
        };
        std::deque<Request> waiting;
        std::size_t batch = 0;
        std::size_t replies = 0;
        std::int64_t revision = 100;
        while (auto m = s.receive()) {
            const std::string op = field(m->data, "op");
            if (op == "hello") {
                continue;
            }
            if (op == "manifest") {
                std::string out = R"({"op":"manifest","entries":[)";
                for (std::size_t i = 0; i < manifest.size(); ++i) {
                    out += (i == 0 ? "" : ",") + entryJson(manifest[i]);
                }
                s.sendText(out + "]}");
                continue;
            }
            if (op == "put" && !s.receive()) {  // its content
                return;
            }
            waiting.push_back({op, field(m->data, "path")});
            record("> " + op + " " + waiting.back().path);
            if (batch < batches.size() && waiting.size() < batches[batch]) {
                continue;
            }
            ++batch;
            for (; !waiting.empty(); waiting.pop_front()) {
                if (dropAfter && replies == *dropAfter) {
                    s.closeTcp();
                    return;
                }
                const Request& r = waiting.front();
                if (r.op == "get") {
                    const auto it = files.find(r.path);
                    if (it == files.end()) {
                        s.sendText(R"({"op":"reject","reason":"not found"})");
                    } else {
                        s.sendText(R"({"op":"file","entry":)" + entryJson(it->second.first) + "}");
                        s.sendBinary(it->second.second);
                    }
                } else {
                    const auto& table = r.op == "put" ? putReplies : deleteReplies;
                    const auto it = table.find(r.path);
                    s.sendText(it != table.end() ? it->second
                                                 : R"({"op":"ok","revision":)" + std::to_string(++revision) + "}");
                }
                ++replies;
                record("< " + r.op + " " + r.path);
            }
        }
    }
};

// Keeps the process-wide serial flag, and its variable, out of the other
// cases' way; sets the variable when `serial`.
class SerialMode {
public:
    explicit SerialMode(bool serial) {
        if (serial) {
            ::setenv("VORNLET_SYNC_SERIAL", "1", 1);
        } else {
            ::unsetenv("VORNLET_SYNC_SERIAL");
        }
        sync::resetSerialRequestsForTest();
    }
    ~SerialMode() {
        ::unsetenv("VORNLET_SYNC_SERIAL");
        sync::resetSerialRequestsForTest();
    }
    SerialMode(const SerialMode&) = delete;
    SerialMode& operator=(const SerialMode&) = delete;
};

// Ends the session when a case hangs, so that it fails instead.
class Watchdog {
public:
    Watchdog()
        : thread_([this](std::stop_token own) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              if (!cv.wait_for(lock, own, std::chrono::seconds(60), [] { return false; }) && !own.stop_requested()) {
                  session_.request_stop();
              }
          }) {}
    [[nodiscard]] std::stop_token token() const { return session_.get_token(); }

private:
    std::stop_source session_;
    std::jthread thread_;
};

class Pipeline : public ::testing::Test {
public:
    void SetUp() override {
        tmp_.emplace();
        root = vornlet::testing::hostPath(tmp_->str()) / "root";
        fs::create_directories(root);
        engine = sync::SyncClient{};
        engine.Root = root.string();
        engine.Device = "dev-1";
        engine.Log = [this](std::string_view m) { notes.emplace_back(m); };
    }

    void put(const std::string& rel, const std::string& data) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << data;
    }
    [[nodiscard]] std::optional<std::string> get(const std::string& rel) const {
        return vornlet::testing::readRegularFile(root / rel);
    }

    // One round against `service`; the new index by path.
    std::map<std::string, LocalEntry> round(Service& service, std::optional<base::Error>* problem = nullptr) {
        WsPeerOptions opt;
        opt.handler = [&service](WsPeerSession& s) { service.run(s); };
        WsPeer peer(opt);
        Watchdog watchdog;
        auto t = sync::DialSync(watchdog.token(), peer.url("/sync"), "tok");
        EXPECT_TRUE(t) << (t ? "" : t.error().message());
        if (!t) {
            return {};
        }
        auto r = engine.Round(watchdog.token(), **t);
        EXPECT_FALSE(watchdog.token().stop_requested()) << "the round hung";
        (void)(*t)->Close();
        EXPECT_TRUE(peer.waitConnection());
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        if (!r) {
            return {};
        }
        if (problem != nullptr) {
            *problem = r->Problem;
        } else {
            EXPECT_FALSE(r->Problem) << r->Problem->message();
        }
        std::map<std::string, LocalEntry> out;
        for (LocalEntry& e : r->Index) {
            out[e.Path] = std::move(e);
        }
        return out;
    }

    std::optional<vornlet::testing::TempDir> tmp_;
    fs::path root;
    sync::SyncClient engine;
    std::vector<std::string> notes;
};

// Requests as the service saw them: every one of `ops` in turn (">"), then
// every reply (<"), or strictly one after the other when `serial`.
std::vector<std::string> exchange(const std::vector<std::string>& ops, bool serial) {
    std::vector<std::string> out;
    for (const auto& op : ops) {
        out.push_back("> " + op);
        if (serial) {
            out.push_back("< " + op);
        }
    }
    if (!serial) {
        for (const auto& op : ops) {
            out.push_back("< " + op);
        }
    }
    return out;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Uploads, downloads and remote deletions, each with a refusal in the
// middle of its window: every other path ends as if it had been alone.
TEST_F(Pipeline, ARefusalInTheMiddleOfAWindowTouchesOnlyItsPath) {
    struct Row {
        std::string what;
        bool serial;
    };
    const Row rows[] = {
        {.what = "pipelined: each step's requests all go before the first reply", .serial = false},
        {.what = "VORNLET_SYNC_SERIAL=1: one request at a time", .serial = true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        notes.clear();
        SerialMode mode(row.serial);
        Service service;
        std::vector<LocalEntry> stored;
        for (int i = 1; i <= 5; ++i) {
            const std::string p = "u" + std::to_string(i);
            put(p, "mine " + p);
            stored.push_back(sync::clean(p, 3, sha("base " + p)));
            service.manifest.push_back(FileEntry{p, 6, sha("base " + p), 3, false});
            const std::string g = "g" + std::to_string(i);
            service.manifest.push_back(FileEntry{g, 7, sha("theirs " + g), 7, false});
            service.files[g] = {FileEntry{g, 9, sha("theirs " + g), 7, false}, "theirs " + g};
        }
        for (int i = 1; i <= 3; ++i) {
            const std::string p = "r" + std::to_string(i);
            stored.push_back(sync::clean(p, 2, sha("r")));
            service.manifest.push_back(FileEntry{p, 1, sha("r"), 2, false});
        }
        service.putReplies["u3"] = R"({"op":"reject","reason":"quota exceeded"})";
        service.files.erase("g2");
        service.deleteReplies["r2"] = R"({"op":"reject","reason":"locked"})";
        if (!row.serial) {
            service.batches = {5, 5, 3};
        }
        ASSERT_TRUE(sync::LocalIndex{root.string()}.Save(stored));

        auto got = round(service);

        EXPECT_EQ(service.log(), joined({exchange({"put u1", "put u2", "put u3", "put u4", "put u5"}, row.serial),
                                         exchange({"get g1", "get g2", "get g3", "get g4", "get g5"}, row.serial),
                                         exchange({"delete r1", "delete r2", "delete r3"}, row.serial)}));
        // Replies are taken in order: the revisions were handed out so.
        EXPECT_EQ(got["u1"], sync::clean("u1", 101, sha("mine u1")));
        EXPECT_EQ(got["u2"], sync::clean("u2", 102, sha("mine u2")));
        EXPECT_EQ(got["u3"], sync::clean("u3", 3, sha("base u3")));
        EXPECT_EQ(got["u4"], sync::clean("u4", 103, sha("mine u4")));
        EXPECT_EQ(got["u5"], sync::clean("u5", 104, sha("mine u5")));
        for (const char* g : {"g1", "g3", "g4", "g5"}) {
            EXPECT_EQ(get(g), "theirs " + std::string(g)) << g;
            EXPECT_EQ(got[g], sync::clean(g, 7, sha("theirs " + std::string(g)))) << g;
        }
        EXPECT_EQ(get("g2"), std::nullopt);
        EXPECT_FALSE(got.contains("g2"));
        // Deleted or refused: either way no entry (a refusal brings the file
        // back next round).
        EXPECT_FALSE(got.contains("r1"));
        EXPECT_FALSE(got.contains("r2"));
        EXPECT_FALSE(got.contains("r3"));
        EXPECT_EQ(notes, (std::vector<std::string>{
                             "上传 u3 被拒绝：quota exceeded",
                             "删除远端的 r2 被拒绝：locked；它会重新下载到这里，如仍要删除，请之后再删一次",
                         }));
        // Nothing of ours is left behind.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".vornlet", "g1", "g3", "g4", "g5", "u1", "u2", "u3", "u4", "u5"}));
    }
}

// A conflict refusal in the middle of a window: the uploads after it have
// gone out already, and the copy's download is asked for only once the
// refusal is in; the uploads after it still count.
TEST_F(Pipeline, AConflictCopyIsAskedForAfterTheRefusal) {
    SerialMode mode(false);
    Service service;
    std::vector<LocalEntry> stored;
    for (int i = 1; i <= 4; ++i) {
        const std::string p = "u" + std::to_string(i);
        put(p, "mine " + p);
        stored.push_back(sync::clean(p, 3, sha("base " + p)));
        service.manifest.push_back(FileEntry{p, 6, sha("base " + p), 3, false});
    }
    service.putReplies["u2"] = R"({"op":"reject","reason":"conflict"})";
    service.files["u2"] = {FileEntry{"u2", 9, sha("theirs u2"), 9, false}, "theirs u2"};
    service.batches = {4};
    ASSERT_TRUE(sync::LocalIndex{root.string()}.Save(stored));

    auto got = round(service);

    EXPECT_EQ(service.log(),
              joined({exchange({"put u1", "put u2", "put u3", "put u4"}, false), exchange({"get u2"}, true)}));
    EXPECT_EQ(get("u2"), "mine u2");
    std::string copy;
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().starts_with("u2.conflict-remote-")) {
            copy = e.path().filename().string();
        }
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(get(copy), "theirs u2");
    EXPECT_EQ(notes, (std::vector<std::string>{"冲突：u2 的远端版本已另存为 " + copy + "，请手动合并"}));
    EXPECT_EQ(got["u1"], sync::clean("u1", 101, sha("mine u1")));
    EXPECT_EQ(got["u2"], sync::clean("u2", 9, sha("theirs u2")));
    EXPECT_EQ(got["u3"], sync::clean("u3", 102, sha("mine u3")));
    EXPECT_EQ(got["u4"], sync::clean("u4", 103, sha("mine u4")));
}

// The connection goes with requests in flight: the paths answered keep
// what their replies gave, every other keeps its stored state, the round
// reports the problem, and the rest of the run goes one request at a time.
TEST_F(Pipeline, AConnectionLostWithRequestsInFlight) {
    SerialMode mode(false);
    Service service;
    std::vector<LocalEntry> stored;
    for (int i = 1; i <= 5; ++i) {
        const std::string p = "u" + std::to_string(i);
        put(p, "mine " + p);
        stored.push_back(sync::clean(p, 3, sha("base " + p)));
        service.manifest.push_back(FileEntry{p, 6, sha("base " + p), 3, false});
    }
    service.manifest.push_back(FileEntry{"g", 7, sha("theirs g"), 7, false});
    service.files["g"] = {FileEntry{"g", 8, sha("theirs g"), 7, false}, "theirs g"};
    stored.push_back(sync::clean("r", 2, sha("r")));
    service.manifest.push_back(FileEntry{"r", 1, sha("r"), 2, false});
    service.batches = {5};
    service.dropAfter = 2;
    ASSERT_TRUE(sync::LocalIndex{root.string()}.Save(stored));

    std::optional<base::Error> problem;
    auto got = round(service, &problem);

    EXPECT_EQ(service.log(), (std::vector<std::string>{"> put u1", "> put u2", "> put u3", "> put u4", "> put u5",
                                                       "< put u1", "< put u2"}));
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind(), base::ErrorKind::Network) << problem->message();
    EXPECT_EQ(got["u1"], sync::clean("u1", 101, sha("mine u1")));
    EXPECT_EQ(got["u2"], sync::clean("u2", 102, sha("mine u2")));
    for (const char* p : {"u3", "u4", "u5"}) {
        EXPECT_EQ(got[p], sync::clean(p, 3, sha("base " + std::string(p)))) << p;
    }
    EXPECT_EQ(get("g"), std::nullopt);
    EXPECT_FALSE(got.contains("g"));
    EXPECT_EQ(got["r"], sync::clean("r", 2, sha("r")));
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_TRUE(sync::serialRequests());
}

}  // namespace
