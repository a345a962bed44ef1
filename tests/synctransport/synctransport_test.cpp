// The sync transport against a scripted WebSocket peer: the exact bytes of
// every frame, the reply rules and the transport's own errors.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/net/websocket.h"
#include "internal/sync/execute.h"
#include "internal/sync/transport.h"
#include "tests/support/temp_dir.h"
#include "tests/wspeer/ws_peer.h"

using namespace vornlet;
using sync::FileEntry;
using sync::LocalEntry;
using sync::WriteReply;
using vornlet::testing::PeerMessage;
using vornlet::testing::serverFrame;
using vornlet::testing::WsPeer;
using vornlet::testing::WsPeerOptions;
using vornlet::testing::WsPeerSession;
using vornlet::testing::WsStep;

namespace {

const std::string kZeroEntry = R"("entry":{"path":"","size":0,"sha256":"","revision":0,"deleted":false})";

class StringSource final : public sync::ContentSource {
public:
    // Fails with "disk gone" once `failAfter` bytes have been read, when set.
    explicit StringSource(std::string data, std::size_t failAfter = std::string::npos)
        : data_(std::move(data)), failAfter_(failAfter) {}
    base::Result<std::size_t> read(std::span<char> buf) override {
        if (pos_ >= failAfter_) {
            return base::fail(base::ErrorKind::Io, "disk gone");
        }
        const std::size_t n = std::min({buf.size(), data_.size() - pos_, failAfter_ - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t failAfter_;
    std::size_t pos_ = 0;
};

class RecordingSink final : public sync::ContentSink {
public:
    std::optional<base::Error> failBegin;
    int begins = 0;
    std::vector<std::string> pieces;
    std::optional<FileEntry> entry;

    base::Status begin(const FileEntry& e) override {
        ++begins;
        entry = e;
        if (failBegin) {
            return base::fail(*failBegin);
        }
        return {};
    }
    base::Status write(std::string_view piece) override {
        pieces.emplace_back(piece);
        return {};
    }
    [[nodiscard]] std::string content() const {
        std::string s;
        for (const auto& p : pieces) {
            s += p;
        }
        return s;
    }
};

LocalEntry local(std::string path, std::int64_t size, std::int64_t baseRev, std::string cur) {
    LocalEntry e;
    e.Path = std::move(path);
    e.Size = size;
    e.BaseRevision = baseRev;
    e.BaseSHA256 = "base-digest";
    e.CurrentSHA256 = std::move(cur);
    e.State = "modified";
    return e;
}

std::unique_ptr<sync::wsTransport> dial(const WsPeer& peer, std::stop_token stop = {}) {
    auto t = sync::DialSync(stop, peer.url("/sync"), "tok");
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? std::move(*t) : nullptr;
}

TEST(SyncTransport, FramesOfAFullRoundAreExact) {
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer tok";
    opt.script = {
        WsStep::text(R"({"op":"auth_ok","mode":"normal"})"),
        WsStep::receive(2),  // hello, manifest
        WsStep::text(R"(  {"op":"manifest","entries":[{"path":"a.txt","size":3,"sha256":"d1","revision":4},)"
                     R"({"path":"gone","deleted":true,"revision":2}]} trailing garbage)"),
        WsStep::receive(2),  // put frame, content
        WsStep::text(R"({"op":"ok","revision":8})"),
        WsStep::receive(1),  // get frame
        WsStep::text(R"({"op":"file","entry":{"path":"d/x.bin","size":4,"sha256":"d2","revision":9}})"),
        WsStep::binary(std::string("\0\1\2\3", 4)),
        WsStep::receive(1),  // delete
        WsStep::text(R"({"op":"reject","reason":"conflict"})"),
        WsStep::drain(),
    };
    WsPeer peer(opt);
    auto t = dial(peer);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode(), "normal");

    auto mode = t->Hello("dev<&>");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, "normal");
    auto manifest = t->Manifest();
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(*manifest, (std::vector<FileEntry>{{"a.txt", 3, "d1", 4, false}, {"gone", 0, "", 2, true}}));

    StringSource content("hello");
    auto put = t->Put(local("a.txt", 5, 7, "cur"), content);
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(*put, (WriteReply{8, ""}));

    RecordingSink sink;
    auto got = t->Get("d/x.bin", sink);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (FileEntry{"d/x.bin", 4, "d2", 9, false}));
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.content(), std::string("\0\1\2\3", 4));

    auto del = t->Delete(local("a.txt", 5, 3, "cur"));
    ASSERT_TRUE(del);
    EXPECT_EQ(*del, (WriteReply{0, "conflict"}));
    ASSERT_TRUE(t->Close());

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->target, "/sync");
    EXPECT_EQ(c->header("Authorization"), "Bearer tok");
    const std::vector<PeerMessage> want = {
        PeerMessage::text(R"({"op":"hello","device":"dev\u003c\u0026\u003e",)" + kZeroEntry + "}\n"),
        PeerMessage::text(R"({"op":"manifest",)" + kZeroEntry + "}\n"),
        PeerMessage::text(R"({"op":"put","entry":{"path":"a.txt","size":5,"sha256":"cur","revision":0,)"
                          R"("deleted":false},"base_revision":7})"
                          "\n"),
        PeerMessage::bin("hello"),
        PeerMessage::text(R"({"op":"get","path":"d/x.bin",)" + kZeroEntry + "}\n"),
        PeerMessage::text(R"({"op":"delete","entry":{"path":"a.txt","size":0,"sha256":"","revision":0,)"
                          R"("deleted":false},"base_revision":3})"
                          "\n"),
    };
    ASSERT_EQ(c->received.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c->received[i], want[i]) << i << ": " << vornlet::testing::describe(c->received[i]);
    }
    // Close drops the connection without a close frame.
    EXPECT_FALSE(c->closeCode);
}

TEST(SyncTransport, NewFileUploadStreamsLargeContentWithoutBaseRevision) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 + 7);
    }
    WsPeerOptions opt;
    opt.script = {WsStep::text(R"({"op":"auth_ok"})"),         WsStep::receive(2),
                  WsStep::text(R"({"op":"stored"})"),          WsStep::receive(2),
                  WsStep::text(R"({"op":"ok","revision":1})"), WsStep::drain()};
    WsPeer peer(opt);
    auto t = dial(peer);
    ASSERT_TRUE(t);
    // No mode announced: hello gives the empty mode.
    auto mode = t->Hello("dev");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, "");
    StringSource content(big);
    auto put = t->Put(local("new.bin", static_cast<std::int64_t>(big.size()), 0, "d"), content);
    ASSERT_TRUE(put) << put.error().message();
    // Any op other than "reject" is an acceptance; no revision means 0.
    EXPECT_EQ(*put, (WriteReply{0, ""}));
    StringSource empty("");
    put = t->Put(local("empty", 0, 0, "e"), empty);
    ASSERT_TRUE(put);
    EXPECT_EQ(*put, (WriteReply{1, ""}));
    (void)t->Close();

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->received.size(), 5U);
    EXPECT_EQ(c->received[1].data, R"({"op":"put","entry":{"path":"new.bin","size":)" + std::to_string(big.size()) +
                                       R"(,"sha256":"d","revision":0,"deleted":false}})"
                                       "\n");
    EXPECT_TRUE(c->received[2].binary);
    EXPECT_TRUE(c->received[2].data == big) << "content differs, size " << c->received[2].data.size();
    EXPECT_EQ(c->received[4], PeerMessage::bin(""));
}

// Replies answered one by one over a single connection: a reply that cannot
// be decoded is still consumed, so the next request pairs with its own reply.
TEST(SyncTransport, PutAndDeleteReplyRules) {
    struct Case {
        std::string reply;
        std::optional<WriteReply> want;  // nullopt: an error
        std::string errorHas;
    };
    const std::vector<Case> cases = {
        {R"({"op":"reject","reason":"conflict"})", WriteReply{0, "conflict"}, ""},
        {R"({"op":"reject","reason":"quota","revision":5})", WriteReply{0, "quota"}, ""},
        {R"({"op":"reject"})", WriteReply{0, "rejected"}, ""},
        {R"({"op":"reject","reason":""})", WriteReply{0, "rejected"}, ""},
        {R"({"op":"reject","reason":null})", WriteReply{0, "rejected"}, ""},
        {R"({"OP":"reject","Reason":"Case"})", WriteReply{0, "Case"}, ""},
        {R"({"op":"Reject","reason":"not exact"})", WriteReply{0, ""}, ""},
        {R"({"op":"ok","revision":12} {"op":"reject"})", WriteReply{12, ""}, ""},
        {R"({"op":"ok","revision":"12"})", std::nullopt, "revision"},
        {"", std::nullopt, ""},
        {"not json", std::nullopt, ""},
        {R"({"op":"ok","revision":13})", WriteReply{13, ""}, ""},
    };
    WsPeerOptions opt;
    opt.handler = [&cases](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok"})");
        for (const auto& c : cases) {
            auto req = s.receive();
            if (!req) {
                return;
            }
            if (req->data.starts_with(R"({"op":"put")") && !s.receive()) {
                return;
            }
            s.sendText(c.reply);
        }
        while (s.receive()) {
        }
    };
    WsPeer peer(opt);
    auto t = dial(peer);
    ASSERT_TRUE(t);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.reply);
        StringSource content("x");
        auto r = (i % 2 == 0) ? t->Put(local("p", 1, 0, "d"), content) : t->Delete(local("p", 1, 2, "d"));
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(base::ErrorKind::Decode)) << r.error().message();
            EXPECT_NE(r.error().message().find(c.errorHas), std::string::npos) << r.error().message();
        }
    }
    (void)t->Close();
}

TEST(SyncTransport, GetReplyRules) {
    WsPeerOptions opt;
    opt.handler = [](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok","mode":"cleanup"})");
        // 1: "file" without an entry; 2: entry null; 3: another op with an
        // entry; each followed by a message the transport must not take.
        for (const char* reply :
             {R"({"op":"file"})", R"({"op":"file","entry":null})", R"({"op":"nope","entry":{"path":"a"}})"}) {
            if (!s.receive()) {
                return;
            }
            s.sendText(reply);
        }
        // 4: content arrives as text; 5: empty binary content; 6: a sink that
        // refuses the content; 7: delete, to show the pairing held.
        if (!s.receive()) {
            return;
        }
        s.sendText(R"({"op":"file","entry":{"path":"a","revision":3}})");
        s.sendText("not content");
        if (!s.receive()) {
            return;
        }
        s.sendText(R"({"op":"file","entry":{"path":"e","sha256":"x","revision":4}})");
        s.sendBinary("");
        if (!s.receive()) {
            return;
        }
        s.sendText(R"({"op":"file","entry":{"path":"b","size":300000,"revision":5}})");
        s.sendBinary(std::string(300000, 'b'));
        if (!s.receive()) {
            return;
        }
        s.sendText(R"({"op":"ok","revision":6})");
        while (s.receive()) {
        }
    };
    WsPeer peer(opt);
    auto t = dial(peer);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode(), "cleanup");

    for (int i = 0; i < 3; ++i) {
        RecordingSink sink;
        auto r = t->Get("a", sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), sync::kErrGetRejected);
        EXPECT_EQ(sink.begins, 0);
    }
    {
        RecordingSink sink;
        auto r = t->Get("a", sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), sync::kErrExpectedContent);
        EXPECT_EQ(sink.begins, 0);
    }
    {
        RecordingSink sink;
        auto r = t->Get("e", sink);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, (FileEntry{"e", 0, "x", 4, false}));
        EXPECT_EQ(sink.begins, 1);
        EXPECT_EQ(sink.content(), "");
    }
    {
        RecordingSink sink;
        sink.failBegin = base::Error(base::ErrorKind::Io, "disk full");
        auto r = t->Get("b", sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "disk full");
        EXPECT_TRUE(sink.pieces.empty());
    }
    auto del = t->Delete(local("a", 1, 1, "d"));
    ASSERT_TRUE(del) << del.error().message();
    EXPECT_EQ(*del, (WriteReply{6, ""}));
    (void)t->Close();
}

TEST(SyncTransport, HandshakeFailures) {
    struct Case {
        std::string name;
        std::vector<WsStep> script;
    };
    const std::vector<Case> cases = {
        {"other op", {WsStep::text(R"({"op":"auth_failed","mode":"normal"})"), WsStep::drain()}},
        {"op in other case", {WsStep::text(R"({"op":"AUTH_OK"})"), WsStep::drain()}},
        {"empty message", {WsStep::text(""), WsStep::drain()}},
        {"invalid json", {WsStep::binary("{\"op\":"), WsStep::drain()}},
        {"connection dropped", {WsStep::closeTcp()}},
        {"close frame", {WsStep::close(1008, "policy")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeerOptions opt;
        opt.script = c.script;
        WsPeer peer(opt);
        auto t = sync::DialSync({}, peer.url("/sync"), "tok");
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), sync::kErrAuthHandshake);
        auto conn = peer.waitConnection();
        ASSERT_TRUE(conn);
        // The connection is dropped, not closed with a close frame (the
        // WebSocket layer itself answers a close frame from the service).
        if (c.name != "close frame") {
            EXPECT_FALSE(conn->closeCode);
        }
    }
    // A binary first message holding auth_ok is accepted: frames are read
    // from the next data message of either kind.
    WsPeerOptions opt;
    opt.script = {WsStep::binary(R"({"op":"auth_ok","mode":"m"})"), WsStep::drain()};
    WsPeer peer(opt);
    auto t = dial(peer);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode(), "m");
}

TEST(SyncTransport, RefusedUpgradeIsTheDialError) {
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer other";
    WsPeer peer(opt);
    auto t = sync::DialSync({}, peer.url("/sync"), "tok");
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message(), sync::kErrAuthHandshake);
    EXPECT_FALSE(t.error().message().starts_with("sync:")) << t.error().message();
}

// A fault after which the connection cannot be trusted to pair the next
// message with the next request: the call that met it fails with its own
// error, every later call with "given up after" that fault, and nothing more
// is sent on that connection. The faults: an upload whose file broke half
// way (its reply, and a file reply, must never be taken for later ones); a
// frame longer than any that can be right, seen at its header (the round
// ends there, not when the peer hangs up a second later); content longer
// than the "file" reply announced (the sink sees no byte past that); a
// "file" reply that cannot be decoded (the content after it reads even as
// an acceptance).
TEST(SyncTransport, AFaultGivesTheConnectionUp) {
    struct Row {
        std::string what;
        // What the peer does after authenticating.
        std::vector<WsStep> script;
        // Makes the faulting call, checks its own error and gives it.
        std::function<std::optional<base::Error>(sync::wsTransport&)> fault;
        std::string givenUpAfter;
        // Data messages the peer received: nothing after the fault.
        std::size_t received;
    };
    auto failedUpload = [](sync::wsTransport& t) -> std::optional<base::Error> {
        StringSource broken(std::string(1000000, 'x'), 300000);
        auto put = t.Put(local("a", 1000000, 0, "d"), broken);
        EXPECT_FALSE(put);
        if (put) {
            return std::nullopt;
        }
        EXPECT_EQ(put.error().message(), "disk gone");
        return put.error();
    };
    auto oversized = [](sync::wsTransport& t) -> std::optional<base::Error> {
        EXPECT_TRUE(t.Hello("dev"));
        auto m = t.Manifest();
        EXPECT_FALSE(m);
        if (m) {
            return std::nullopt;
        }
        EXPECT_EQ(m.error().kind(), base::ErrorKind::Protocol);
        EXPECT_EQ(m.error().message(), "websocket: receive: message longer than 268435456 bytes");
        return m.error();
    };
    auto pastItsSize = [](std::string written) {
        return [written](sync::wsTransport& t) -> std::optional<base::Error> {
            RecordingSink sink;
            auto got = t.Get("a", sink);
            EXPECT_FALSE(got);
            if (got) {
                return std::nullopt;
            }
            EXPECT_EQ(got.error().kind(), base::ErrorKind::Protocol);
            EXPECT_EQ(got.error().message(), "sync: content of a runs past its announced size of 10 bytes");
            EXPECT_EQ(sink.content(), written);
            return got.error();
        };
    };
    auto undecodable = [](sync::wsTransport& t) -> std::optional<base::Error> {
        RecordingSink sink;
        auto got = t.Get("a", sink);
        EXPECT_FALSE(got);
        if (got) {
            return std::nullopt;
        }
        EXPECT_EQ(got.error().kind(), base::ErrorKind::Decode) << got.error().message();
        EXPECT_EQ(sink.begins, 0);
        return got.error();
    };
    const std::string fileOf10 = R"({"op":"file","entry":{"path":"a","size":10,"revision":2}})";
    const std::vector<Row> rows = {
        {.what = "an upload whose file broke half way",
         .script = {WsStep::receive(2), WsStep::text(R"({"op":"ok","revision":99})"),
                    WsStep::text(R"({"op":"file","entry":{}})"), WsStep::binary("zz"), WsStep::drain()},
         .fault = failedUpload,
         .givenUpAfter = "an unfinished upload",
         .received = 2},
        {.what = "an oversized frame",
         .script = {WsStep::receive(2), WsStep::raw(serverFrame(true, 1, sync::kMaxFrameBytes + 1)),
                    WsStep::sleep(1000), WsStep::closeTcp()},
         .fault = oversized,
         .givenUpAfter = "a faulty frame",
         .received = 2},
        {.what = "an oversized message in fragments",
         .script = {WsStep::receive(2),
                    WsStep::raw(serverFrame(false, 1, 10, R"({"entries")") +
                                serverFrame(true, 0, sync::kMaxFrameBytes - 9)),
                    WsStep::sleep(1000), WsStep::closeTcp()},
         .fault = oversized,
         .givenUpAfter = "a faulty frame",
         .received = 2},
        {.what = "content past its announced size in one message",
         .script = {WsStep::receive(1), WsStep::text(fileOf10),
                    WsStep::raw(serverFrame(true, 2, 1 << 20, std::string(1 << 20, 'x'))), WsStep::drain()},
         .fault = pastItsSize(""),
         .givenUpAfter = "content past its announced size",
         .received = 1},
        {.what = "content whose second frame overruns its announced size",
         .script = {WsStep::receive(1), WsStep::text(fileOf10),
                    WsStep::raw(serverFrame(false, 2, 8, "12345678") + serverFrame(true, 0, 7, "9abcdef")),
                    WsStep::drain()},
         .fault = pastItsSize("12345678"),
         .givenUpAfter = "content past its announced size",
         .received = 1},
        {.what = "a file reply with a field of the wrong type",
         .script = {WsStep::receive(1), WsStep::text(R"({"op":"file","entry":{"path":"a","size":"ten"}})"),
                    WsStep::binary(R"({"op":"ok","revision":7})"), WsStep::drain()},
         .fault = undecodable,
         .givenUpAfter = "an unreadable reply to get",
         .received = 1},
        {.what = "a file reply cut short",
         .script = {WsStep::receive(1), WsStep::text(R"({"op":"file","entry":)"),
                    WsStep::binary(R"({"op":"ok","revision":7})"), WsStep::drain()},
         .fault = undecodable,
         .givenUpAfter = "an unreadable reply to get",
         .received = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WsPeerOptions opt;
        opt.script = {WsStep::text(R"({"op":"auth_ok"})")};
        opt.script.insert(opt.script.end(), row.script.begin(), row.script.end());
        WsPeer peer(opt);
        auto t = dial(peer);
        ASSERT_TRUE(t);
        const auto fault = row.fault(*t);
        ASSERT_TRUE(fault);
        const std::string givenUp = "sync: connection given up after " + row.givenUpAfter + ": " + fault->message();
        RecordingSink sink;
        auto got = t->Get("b", sink);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), givenUp);
        EXPECT_EQ(sink.begins, 0);
        StringSource again("y");
        auto put = t->Put(local("b", 1, 0, "d"), again);
        ASSERT_FALSE(put) << "revision " << put->Revision;
        EXPECT_EQ(put.error().message(), givenUp);
        auto del = t->Delete(local("b", 1, 1, "d"));
        ASSERT_FALSE(del) << "revision " << del->Revision;
        EXPECT_EQ(del.error().message(), givenUp);
        auto manifest = t->Manifest();
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error().message(), givenUp);
        (void)t->Close();

        auto c = peer.waitConnection();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->received.size(), row.received);
        if (row.givenUpAfter == "an unfinished upload") {
            // The content message was cut where the file broke.
            EXPECT_TRUE(c->received[1].binary);
            EXPECT_EQ(c->received[1].data, std::string(300000, 'x'));
        }
    }
}

TEST(SyncTransport, EndOfSessionContextCutsAStalledExchange) {
    WsPeerOptions opt;
    // Takes hello and manifest, then never answers.
    opt.script = {WsStep::text(R"({"op":"auth_ok"})"), WsStep::receive(2), WsStep::drain()};
    WsPeer peer(opt);
    std::stop_source session;
    auto t = dial(peer, session.get_token());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Hello("dev"));
    auto pending = std::async(std::launch::async, [&t] { return t->Manifest(); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    session.request_stop();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Network) || r.error().is(base::ErrorKind::Canceled))
        << r.error().message();
    // Later operations fail at once too.
    EXPECT_FALSE(t->Hello("dev"));
}

TEST(SyncTransport, EndedSessionContextStopsTheDial) {
    WsPeerOptions opt;
    opt.stallUpgrade = true;
    WsPeer peer(opt);
    std::stop_source session;
    std::jthread stopper([&session] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        session.request_stop();
    });
    auto t = sync::DialSync(session.get_token(), peer.url("/sync"), "tok");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(base::ErrorKind::Canceled)) << t.error().message();
}

// ---- The pipelined form ----

// Ends the session context if a test is still running after a generous
// while, so that a client that waits for ever fails the test instead of
// hanging it.
class Watchdog {
public:
    Watchdog()
        : thread_([this](std::stop_token own) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              if (!cv.wait_for(lock, own, std::chrono::seconds(60), [] { return false; })) {
                  if (!own.stop_requested()) {
                      session_.request_stop();
                  }
              }
          }) {}
    [[nodiscard]] std::stop_token token() const { return session_.get_token(); }

private:
    std::stop_source session_;
    std::jthread thread_;
};

// Keeps the process-wide serial flag out of the other tests' way.
class SerialFlag {
public:
    SerialFlag() {
        ::unsetenv("VORNLET_SYNC_SERIAL");
        sync::resetSerialRequestsForTest();
    }
    ~SerialFlag() {
        ::unsetenv("VORNLET_SYNC_SERIAL");
        sync::resetSerialRequestsForTest();
    }
    SerialFlag(const SerialFlag&) = delete;
    SerialFlag& operator=(const SerialFlag&) = delete;
};

bool isPut(const PeerMessage& m) { return !m.binary && m.data.starts_with(R"({"op":"put")"); }

// Every request of the window is sent before the service answers any, and
// each reply still reaches its own request, a refusal or a bad reply only
// its own.
TEST(SyncPipeline, RepliesPairWithTheirRequestsInOrder) {
    struct Row {
        std::string what;
        char op = 'p';  // p(ut), g(et), d(elete)
        std::string path = {};
        std::vector<PeerMessage> reply = {};
        std::optional<WriteReply> write = {};  // put, delete
        std::optional<FileEntry> entry = {};   // get
        std::string content = {};              // get
        std::string error = {};                // else: the error's exact text
    };
    const std::vector<Row> rows = {
        {.what = "accepted put",
         .op = 'p',
         .path = "a.txt",
         .reply = {PeerMessage::text(R"({"op":"ok","revision":5})")},
         .write = WriteReply{5, ""}},
        {.what = "get with content",
         .op = 'g',
         .path = "b",
         .reply = {PeerMessage::text(R"({"op":"file","entry":{"path":"b","size":3,"sha256":"h","revision":6}})"),
                   PeerMessage::bin("abc")},
         .entry = FileEntry{"b", 3, "h", 6, false},
         .content = "abc"},
        {.what = "put refused as a conflict",
         .op = 'p',
         .path = "c",
         .reply = {PeerMessage::text(R"({"op":"reject","reason":"conflict"})")},
         .write = WriteReply{0, "conflict"}},
        {.what = "get refused",
         .op = 'g',
         .path = "missing",
         .reply = {PeerMessage::text(R"({"op":"reject","reason":"not found"})")},
         .error = std::string(sync::kErrGetRejected)},
        {.what = "accepted delete",
         .op = 'd',
         .path = "d",
         .reply = {PeerMessage::text(R"({"op":"ok","revision":7})")},
         .write = WriteReply{7, ""}},
        {.what = "put with an unreadable reply",
         .op = 'p',
         .path = "e",
         .reply = {PeerMessage::text(R"({"op":"ok","revision":"8"})")},
         .error = "json: cannot read string into wsResp.revision of type int64"},
        {.what = "get whose content comes as text",
         .op = 'g',
         .path = "f",
         .reply = {PeerMessage::text(R"({"op":"file","entry":{"path":"f","size":4,"revision":9}})"),
                   PeerMessage::text("text")},
         .error = std::string(sync::kErrExpectedContent)},
        {.what = "get of an empty file",
         .op = 'g',
         .path = "g",
         .reply = {PeerMessage::text(R"({"op":"file","entry":{"path":"g","revision":10}})"), PeerMessage::bin("")},
         .entry = FileEntry{"g", 0, "", 10, false},
         .content = ""},
        {.what = "delete refused",
         .op = 'd',
         .path = "h",
         .reply = {PeerMessage::text(R"({"op":"reject","reason":"quota"})")},
         .write = WriteReply{0, "quota"}},
    };
    WsPeerOptions opt;
    opt.handler = [&rows](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok"})");
        // Not one reply before the last request of the window is in.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto req = s.receive();
            if (!req || (isPut(*req) && !s.receive())) {
                return;
            }
        }
        for (const Row& r : rows) {
            for (const PeerMessage& m : r.reply) {
                if (!(m.binary ? s.sendBinary(m.data) : s.sendText(m.data))) {
                    return;
                }
            }
        }
        // Then one synchronous delete.
        if (s.receive()) {
            s.sendText(R"({"op":"ok","revision":11})");
        }
        while (s.receive()) {
        }
    };
    WsPeer peer(opt);
    Watchdog watchdog;
    auto t = dial(peer, watchdog.token());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Window(), sync::PipelineWindow{}.requests);

    std::vector<std::variant<sync::Pending<WriteReply>, sync::Pending<FileEntry>>> pending;
    std::vector<std::unique_ptr<RecordingSink>> sinks(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.op == 'p') {
            StringSource content("content of " + r.path);
            pending.emplace_back(
                t->SubmitPut(local(r.path, 11 + static_cast<std::int64_t>(r.path.size()), 0, "d"), content));
        } else if (r.op == 'g') {
            sinks[i] = std::make_unique<RecordingSink>();
            pending.emplace_back(t->SubmitGet(r.path, *sinks[i], 3));
        } else {
            pending.emplace_back(t->SubmitDelete(local(r.path, 1, 4, "d")));
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.what);
        if (r.op == 'g') {
            auto got = std::get<sync::Pending<FileEntry>>(pending[i]).await();
            if (r.entry) {
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(*got, *r.entry);
                EXPECT_EQ(sinks[i]->begins, 1);
                EXPECT_EQ(sinks[i]->content(), r.content);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().message(), r.error);
                EXPECT_EQ(sinks[i]->begins, 0);
            }
        } else {
            auto reply = std::get<sync::Pending<WriteReply>>(pending[i]).await();
            if (r.write) {
                ASSERT_TRUE(reply) << reply.error().message();
                EXPECT_EQ(*reply, *r.write);
            } else {
                ASSERT_FALSE(reply);
                EXPECT_EQ(reply.error().message(), r.error);
            }
        }
    }
    // The synchronous form goes on over the same connection.
    auto del = t->Delete(local("z", 1, 1, "d"));
    ASSERT_TRUE(del) << del.error().message();
    EXPECT_EQ(*del, (WriteReply{11, ""}));
    (void)t->Close();

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    // The requests went out exactly as the synchronous calls send them.
    std::vector<PeerMessage> want;
    for (const Row& r : rows) {
        if (r.op == 'p') {
            want.push_back(PeerMessage::text(R"({"op":"put","entry":{"path":")" + r.path + R"(","size":)" +
                                             std::to_string(11 + r.path.size()) +
                                             R"(,"sha256":"d","revision":0,"deleted":false}})"
                                             "\n"));
            want.push_back(PeerMessage::bin("content of " + r.path));
        } else if (r.op == 'g') {
            want.push_back(PeerMessage::text(R"({"op":"get","path":")" + r.path + R"(",)" + kZeroEntry + "}\n"));
        } else {
            want.push_back(PeerMessage::text(R"({"op":"delete","entry":{"path":")" + r.path +
                                             R"(","size":0,"sha256":"","revision":0,"deleted":false},)"
                                             R"("base_revision":4})"
                                             "\n"));
        }
    }
    ASSERT_GE(c->received.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c->received[i], want[i]) << i << ": " << vornlet::testing::describe(c->received[i]);
    }
}

// The connection ends with requests in flight: each waiting request gets
// the connection's error, and later ones fail at once. With more than one
// in flight, the rest of the run goes one request at a time.
TEST(SyncPipeline, ConnectionLostWithRequestsInFlight) {
    struct Case {
        std::string what;
        int inFlight;
        bool serialAfter;
    };
    const Case cases[] = {
        {"one in flight", 1, false},
        {"three in flight", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialFlag flag;
        WsPeerOptions opt;
        opt.script = {WsStep::text(R"({"op":"auth_ok"})"), WsStep::receive(c.inFlight), WsStep::closeTcp()};
        WsPeer peer(opt);
        Watchdog watchdog;
        auto t = dial(peer, watchdog.token());
        ASSERT_TRUE(t);
        std::vector<sync::Pending<WriteReply>> pending;
        for (int i = 0; i < c.inFlight; ++i) {
            pending.push_back(t->SubmitDelete(local("p" + std::to_string(i), 1, 1, "d")));
        }
        std::optional<base::Error> first;
        for (auto& p : pending) {
            auto r = p.await();
            ASSERT_FALSE(r) << "revision " << r->Revision;
            EXPECT_EQ(r.error().kind(), base::ErrorKind::Network) << r.error().message();
            if (!first) {
                first = r.error();
            }
            EXPECT_EQ(r.error().message(), first->message());
        }
        EXPECT_EQ(sync::serialRequests(), c.serialAfter);
        EXPECT_EQ(t->Window(), c.serialAfter ? 1U : sync::PipelineWindow{}.requests);
        auto later = t->SubmitDelete(local("q", 1, 1, "d")).await();
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message(), "sync: connection given up after a lost connection: " + first->message());
        EXPECT_FALSE(t->Delete(local("q", 1, 1, "d")));
    }
}

// A faulty frame in the middle of a window: the requests before it have
// their replies, the one it answered gets the fault, and every one after it
// the given-up connection's error.
TEST(SyncPipeline, FaultyFrameInTheMiddleGivesTheConnectionUp) {
    SerialFlag flag;
    WsPeerOptions opt;
    opt.script = {WsStep::text(R"({"op":"auth_ok"})"), WsStep::receive(3), WsStep::text(R"({"op":"ok","revision":3})"),
                  WsStep::raw(serverFrame(true, 1, sync::kMaxFrameBytes + 1)), WsStep::drain()};
    WsPeer peer(opt);
    Watchdog watchdog;
    auto t = dial(peer, watchdog.token());
    ASSERT_TRUE(t);
    auto a = t->SubmitDelete(local("a", 1, 1, "d"));
    auto b = t->SubmitDelete(local("b", 1, 1, "d"));
    auto c = t->SubmitDelete(local("c", 1, 1, "d"));
    auto ra = a.await();
    ASSERT_TRUE(ra) << ra.error().message();
    EXPECT_EQ(*ra, (WriteReply{3, ""}));
    auto rb = b.await();
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().message(), "websocket: receive: message longer than 268435456 bytes");
    auto rc = c.await();
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().message(), "sync: connection given up after a faulty frame: " + rb.error().message());
    EXPECT_TRUE(sync::serialRequests());
}

// An upload whose file fails half way through a window: the requests
// before it keep their replies, it gets the file's error, and nothing
// follows it on that connection (its reply must never be paired).
TEST(SyncPipeline, UnfinishedUploadInAWindow) {
    SerialFlag flag;
    WsPeerOptions opt;
    opt.script = {WsStep::text(R"({"op":"auth_ok"})"), WsStep::receive(4), WsStep::text(R"({"op":"ok","revision":1})"),
                  WsStep::text(R"({"op":"ok","revision":99})"), WsStep::drain()};
    WsPeer peer(opt);
    Watchdog watchdog;
    auto t = dial(peer, watchdog.token());
    ASSERT_TRUE(t);
    StringSource good("x");
    auto first = t->SubmitPut(local("a", 1, 0, "d"), good);
    StringSource broken(std::string(1000000, 'x'), 300000);
    auto second = t->SubmitPut(local("b", 1000000, 0, "d"), broken);
    StringSource more("y");
    auto third = t->SubmitPut(local("c", 1, 0, "d"), more);

    auto r1 = first.await();
    ASSERT_TRUE(r1) << r1.error().message();
    EXPECT_EQ(*r1, (WriteReply{1, ""}));
    auto r2 = second.await();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "disk gone");
    auto r3 = third.await();
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().message(), "sync: connection given up after an unfinished upload: disk gone");
    RecordingSink sink;
    EXPECT_FALSE(t->Get("a", sink));
    EXPECT_FALSE(sync::serialRequests());

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->received.size(), 4U);  // two puts, nothing after the unfinished one
    EXPECT_EQ(c->received[3].data, std::string(300000, 'x'));
}

// A service that handles one request at a time and writes each reply
// before it reads on, slowly, while the client sends a window of large
// uploads and asks for large downloads: replies must be taken while the
// client is still sending, or both sides wait on each other for ever.
TEST(SyncPipeline, SlowServiceAndLargeWindowDoNotDeadlock) {
    constexpr int kPairs = 24;
    const std::string upload(1 << 20, 'u');
    auto downloadOf = [](int i) { return std::string(std::size_t{1} << 20, static_cast<char>('a' + i % 26)); };
    WsPeerOptions opt;
    opt.handler = [&](WsPeerSession& s) {
        s.sendText(R"({"op":"auth_ok"})");
        for (int i = 0; i < 2 * kPairs; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            auto req = s.receive();
            if (!req) {
                return;
            }
            if (isPut(*req)) {
                if (!s.receive()) {
                    return;
                }
                s.sendText(R"({"op":"ok","revision":)" + std::to_string(i) + "}");
                continue;
            }
            const int n = i / 2;
            s.sendText(R"({"op":"file","entry":{"path":"g)" + std::to_string(n) + R"(","size":1048576,"revision":)" +
                       std::to_string(i) + "}}");
            s.sendBinary(downloadOf(n));
        }
        while (s.receive()) {
        }
    };
    WsPeer peer(opt);
    Watchdog watchdog;
    auto t = dial(peer, watchdog.token());
    ASSERT_TRUE(t);
    t->setWindow({.requests = 64, .uploadBytes = 16 << 20, .downloadBytes = 16 << 20});
    std::vector<sync::Pending<WriteReply>> puts;
    std::vector<sync::Pending<FileEntry>> gets;
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    for (int i = 0; i < kPairs; ++i) {
        StringSource content(upload);
        puts.push_back(t->SubmitPut(local("p" + std::to_string(i), 1 << 20, 0, "d"), content));
        sinks.push_back(std::make_unique<RecordingSink>());
        gets.push_back(t->SubmitGet("g" + std::to_string(i), *sinks.back(), 1 << 20));
    }
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        auto put = puts[i].await();
        ASSERT_TRUE(put) << put.error().message();
        EXPECT_EQ(put->Revision, 2 * i);
        auto got = gets[i].await();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Revision, 2 * i + 1);
        EXPECT_TRUE(sinks[i]->content() == downloadOf(i)) << "content of g" << i << " differs";
    }
    (void)t->Close();
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->received.size(), 3U * kPairs);
    for (int i = 0; i < kPairs; ++i) {
        EXPECT_TRUE(c->received[3 * i + 1].data == upload) << "upload " << i << " differs";
    }
}

// VORNLET_SYNC_SERIAL=1 holds each request back until the one before has
// its reply; without it the next request goes at once.
TEST(SyncPipeline, SerialVariableSendsOneRequestAtATime) {
    struct Case {
        std::string what;
        const char* variable;  // nullptr: unset
        bool serial;
    };
    const Case cases[] = {
        {"unset", nullptr, false},
        {"0", "0", false},
        {"1", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialFlag flag;
        if (c.variable != nullptr) {
            ::setenv("VORNLET_SYNC_SERIAL", c.variable, 1);
        }
        EXPECT_EQ(sync::serialRequests(), c.serial);
        std::promise<void> firstIn;
        std::promise<void> answer;
        auto answerNow = answer.get_future().share();
        WsPeerOptions opt;
        opt.handler = [&firstIn, answerNow](WsPeerSession& s) {
            s.sendText(R"({"op":"auth_ok"})");
            if (!s.receive()) {
                return;
            }
            firstIn.set_value();
            answerNow.wait();
            s.sendText(R"({"op":"ok","revision":1})");
            if (s.receive()) {
                s.sendText(R"({"op":"ok","revision":2})");
            }
            while (s.receive()) {
            }
        };
        WsPeer peer(opt);
        Watchdog watchdog;
        auto t = dial(peer, watchdog.token());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->Window(), c.serial ? 1U : sync::PipelineWindow{}.requests);
        auto first = t->SubmitDelete(local("a", 1, 1, "d"));
        firstIn.get_future().wait();
        auto second = std::async(std::launch::async, [&t] { return t->SubmitDelete(local("b", 1, 1, "d")); });
        if (c.serial) {
            // Held back while the first waits for its reply.
            EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        } else {
            // Sent while the first still waits for its reply.
            EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        }
        answer.set_value();
        auto r1 = first.await();
        ASSERT_TRUE(r1) << r1.error().message();
        EXPECT_EQ(*r1, (WriteReply{1, ""}));
        auto r2 = second.get().await();
        ASSERT_TRUE(r2) << r2.error().message();
        EXPECT_EQ(*r2, (WriteReply{2, ""}));
    }
}

// A transport with only the synchronous calls serves the pipelined form
// too: each submit runs its call at once, and the Pending holds the result.
TEST(SyncPipeline, DefaultFormRunsTheCallAtSubmit) {
    struct Calls final : sync::SyncTransport {
        std::vector<std::string> calls;
        base::Result<WriteReply> Delete(const LocalEntry& e) override {
            calls.push_back("delete " + e.Path);
            return WriteReply{0, "conflict"};
        }
        base::Result<FileEntry> Get(std::string_view path, sync::ContentSink& sink) override {
            calls.push_back("get " + std::string(path));
            FileEntry e{std::string(path), 2, "h", 3, false};
            if (auto st = sink.begin(e); !st) {
                return base::fail(st.error());
            }
            if (auto st = sink.write("ok"); !st) {
                return base::fail(st.error());
            }
            return e;
        }
        base::Result<std::string> Hello(std::string_view) override { return std::string(); }
        base::Result<std::vector<FileEntry>> Manifest() override { return std::vector<FileEntry>{}; }
        base::Result<WriteReply> Put(const LocalEntry& e, sync::ContentSource&) override {
            calls.push_back("put " + e.Path);
            return base::fail(base::ErrorKind::Network, "gone");
        }
    } t;
    StringSource content("x");
    auto put = t.SubmitPut(local("a", 1, 0, "d"), content);
    RecordingSink sink;
    auto get = t.SubmitGet("b", sink, 2);
    auto del = t.SubmitDelete(local("c", 1, 1, "d"));
    EXPECT_EQ(t.calls, (std::vector<std::string>{"put a", "get b", "delete c"}));
    EXPECT_TRUE(put.ready());
    EXPECT_EQ(sink.content(), "ok");
    auto p = put.await();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "gone");
    auto g = get.await();
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (FileEntry{"b", 2, "h", 3, false}));
    auto d = del.await();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (WriteReply{0, "conflict"}));
}

// A service that falls silent in the middle of a round (a laptop suspended,
// a peer gone behind a router) fails that round with the time-out once the
// silence limit has passed, and the next round dials a new connection and
// goes through. The bounds are shortened here; the defaults are 15 s before
// a ping and 30 s in all.
TEST(SyncTransport, ASilentServiceFailsTheRoundAndTheNextRoundDialsAgain) {
    enum class Silent { BeforeTheManifest, InTheUpload, BeforeThePutReply };
    struct Case {
        const char* what;
        Silent when;
        const char* error;
    };
    const Case cases[] = {
        {.what = "it stops answering after the manifest request",
         .when = Silent::BeforeTheManifest,
         .error = "websocket: receive: the peer did not answer for 600 ms"},
        {.what = "it stops reading in the middle of an upload",
         .when = Silent::InTheUpload,
         .error = "websocket: write: the peer did not answer for 600 ms"},
        {.what = "it takes the upload and never replies",
         .when = Silent::BeforeThePutReply,
         .error = "websocket: receive: the peer did not answer for 600 ms"},
    };
    // More than the socket buffers hold, so the upload must wait for the peer.
    const std::string content(8 << 20, 'c');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vornlet::testing::TempDir root;
        root.write("big.bin", content);
        std::atomic<int> connections{0};
        WsPeerOptions opt;
        opt.receiveBuffer = 128 << 10;
        opt.handler = [&](WsPeerSession& s) {
            const bool first = connections++ == 0;
            s.sendText(R"({"op":"auth_ok","mode":"normal"})");
            while (auto msg = s.receive()) {
                if (msg->data.starts_with(R"({"op":"manifest")")) {
                    if (first && c.when == Silent::BeforeTheManifest) {
                        s.pause(std::chrono::seconds(20));
                        return;
                    }
                    s.sendText(R"({"entries":[]})");
                } else if (msg->data.starts_with(R"({"op":"put")")) {
                    if (first && c.when == Silent::InTheUpload) {
                        s.pause(std::chrono::seconds(20));
                        return;
                    }
                    if (!s.receive()) {
                        return;
                    }
                    if (first) {
                        s.pause(std::chrono::seconds(20));
                        return;
                    }
                    s.sendText(R"({"op":"ok","revision":3})");
                }
            }
        };
        WsPeer peer(opt);
        net::DialOptions watch;
        watch.pingAfter = std::chrono::milliseconds(300);
        watch.silenceLimit = std::chrono::milliseconds(600);
        sync::SyncClient engine;
        engine.Root = root.str();
        engine.Device = "dev";

        auto first = sync::DialSync({}, peer.url("/sync"), "tok", watch);
        ASSERT_TRUE(first) << first.error().message();
        auto failed = engine.Round({}, **first);
        // A failed manifest fails the round; a failed upload is its problem.
        const std::optional<base::Error> why = !failed ? std::optional<base::Error>(failed.error()) : failed->Problem;
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->kind(), base::ErrorKind::Timeout);
        EXPECT_EQ(why->message(), c.error);
        (void)(*first)->Close();

        // A live service, watched with room for a loaded machine: the
        // 8 MiB upload under a sanitizer on two busy cores can keep the
        // peer from answering a ping within the short bound above.
        net::DialOptions roomy;
        roomy.pingAfter = std::chrono::seconds(2);
        roomy.silenceLimit = std::chrono::seconds(10);
        auto second = sync::DialSync({}, peer.url("/sync"), "tok", roomy);
        ASSERT_TRUE(second) << second.error().message();
        auto went = engine.Round({}, **second);
        ASSERT_TRUE(went) << went.error().message();
        EXPECT_FALSE(went->Problem) << went->Problem->message();
        ASSERT_EQ(went->Index.size(), 1U);
        EXPECT_EQ(went->Index[0].Path, "big.bin");
        EXPECT_EQ(went->Index[0].BaseRevision, 3);
        (void)(*second)->Close();
        EXPECT_EQ(peer.accepted(), 2U);
    }
}

}  // namespace
