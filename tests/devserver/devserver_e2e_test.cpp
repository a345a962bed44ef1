// The development server as a program: control API, upgrades, the sync
// protocol and the terminal, over real loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "devserver/auth.h"
#include "devserver/store.h"
#include "internal/base/json.h"
#include "internal/platform/sha256.h"
#include "tests/devserver/devserver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/wspeer/ws_peer.h"

namespace vornlet::devserver {
namespace {

namespace fs = std::filesystem;

// The digest the store records, for the expected values.
std::string sha256Hex(std::string_view data) { return platform::sha256Hex(data).value(); }

using base::Json;
using testing::deleteFrame;
using testing::DevServerProcess;
using testing::getFrame;
using testing::httpCall;
using testing::httpsCall;
using testing::putFrame;
using testing::WsClient;
using testing::WsMessage;

class DevserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = vornlet::testing::hostPath(tmp_.str());
        ws_ = base_ / "ws";
        fs::create_directories(ws_);
    }
    void TearDown() override {
        // Every run must end cleanly on SIGTERM; a sanitizer report would
        // show up here as a failed exit.
        if (server_ && server_->started()) {
            EXPECT_EQ(server_->stop(), 0) << server_->stderrText();
        }
        server_.reset();
    }

    void start(std::vector<std::string> args = {}) { start(testing::DevServerSetup{std::move(args)}); }
    void start(testing::DevServerSetup setup) {
        server_ = std::make_unique<DevServerProcess>(ws_.string(), std::move(setup));
        ASSERT_TRUE(server_->started()) << server_->stderrText();
    }

    std::uint16_t port() const { return server_->port(); }

    static Json parse(const std::string& body) {
        auto j = base::parseFirstJson(body);
        EXPECT_TRUE(j) << body;
        return j ? *j : Json();
    }

    // Exchanges `cdk`, by default the key the server was given.
    std::string exchange(std::string cdk = {}) {
        if (cdk.empty()) {
            cdk = server_->key();
        }
        auto r = httpCall(port(), "POST", "/api/v1/auth/exchange", "{\"cdk\":\"" + cdk + "\"}");
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body).value("session_token", "");
    }

    Json connection(const std::string& session) {
        auto r = httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + session);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body);
    }

    // A sync connection past its greeting; `mode` receives the announced mode.
    std::unique_ptr<WsClient> openSync(std::string* mode = nullptr) {
        const Json c = connection(exchange());
        auto client = std::make_unique<WsClient>();
        EXPECT_EQ(client->open(port(), "/v1/sync", c.value("sync_token", "")), 101);
        const WsMessage hello = client->read();
        const Json j = parse(hello.data);
        EXPECT_EQ(j.value("op", ""), "auth_ok");
        if (mode != nullptr) {
            *mode = j.value("mode", "");
        }
        return client;
    }

    vornlet::testing::TempDir tmp_;
    fs::path base_, ws_;
    std::unique_ptr<DevServerProcess> server_;
};

// Bytes that compress to nothing and repeat no piece of themselves.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::mt19937 rng(seed);
    for (auto& ch : out) {
        ch = static_cast<char>(rng());
    }
    return out;
}

Json reply(WsClient& c) {
    const WsMessage m = c.read();
    EXPECT_FALSE(m.closed);
    EXPECT_FALSE(m.binary);
    auto j = base::parseFirstJson(m.data);
    EXPECT_TRUE(j) << m.data;
    return j ? *j : Json();
}

std::map<std::string, Json> manifestOf(WsClient& c) {
    c.sendText(
        "{\"op\":\"manifest\",\"entry\":{\"path\":\"\",\"size\":0,\"sha256\":\"\",\"revision\":0,\"deleted\":false}}"
        "\n");
    const Json m = reply(c);
    EXPECT_EQ(m.value("op", ""), "manifest");
    std::map<std::string, Json> out;
    for (const auto& e : m["entries"]) {
        out[e["path"].get<std::string>()] = e;
    }
    return out;
}

TEST_F(DevserverTest, ExchangeAndConnectionRecords) {
    // One key a line; blanks around a key and a Windows line end are no
    // part of it. The key file wins over the environment.
    std::ofstream(base_ / "keys") << "key-one\r\n\n  key-two \n";
    start(testing::DevServerSetup{{"--cdk-file", (base_ / "keys").string(), "--slug", "alpha", "--sync-mode",
                                   "readonly", "--over", "--over-reason", "disk full", "--counters", "1,2,3,4,5,6"},
                                  false,
                                  {{"VORNLET_DEVSERVER_CDK", "env-key"}}});
    EXPECT_EQ(server_->stdoutText(),
              "vornlet-devserver listening on http://127.0.0.1:" + std::to_string(port()) + "\n");

    for (const std::string bad : {"dev-cdk", "env-key", "key-on", "key-one ", ""}) {
        EXPECT_EQ(httpCall(port(), "POST", "/api/v1/auth/exchange", "{\"cdk\":\"" + bad + "\"}").status, 401) << bad;
    }
    EXPECT_EQ(httpCall(port(), "POST", "/api/v1/auth/exchange", "not json").status, 400);

    auto ex = httpCall(port(), "POST", "/api/v1/auth/exchange", "{\"cdk\":\"key-two\"}");
    ASSERT_EQ(ex.status, 200);
    const Json e = parse(ex.body);
    const std::string session = e.value("session_token", "");
    EXPECT_EQ(session.size(), 64u);
    EXPECT_EQ(e.value("project_slug", ""), "alpha");
    EXPECT_FALSE(e.value("project_id", "").empty());

    const Json c = connection(session);
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "project_slug", "terminal_url", "sync_url",
                                              "terminal_token", "sync_token", "sync_mode", "disk_used", "disk_limit",
                                              "five_hour_used", "five_hour_limit", "seven_day_used", "seven_day_limit",
                                              "over", "over_reason"}));
    const std::string hostPort = "127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(c["terminal_url"], "ws://" + hostPort + "/v1/terminal");
    EXPECT_EQ(c["sync_url"], "ws://" + hostPort + "/v1/sync");
    EXPECT_EQ(c["project_slug"], "alpha");
    EXPECT_EQ(c["project_id"], e["project_id"]);
    EXPECT_EQ(c["sync_mode"], "readonly");
    EXPECT_EQ(c["five_hour_used"], 1);
    EXPECT_EQ(c["five_hour_limit"], 2);
    EXPECT_EQ(c["seven_day_used"], 3);
    EXPECT_EQ(c["seven_day_limit"], 4);
    EXPECT_EQ(c["disk_used"], 5);
    EXPECT_EQ(c["disk_limit"], 6);
    EXPECT_EQ(c["over"], true);
    EXPECT_EQ(c["over_reason"], "disk full");

    // Every query hands out fresh endpoint tokens.
    const Json c2 = connection(session);
    EXPECT_NE(c2["terminal_token"], c["terminal_token"]);
    EXPECT_NE(c2["sync_token"], c["sync_token"]);
    EXPECT_NE(c["terminal_token"], c["sync_token"]);

    for (const std::string& auth :
         std::vector<std::string>{"", "Bearer ", "Bearer wrong", "Basic " + session, "Bearer " + session + "x"}) {
        EXPECT_EQ(httpCall(port(), "GET", "/api/v1/connection", {}, auth).status, 401) << auth;
    }
    // An endpoint token is no session token.
    EXPECT_EQ(httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + c["sync_token"].get<std::string>()).status,
              401);
    EXPECT_EQ(server_->stop(), 0);
}

TEST_F(DevserverTest, DefaultsOmitTheRestrictionReason) {
    start();
    const Json c = connection(exchange());
    EXPECT_FALSE(c.contains("over_reason"));
    EXPECT_EQ(c["over"], false);
    EXPECT_EQ(c["sync_mode"], "normal");
    EXPECT_EQ(c["project_slug"], "demo");
    // The state directory is the workspace's sibling.
    EXPECT_TRUE(fs::exists(base_ / "ws.devserver"));
}

TEST_F(DevserverTest, InjectedFailuresComeFirst) {
    start({"--test-hooks", "--fail-exchange", "2", "--fail-connection", "1"});
    const std::string body = "{\"cdk\":\"" + server_->key() + "\"}";
    EXPECT_EQ(httpCall(port(), "POST", "/api/v1/auth/exchange", body).status, 503);
    EXPECT_EQ(httpCall(port(), "POST", "/api/v1/auth/exchange", body).status, 503);
    const std::string session = exchange();
    EXPECT_EQ(httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + session).status, 500);
    EXPECT_EQ(httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + session).status, 200);
}

TEST_F(DevserverTest, UpgradesNeedTheRightToken) {
    start();
    const Json c = connection(exchange());
    const std::string term = c["terminal_token"];
    const std::string sync = c["sync_token"];
    struct Case {
        std::string target, token;
        int status;
    };
    for (const Case& k : std::vector<Case>{{"/v1/sync", "", 401},
                                           {"/v1/sync", "nope", 401},
                                           {"/v1/sync", term, 401},
                                           {"/v1/terminal", sync, 401},
                                           {"/v1/terminal", "", 401},
                                           {"/v1/other", sync, 404},
                                           {"/v1/sync", sync, 101}}) {
        WsClient client;
        EXPECT_EQ(client.open(port(), k.target, k.token), k.status) << k.target << " " << k.token;
    }
}

TEST_F(DevserverTest, AdminCallsRevokeAndSwitchCleanup) {
    start({"--test-hooks"});
    const std::string session = exchange();
    const Json c = connection(session);

    ASSERT_EQ(httpCall(port(), "POST", "/admin/revoke-sync-tokens").status, 200);
    WsClient stale;
    EXPECT_EQ(stale.open(port(), "/v1/sync", c["sync_token"]), 401);
    WsClient staleTerm;
    EXPECT_EQ(staleTerm.open(port(), "/v1/terminal", c["terminal_token"]), 401);
    // The session survives; a fresh record works again.
    WsClient fresh;
    EXPECT_EQ(fresh.open(port(), "/v1/sync", connection(session)["sync_token"]), 101);

    ASSERT_EQ(httpCall(port(), "POST", "/admin/revoke-sessions").status, 200);
    EXPECT_EQ(httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + session).status, 401);

    ASSERT_EQ(httpCall(port(), "POST", "/admin/cleanup?on=1").status, 200);
    std::string mode;
    auto client = openSync(&mode);
    EXPECT_EQ(mode, "cleanup");
    client->sendText(putFrame("a.txt", "data", 0));
    client->sendBinary("data");
    const Json r = reply(*client);
    EXPECT_EQ(r["op"], "reject");
    EXPECT_EQ(r["reason"], "cleanup");
    EXPECT_FALSE(fs::exists(ws_ / "a.txt"));
    // The connection stays usable after the refused content.
    EXPECT_TRUE(manifestOf(*client).empty());

    ASSERT_EQ(httpCall(port(), "POST", "/admin/cleanup?on=0").status, 200);
    openSync(&mode);
    EXPECT_EQ(mode, "normal");
    EXPECT_EQ(httpCall(port(), "POST", "/admin/cleanup?on=maybe").status, 400);
    EXPECT_EQ(httpCall(port(), "GET", "/admin/cleanup?on=1").status, 405);
}

TEST_F(DevserverTest, CleanupFlagAnnouncesCleanupMode) {
    start({"--cleanup"});
    std::string mode;
    auto client = openSync(&mode);
    EXPECT_EQ(mode, "cleanup");
}

TEST_F(DevserverTest, SyncRoundTrip) {
    start();
    std::string mode;
    auto c = openSync(&mode);
    EXPECT_EQ(mode, "normal");
    c->sendText(
        "{\"op\":\"hello\",\"device\":\"laptop\",\"entry\":{\"path\":\"\",\"size\":0,\"sha256\":\"\","
        "\"revision\":0,\"deleted\":false}}\n");
    // Hello gets no reply: the next frame answers the manifest.
    EXPECT_TRUE(manifestOf(*c).empty());

    c->sendText(putFrame("docs/a.txt", "hello", 0));
    c->sendBinary("hello");
    Json r = reply(*c);
    ASSERT_EQ(r["op"], "ok");
    const std::int64_t rev1 = r["revision"];
    EXPECT_GT(rev1, 0);
    {
        std::ifstream in(ws_ / "docs/a.txt");
        std::string s;
        in >> s;
        EXPECT_EQ(s, "hello");
    }

    c->sendText(putFrame("docs/a.txt", "stale", 0));
    c->sendBinary("stale");
    r = reply(*c);
    EXPECT_EQ(r["op"], "reject");
    EXPECT_EQ(r["reason"], "conflict");

    c->sendText(getFrame("docs/a.txt"));
    r = reply(*c);
    ASSERT_EQ(r["op"], "file");
    EXPECT_EQ(r["entry"]["path"], "docs/a.txt");
    EXPECT_EQ(r["entry"]["size"], 5);
    EXPECT_EQ(r["entry"]["sha256"], sha256Hex("hello"));
    EXPECT_EQ(r["entry"]["revision"], rev1);
    EXPECT_EQ(r["entry"]["deleted"], false);
    const WsMessage content = c->read();
    EXPECT_TRUE(content.binary);
    EXPECT_EQ(content.data, "hello");

    // Digest and size are checked against the announcement.
    c->sendText(putFrame("docs/a.txt", "right", rev1));
    c->sendBinary("wrong");
    r = reply(*c);
    EXPECT_EQ(r["reason"], "digest mismatch");

    c->sendText(putFrame("../escape.txt", "x", 0));
    c->sendBinary("x");
    r = reply(*c);
    EXPECT_EQ(r["reason"], "invalid path");
    EXPECT_FALSE(fs::exists(base_ / "escape.txt"));

    c->sendText(getFrame("missing.txt"));
    r = reply(*c);
    EXPECT_EQ(r["op"], "reject");
    EXPECT_EQ(r["reason"], "not found");

    c->sendText(deleteFrame("docs/a.txt", rev1 + 1000));
    EXPECT_EQ(reply(*c)["reason"], "conflict");
    c->sendText(deleteFrame("docs/a.txt", rev1));
    r = reply(*c);
    ASSERT_EQ(r["op"], "ok");
    const std::int64_t delRev = r["revision"];
    EXPECT_GT(delRev, rev1);
    EXPECT_FALSE(fs::exists(ws_ / "docs/a.txt"));

    auto m = manifestOf(*c);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m["docs/a.txt"]["deleted"], true);
    EXPECT_EQ(m["docs/a.txt"]["revision"], delRev);

    c->sendText(getFrame("docs/a.txt"));
    EXPECT_EQ(reply(*c)["reason"], "not found");

    // An empty file is an empty binary message.
    c->sendText(putFrame("empty", "", 0));
    c->sendBinary("");
    ASSERT_EQ(reply(*c)["op"], "ok");
    c->sendText(getFrame("empty"));
    ASSERT_EQ(reply(*c)["op"], "file");
    const WsMessage none = c->read();
    EXPECT_TRUE(none.binary);
    EXPECT_EQ(none.data, "");

    c->sendText("{\"op\":\"dance\"}");
    EXPECT_EQ(reply(*c)["reason"], "unknown op");
}

// A client that sends its requests ahead of the replies: the uploads that
// wait together are committed together, and every reply still comes in the
// order of the requests, each judged as if they had come one at a time.
TEST_F(DevserverTest, RequestsSentAheadAreAnsweredInOrder) {
    start();
    auto c = openSync();
    EXPECT_TRUE(manifestOf(*c).empty());
    const std::string big = randomBytes(300000, 7);
    c->hold(true);
    c->sendText(putFrame("p/a.txt", "a1", 0));
    c->sendBinary("a1");
    c->sendText(putFrame("p/a.txt", "a2", 0));  // judged after the first: a conflict
    c->sendBinary("a2");
    c->sendText(getFrame("p/a.txt"));  // sees the first upload
    c->sendText(putFrame("p/b.txt", "right", 0));
    c->sendBinary("wrong");
    c->sendText(putFrame("q/big.bin", big, 0));
    c->sendBinary(big);
    c->sendText(putFrame("q/c.txt", "c", 0));
    c->sendBinary("c");
    c->sendText(deleteFrame("q/c.txt", 1));  // not c's revision
    c->sendText(putFrame("q/c.txt", "c2", 0));
    c->sendBinary("c2");
    c->hold(false);

    Json r = reply(*c);
    ASSERT_EQ(r["op"], "ok");
    const std::int64_t a = r["revision"];
    EXPECT_EQ(reply(*c)["reason"], "conflict");
    r = reply(*c);
    ASSERT_EQ(r["op"], "file");
    EXPECT_EQ(r["entry"]["revision"], a);
    const WsMessage content = c->read();
    EXPECT_TRUE(content.binary);
    EXPECT_EQ(content.data, "a1");
    EXPECT_EQ(reply(*c)["reason"], "digest mismatch");
    r = reply(*c);
    ASSERT_EQ(r["op"], "ok");
    const std::int64_t bigRev = r["revision"];
    EXPECT_GT(bigRev, a);
    r = reply(*c);
    ASSERT_EQ(r["op"], "ok");
    const std::int64_t cRev = r["revision"];
    EXPECT_GT(cRev, bigRev);
    EXPECT_EQ(reply(*c)["reason"], "conflict");
    EXPECT_EQ(reply(*c)["reason"], "conflict");

    auto m = manifestOf(*c);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m["p/a.txt"]["revision"], a);
    EXPECT_EQ(m["p/a.txt"]["sha256"], sha256Hex("a1"));
    EXPECT_EQ(m["q/big.bin"]["sha256"], sha256Hex(big));
    EXPECT_EQ(m["q/c.txt"]["revision"], cRev);
    EXPECT_EQ(m["q/c.txt"]["sha256"], sha256Hex("c"));
}

TEST_F(DevserverTest, ShellChangesShowInTheManifest) {
    start();
    auto c = openSync();
    c->sendText(putFrame("a.txt", "one", 0));
    c->sendBinary("one");
    const std::int64_t rev = reply(*c)["revision"];
    std::ofstream(ws_ / "a.txt", std::ios::trunc) << "changed by the shell";
    std::ofstream(ws_ / "b.txt") << "new";
    auto m = manifestOf(*c);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_GT(m["a.txt"]["revision"].get<std::int64_t>(), rev);
    EXPECT_EQ(m["a.txt"]["sha256"], sha256Hex("changed by the shell"));
    EXPECT_EQ(m["b.txt"]["sha256"], sha256Hex("new"));
    fs::remove(ws_ / "b.txt");
    m = manifestOf(*c);
    EXPECT_EQ(m["b.txt"]["deleted"], true);
}

TEST_F(DevserverTest, LargeContentStreamsBothWays) {
    start();
    auto c = openSync();
    // Larger than the WebSocket library's default message limit, sent as
    // many continuation frames.
    const std::string big = randomBytes(20 * 1024 * 1024 + 123, 7);
    c->sendText(putFrame("big.bin", big, 0));
    c->sendBinaryInPieces(big, 1 << 20);
    const Json r = reply(*c);
    ASSERT_EQ(r["op"], "ok") << r.dump();
    EXPECT_EQ(fs::file_size(ws_ / "big.bin"), big.size());

    c->sendText(getFrame("big.bin"));
    ASSERT_EQ(reply(*c)["op"], "file");
    const WsMessage back = c->read();
    EXPECT_TRUE(back.binary);
    EXPECT_EQ(back.data.size(), big.size());
    EXPECT_TRUE(back.data == big);
}

TEST_F(DevserverTest, LargeUploadsAreCheckedAgainstTheirAnnouncement) {
    // Content over one piece is hashed apart from the receiving; whatever
    // arrives must still be held against the size and digest announced.
    start();
    auto c = openSync();
    const std::string announced = randomBytes(3 * 1024 * 1024 + 5, 11);
    c->sendText(putFrame("kept.bin", announced, 0));
    c->sendBinaryInPieces(announced, 100 * 1000);
    Json r = reply(*c);
    ASSERT_EQ(r["op"], "ok") << r.dump();
    const std::int64_t rev = r["revision"];

    std::string flipped = announced;
    flipped[2 * 1024 * 1024 + 17] ^= 1;
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"one byte differs past the first piece", flipped},
        {"longer than announced", announced + "tail"},
        {"shorter than announced", announced.substr(0, announced.size() - 1)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        c->sendText(putFrame("kept.bin", announced, rev));
        c->sendBinaryInPieces(tc.sent, 64 * 1024);
        r = reply(*c);
        EXPECT_EQ(r["op"], "reject");
        EXPECT_EQ(r["reason"], "digest mismatch");
        std::ifstream in(ws_ / "kept.bin", std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(stored == announced);
    }
}

TEST_F(DevserverTest, StateSurvivesARestart) {
    start();
    std::int64_t rev = 0;
    {
        auto c = openSync();
        c->sendText(putFrame("keep.txt", "kept", 0));
        c->sendBinary("kept");
        rev = reply(*c)["revision"];
    }
    EXPECT_EQ(server_->stop(), 0);
    start();
    auto c = openSync();
    auto m = manifestOf(*c);
    EXPECT_EQ(m["keep.txt"]["revision"], rev);
    c->sendText(putFrame("keep.txt", "newer", 0));
    c->sendBinary("newer");
    EXPECT_EQ(reply(*c)["reason"], "conflict");
}

TEST_F(DevserverTest, TlsServesTheSameApiAndSessions) {
    const auto pki = vornlet::testing::makeTestPki("localhost");
    std::ofstream(base_ / "cert.pem") << pki.certPem;
    std::ofstream(base_ / "key.pem") << pki.keyPem;
    // With TLS, addresses beyond loopback are allowed.
    start({"--listen", "0.0.0.0:0", "--tls-cert", (base_ / "cert.pem").string(), "--tls-key",
           (base_ / "key.pem").string()});
    EXPECT_EQ(server_->stdoutText(), "vornlet-devserver listening on https://0.0.0.0:" + std::to_string(port()) + "\n");
    const testing::TlsTrust trust{pki.caPem, "localhost"};

    auto ex = httpsCall(trust, port(), "POST", "/api/v1/auth/exchange", "{\"cdk\":\"" + server_->key() + "\"}");
    ASSERT_EQ(ex.status, 200);
    const std::string session = parse(ex.body)["session_token"];
    auto conn = httpsCall(trust, port(), "GET", "/api/v1/connection", {}, "Bearer " + session);
    ASSERT_EQ(conn.status, 200);
    const Json c = parse(conn.body);
    // The endpoints carry the name the client used.
    const std::string hostPort = "localhost:" + std::to_string(port());
    EXPECT_EQ(c["sync_url"], "wss://" + hostPort + "/v1/sync");
    EXPECT_EQ(c["terminal_url"], "wss://" + hostPort + "/v1/terminal");

    WsClient s;
    ASSERT_EQ(s.openTls(trust, port(), "/v1/sync", c["sync_token"]), 101);
    EXPECT_EQ(reply(s)["op"], "auth_ok");
    s.sendText(putFrame("t.txt", "over tls", 0));
    s.sendBinary("over tls");
    ASSERT_EQ(reply(s)["op"], "ok");
    s.sendText(getFrame("t.txt"));
    ASSERT_EQ(reply(s)["op"], "file");
    EXPECT_EQ(s.read().data, "over tls");
    s.drop();
    EXPECT_EQ(server_->stop(), 0);
}

std::string readUntil(WsClient& c, const std::string& needle, bool& closed) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
        const WsMessage m = c.read();
        if (m.closed) {
            closed = true;
            return seen;
        }
        EXPECT_TRUE(m.binary);
        seen += m.data;
    }
    return seen;
}

TEST_F(DevserverTest, TerminalRunsTheShellInTheWorkspace) {
    start({"--shell", "printf 'in:%s\\n' \"$(pwd)\"; read go; stty size; read line; echo \"got:$line\"; exit 3"});
    const Json conn = connection(exchange());
    WsClient t;
    ASSERT_EQ(t.open(port(), "/v1/terminal", conn["terminal_token"]), 101);
    bool closed = false;
    std::string out = readUntil(t, "in:" + ws_.string(), closed);
    ASSERT_FALSE(closed) << out;

    t.sendText("{\"cols\":100,\"rows\":30,\"type\":\"resize\"}");
    t.sendBinary("go\n");
    out = readUntil(t, "30 100", closed);
    ASSERT_FALSE(closed) << out;

    // A text message that is not a size report is typed like any other.
    t.sendText("hi there\n");
    out = readUntil(t, "got:hi there", closed);
    ASSERT_FALSE(closed) << out;

    // The shell ends: the server closes the session.
    const WsMessage end = t.read();
    ASSERT_TRUE(end.closed || t.read().closed);
}

TEST_F(DevserverTest, TerminalHangsUpTheShellWhenTheClientGoes) {
    start({"--shell", "echo pid:$$.; exec sleep 1000"});
    const Json conn = connection(exchange());
    WsClient t;
    ASSERT_EQ(t.open(port(), "/v1/terminal", conn["terminal_token"]), 101);
    bool closed = false;
    const std::string out = readUntil(t, ".", closed);
    ASSERT_FALSE(closed);
    const auto at = out.find("pid:");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t pid = std::stoi(out.substr(at + 4));
    ASSERT_EQ(::kill(pid, 0), 0);
    t.drop();
    // Killed and reaped: the pid no longer names any process.
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(DevserverTest, SeveralTerminalsAtOnceAndCleanStopWithOneOpen) {
    start({"--shell", "echo ready; exec cat"});
    const Json conn = connection(exchange());
    WsClient a;
    WsClient b;
    ASSERT_EQ(a.open(port(), "/v1/terminal", conn["terminal_token"]), 101);
    ASSERT_EQ(b.open(port(), "/v1/terminal", conn["terminal_token"]), 101);
    bool closed = false;
    readUntil(a, "ready", closed);
    readUntil(b, "ready", closed);
    a.sendBinary("from-a\n");
    b.sendBinary("from-b\n");
    EXPECT_NE(readUntil(b, "from-b", closed).find("from-b"), std::string::npos);
    EXPECT_NE(readUntil(a, "from-a", closed).find("from-a"), std::string::npos);
    EXPECT_FALSE(closed);
    EXPECT_EQ(server_->stop(), 0);
}

TEST_F(DevserverTest, RefusesToStartWithoutWhatItNeeds) {
    std::ofstream(base_ / "empty-keys") << "\n  \n";
    struct Case {
        const char* what;
        testing::DevServerSetup setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no key at all",
         {{}, false, {{"VORNLET_DEVSERVER_CDK", ""}}},
         "no access key given, and there is no built-in one: write a key to a file only you can read and pass "
         "--cdk-file FILE, or set VORNLET_DEVSERVER_CDK"},
        {"a key on the command line",
         {{"--cdk", "secret"}},
         "--cdk: a key on the command line is visible to every local user; put it in a file for --cdk-file or in "
         "VORNLET_DEVSERVER_CDK"},
        {"a key file without a key", {{"--cdk-file", (base_ / "empty-keys").string()}, false}, "holds no key"},
        {"a key file that is not there", {{"--cdk-file", (base_ / "missing").string()}, false}, "cannot be read"},
        {"failure injection without the test hooks",
         {{"--fail-exchange", "1"}},
         "--fail-connection and --fail-exchange need --test-hooks"},
        {"plain http beyond loopback",
         {{"--listen", "0.0.0.0:0"}},
         "refusing to listen on 0.0.0.0 without TLS: plain http is for loopback addresses only; give --tls-cert and "
         "--tls-key, or listen on 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DevServerProcess p(ws_.string(), c.setup);
        ASSERT_FALSE(p.started());
        EXPECT_EQ(p.stop(), 2);
        EXPECT_NE(p.stderrText().find(c.error), std::string::npos) << p.stderrText();
        // Refused before it touched anything.
        EXPECT_FALSE(fs::exists(base_ / "ws.devserver"));
    }
}

TEST_F(DevserverTest, AKeyFromTheEnvironmentStaysOutOfTheShell) {
    const std::string key = randomToken().value();
    start(testing::DevServerSetup{{"--shell", "echo \"key:${VORNLET_DEVSERVER_CDK:-unset}.\"; exec cat"},
                                  false,
                                  {{"VORNLET_DEVSERVER_CDK", key}}});
    const Json conn = connection(exchange(key));
    WsClient t;
    ASSERT_EQ(t.open(port(), "/v1/terminal", conn["terminal_token"]), 101);
    bool closed = false;
    const std::string out = readUntil(t, ".", closed);
    EXPECT_NE(out.find("key:unset."), std::string::npos) << out;
}

TEST_F(DevserverTest, AdminCallsAreOffWithoutTheTestHooks) {
    start();
    const std::string session = exchange();
    for (const std::string call : {"/admin/revoke-sessions", "/admin/revoke-sync-tokens", "/admin/cleanup?on=1"}) {
        EXPECT_EQ(httpCall(port(), "POST", call).status, 404) << call;
    }
    EXPECT_EQ(httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + session).status, 200);
    std::string mode;
    openSync(&mode);
    EXPECT_EQ(mode, "normal");
}

// A plain TCP connection to the server, for peers that misbehave.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view data) {
        EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    // Reads until the server ends the connection; false when it is still
    // open after `limit` (which only bounds a failing test).
    bool closedByServer(std::chrono::seconds limit, std::string* received = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                return true;
            }
            if (received != nullptr) {
                received->append(buf, static_cast<std::size_t>(n));
            }
        }
    }

private:
    int fd_;
};

TEST_F(DevserverTest, PeersThatDoNotSendARequestInTimeAreCutOff) {
    start({"--request-deadline", "1"});
    const auto limit = std::chrono::seconds(20);
    // An open session is not bound by it: it may idle. Opened before the
    // others, so it has idled past the deadline once they are cut off.
    auto sync = openSync();
    RawConnection silent(port());
    RawConnection partial(port());
    partial.send("POST /api/v1/auth/exchange HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"cdk\":");
    RawConnection handshake(port());
    handshake.send("GET /v1/sync HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n");
    RawConnection idle(port());
    idle.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(silent.closedByServer(limit));
    EXPECT_TRUE(partial.closedByServer(limit));
    EXPECT_TRUE(handshake.closedByServer(limit));
    // An idle connection kept alive after an answer too.
    std::string answer;
    EXPECT_TRUE(idle.closedByServer(limit, &answer));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;

    EXPECT_TRUE(manifestOf(*sync).empty());
}

TEST_F(DevserverTest, ConnectionsBeyondTheCapAreClosed) {
    start({"--max-connections", "2", "--request-deadline", "120"});
    auto first = std::make_unique<RawConnection>(port());
    RawConnection second(port());
    RawConnection third(port());
    EXPECT_TRUE(third.closedByServer(std::chrono::seconds(20)));
    // A slot that frees is taken again.
    first.reset();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        RawConnection again(port());
        again.send("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer;
        served = again.closedByServer(std::chrono::seconds(20), &answer) && answer.starts_with("HTTP/1.1 404");
        if (!served) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(served);
    EXPECT_NE(server_->stderrText().find("connection refused: 2 connections are open (--max-connections)"),
              std::string::npos);
}

TEST_F(DevserverTest, TokensExpire) {
    start({"--token-ttl", "1"});
    const std::string session = exchange();
    const Json c = connection(session);
    // Each is refused once its second has passed; asked again until then
    // (the server's clock decides, and each token has its own start).
    auto refusedInTime = [](const std::function<int()>& call) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = call();
        while (status != 401 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = call();
        }
        return status;
    };
    EXPECT_EQ(
        refusedInTime([&] { return httpCall(port(), "GET", "/api/v1/connection", {}, "Bearer " + session).status; }),
        401);
    EXPECT_EQ(refusedInTime([&] {
                  WsClient stale;
                  return stale.open(port(), "/v1/sync", c["sync_token"]);
              }),
              401);
    // The key still works: a fresh exchange gives a fresh session.
    WsClient fresh;
    EXPECT_EQ(fresh.open(port(), "/v1/sync", connection(exchange())["sync_token"]), 101);
}

TEST_F(DevserverTest, UploadsStayWithinTheDiskLimit) {
    // 2 MiB in all, 1 MiB of it used elsewhere: 1 MiB for the workspace.
    start({"--counters", "0,100,0,1000,1,2"});
    auto c = openSync();
    const std::string a(600 << 10, 'a');
    c->sendText(putFrame("a.bin", a, 0));
    c->sendBinary(a);
    Json r = reply(*c);
    ASSERT_EQ(r["op"], "ok") << r.dump();
    const std::int64_t rev = r["revision"];
    // The record counts the workspace, rounded up to whole MiB.
    EXPECT_EQ(connection(exchange())["disk_used"], 2);

    const std::string b(500 << 10, 'b');
    c->sendText(putFrame("b.bin", b, 0));
    c->sendBinary(b);
    r = reply(*c);
    EXPECT_EQ(r["op"], "reject");
    EXPECT_EQ(r["reason"], "disk limit: needs 512000 bytes, 434176 bytes left");
    EXPECT_FALSE(fs::exists(ws_ / "b.bin"));

    // Replacing a file counts without the file it replaces.
    const std::string bigger(1 << 20, 'c');
    c->sendText(putFrame("a.bin", bigger, rev));
    c->sendBinary(bigger);
    EXPECT_EQ(reply(*c)["op"], "ok");
}

TEST_F(DevserverTest, AnUnreadableWorkspaceFailsTheManifestAndDeletesNothing) {
    testing::DevServerSetup setup;
    setup.withoutFileAccessOverride = true;
    start(setup);
    auto c = openSync();
    for (const std::string path : {"d/a.txt", "d/b.txt", "top.txt"}) {
        c->sendText(putFrame(path, path, 0));
        c->sendBinary(path);
        ASSERT_EQ(reply(*c)["op"], "ok") << path;
    }
    const auto before = manifestOf(*c);
    const auto mode = fs::status(ws_ / "d").permissions();
    fs::permissions(ws_ / "d", fs::perms::owner_write | fs::perms::owner_exec);
    c->sendText("{\"op\":\"manifest\"}\n");
    // No reply frame a client could take for an empty store: the
    // connection ends.
    EXPECT_TRUE(c->read().closed);
    fs::permissions(ws_ / "d", mode);
    EXPECT_NE(server_->stderrText().find("sync: manifest: list d: Permission denied"), std::string::npos)
        << server_->stderrText();

    auto again = openSync();
    const auto after = manifestOf(*again);
    ASSERT_EQ(after.size(), 3u);
    for (const auto& [path, e] : before) {
        EXPECT_EQ(after.at(path)["deleted"], false) << path;
        EXPECT_EQ(after.at(path)["revision"], e["revision"]) << path;
    }
}

// The system calls of one thread of the server, as strace shows them.
std::vector<std::string> tracedCalls(const std::string& trace, const std::string& tid) {
    std::vector<std::string> calls;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(tid + " ")) {
            // strace pads the id to a fixed width: short ids are followed
            // by more than one blank.
            const auto call = line.find_first_not_of(' ', tid.size());
            calls.push_back(call == std::string::npos ? std::string() : line.substr(call));
        }
    }
    return calls;
}

TEST_F(DevserverTest, AcknowledgedChangesAreFlushedFirst) {
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace)) {
        GTEST_SKIP() << strace << " is not installed (scripts/deps.sh installs it)";
    }
    start();
    auto c = openSync();
    c->sendText(putFrame("old.txt", "old", 0));
    c->sendBinary("old");
    const std::int64_t oldRev = reply(*c)["revision"];

    // Watch the server while it takes a put into a new directory and a
    // delete: every step must reach the disk before the answer leaves.
    const fs::path traceFile = base_ / "trace";
    const fs::path straceErr = base_ / "strace.err";
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const int err = ::open(straceErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::execl(strace.c_str(), "strace", "-f", "-yy", "-e",
                "trace=fsync,fdatasync,rename,renameat,renameat2,unlinkat,mkdirat,sendmsg,sendto,write", "-o",
                traceFile.c_str(), "-p", std::to_string(server_->pid()).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto straceSays = [&] {
        std::ifstream in(straceErr);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    bool attached = false;
    for (int i = 0; i < 500 && !attached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        attached = straceSays().find("attached") != std::string::npos;
        if (::waitpid(tracer, nullptr, WNOHANG) == tracer) {
            GTEST_SKIP() << "strace cannot attach here: " << straceSays();
        }
    }
    ASSERT_TRUE(attached) << straceSays();
    // strace names every thread as it attaches; give it all of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    c->sendText(putFrame("new/dir/a.txt", "content", 0));
    c->sendBinary("content");
    ASSERT_EQ(reply(*c)["op"], "ok");
    c->sendText(deleteFrame("old.txt", oldRev));
    ASSERT_EQ(reply(*c)["op"], "ok");
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);

    std::ifstream in(traceFile);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string trace = ss.str();
    // The connection's thread is the one that renamed.
    const auto renamed = trace.find("\"a.txt\")");
    ASSERT_NE(renamed, std::string::npos) << trace;
    const auto lineStart = trace.rfind('\n', renamed) + 1;
    const std::string tid = trace.substr(lineStart, trace.find(' ', lineStart) - lineStart);
    const auto calls = tracedCalls(trace, tid);

    // The index of the first call after `from` that starts with one of
    // `names` and mentions `needle`; npos when there is none.
    auto find = [&calls](std::size_t from, std::initializer_list<std::string_view> names, std::string_view needle) {
        for (std::size_t i = from; i < calls.size(); ++i) {
            for (const auto name : names) {
                if (calls[i].starts_with(name) && calls[i].find(needle) != std::string::npos) {
                    return i;
                }
            }
        }
        return std::string::npos;
    };
    const auto npos = std::string::npos;
    const std::string tmp(kTempPrefix);
    const std::string wsDir = "<" + ws_.string();
    std::ostringstream all;
    for (const auto& call : calls) {
        all << call << "\n";
    }
    SCOPED_TRACE(all.str());

    // The put: its new directories flushed into their parents, the content
    // flushed, renamed, the directory flushed, the database's log flushed,
    // and only then the answer.
    const auto mkdirNew = find(0, {"mkdirat("}, "\"new\"");
    const auto flushRoot = find(mkdirNew, {"fsync("}, wsDir + ">");
    const auto flushContent = find(0, {"fsync(", "fdatasync("}, tmp);
    const auto rename = find(0, {"renameat(", "renameat2("}, "\"a.txt\"");
    const auto flushDir = find(rename, {"fsync("}, wsDir + "/new/dir>");
    const auto flushLog = find(flushDir, {"fsync(", "fdatasync("}, "store.sqlite-wal>");
    const auto answer = find(rename, {"sendmsg(", "sendto(", "write("}, "TCP:");
    ASSERT_NE(mkdirNew, npos);
    EXPECT_NE(flushRoot, npos);
    ASSERT_NE(flushContent, npos);
    ASSERT_NE(rename, npos);
    EXPECT_LT(flushContent, rename);
    ASSERT_NE(flushDir, npos);
    ASSERT_NE(flushLog, npos);
    ASSERT_NE(answer, npos);
    EXPECT_LT(flushLog, answer);

    // The delete: unlinked, directory flushed, log flushed, then the answer.
    const auto unlink = find(answer, {"unlinkat("}, "\"old.txt\"");
    ASSERT_NE(unlink, npos);
    const auto flushTop = find(unlink, {"fsync("}, wsDir + ">");
    ASSERT_NE(flushTop, npos);
    const auto flushLog2 = find(flushTop, {"fsync(", "fdatasync("}, "store.sqlite-wal>");
    ASSERT_NE(flushLog2, npos);
    const auto answer2 = find(unlink, {"sendmsg(", "sendto(", "write("}, "TCP:");
    ASSERT_NE(answer2, npos);
    EXPECT_LT(flushLog2, answer2);
}

}  // namespace
}  // namespace vornlet::devserver
