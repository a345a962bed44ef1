// What status.json and sync.log hold after rounds of the engine over the
// scripted transport, with a StatusBoard told everything.
#include "internal/sync/status_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sha256.h"
#include "internal/sync/execute.h"
#include "internal/sync/index.h"
#include "tests/support/temp_dir.h"
#include "tests/syncengine/fake_transport.h"

namespace vornlet::sync {

// Readable failures.
void PrintTo(const PendingWork& p, std::ostream* os) {
    *os << "{uploads " << p.Uploads << " (" << p.UploadBytes << " B), downloads " << p.Downloads << " ("
        << p.DownloadBytes << " B), deletions " << p.Deletions << "}";
}
void PrintTo(const TransferProgress& t, std::ostream* os) {
    *os << "{" << transferOpName(t.Op) << " " << t.Path << " " << t.Done << "/" << t.Total << " from " << t.StartedMs
        << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::FakeGet;
using testing::FakeTransport;
using testing::TempDir;

constexpr std::int64_t kStart = 1709647629250;  // 2024-03-05T14:07:09.250Z
constexpr std::string_view kStamp = "2024-03-05T14:07:09.250Z ";

std::string sha(std::string_view s) { return platform::sha256Hex(s).value(); }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class Board : public ::testing::Test {
protected:
    TempDir tmp;
    std::string root = tmp.sub("root");
    std::atomic<std::int64_t> clock{kStart};
    StatusBoardOptions options() {
        StatusBoardOptions o;
        o.Root = root;
        o.Pid = 4711;
        o.Now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.load())); };
        o.Heartbeat = false;
        return o;
    }
    void put(const std::string& rel, const std::string& data) const { tmp.write("root/" + rel, data); }
    [[nodiscard]] StatusRecord stored() const {
        auto r = decodeStatus(testing::readAll(fs::path(statusFilePath(root))));
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(StatusRecord{});
    }
    [[nodiscard]] std::vector<std::string> logLines() const {
        return linesOf(testing::readAll(fs::path(syncLogPath(root))));
    }
    void SetUp() override { fs::create_directories(testing::hostPath(root)); }
};

TEST_F(Board, ARoundWithTransfersDeletionsAndConflicts) {
    // Stored: gone.txt and rm.txt were in step. Since then gone.txt was
    // deleted here and rm.txt on the other side; up.txt and u.txt are new
    // here, down.txt there, and c.txt was made on both sides apart.
    ASSERT_TRUE(LocalIndex{root}.Save({clean("gone.txt", 3, sha("old")), clean("rm.txt", 2, sha("rm"))}));
    put("up.txt", "new\n");
    put("u.txt", "mine");
    put("rm.txt", "rm");
    put("c.txt", "mine");
    FakeTransport t;
    t.manifest = {FileEntry{"gone.txt", 3, sha("old"), 3, false}, FileEntry{"rm.txt", 0, "", 4, true},
                  FileEntry{"down.txt", 11, sha("from remote"), 6, false},
                  FileEntry{"c.txt", 6, sha("theirs"), 5, false}};
    t.gets["down.txt"] = FakeGet{FileEntry{"down.txt", 11, sha("from remote"), 6, false}, "from remote"};
    t.gets["c.txt"] = FakeGet{FileEntry{"c.txt", 6, sha("theirs"), 5, false}, "theirs"};
    t.putReplies.emplace("u.txt", WriteReply{0, "conflict"});
    t.gets["u.txt"] = FakeGet{FileEntry{"u.txt", 5, sha("other"), 8, false}, "other"};

    StatusBoard board(options());
    SyncClient engine;
    engine.Root = root;
    engine.Device = "dev";
    std::vector<std::string> notes;
    engine.Log = [&notes](std::string_view m) { notes.emplace_back(m); };
    engine.Observer = &board;

    // In the middle of the download: a second later the heartbeat writes
    // what is under way and what is left.
    std::optional<StatusRecord> midway;
    t.afterGet = [&](std::string_view path) {
        if (path == "down.txt") {
            clock += 1000;
            board.tick();
            midway = stored();
        }
    };
    board.roundBegan();
    auto round = engine.Round({}, t);
    ASSERT_TRUE(round) << round.error().message();
    clock += 500;
    board.roundEnded("");

    ASSERT_TRUE(midway);
    EXPECT_TRUE(midway->RoundUnderWay);
    EXPECT_EQ(midway->RoundStartedMs, kStart);
    EXPECT_EQ(midway->UpdatedMs, kStart + 1000);
    EXPECT_EQ(midway->Transfer,
              (TransferProgress{
                  .Op = TransferOp::Download, .Path = "down.txt", .Done = 11, .Total = 11, .StartedMs = kStart + 0}));
    // Both uploads are done (one as a conflict), both deletions still wait.
    EXPECT_EQ(midway->Pending,
              (PendingWork{.Uploads = 0, .UploadBytes = 0, .Downloads = 1, .DownloadBytes = 11, .Deletions = 2}));

    // The conflict copies' names come from the engine's own clock.
    std::vector<std::string> copies;
    for (const std::string& n : notes) {
        const std::string mark = " 的远端版本已另存为 ";
        if (const auto at = n.find(mark); at != std::string::npos) {
            copies.push_back(n.substr(at + mark.size(), n.find("，请手动合并") - at - mark.size()));
        }
    }
    ASSERT_EQ(copies.size(), 2U) << ::testing::PrintToString(notes);
    ASSERT_TRUE(copies[0].starts_with("u.txt.conflict-remote-")) << copies[0];
    ASSERT_TRUE(copies[1].starts_with("c.txt.conflict-remote-")) << copies[1];

    const StatusRecord end = stored();
    EXPECT_EQ(end.Pid, 4711);
    EXPECT_EQ(end.UpdatedMs, kStart + 1500);
    EXPECT_FALSE(end.Stopped);
    EXPECT_FALSE(end.RoundUnderWay);
    EXPECT_EQ(end.LastRoundEndedMs, kStart + 1500);
    EXPECT_EQ(end.LastOutcome, RoundOutcome::Ok);
    EXPECT_EQ(end.LastMessage, "");
    EXPECT_EQ(end.Pending, PendingWork{});
    EXPECT_EQ(end.Transfer, std::nullopt);
    EXPECT_EQ(end.Problems, std::vector<ReportedProblem>{});
    EXPECT_EQ(end.Conflicts,
              (std::vector<ConflictCopyMade>{{.Path = "u.txt", .Copy = copies[0], .AtMs = kStart},
                                             {.Path = "c.txt", .Copy = copies[1], .AtMs = kStart + 1000}}));

    const std::string late(formatUtcMillis(kStart + 1000) + " ");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              std::string(kStamp) + "上传 u.txt 未完成：conflict",
                              std::string(kStamp) + "冲突：u.txt 的远端版本已另存为 " + copies[0],
                              std::string(kStamp) + "上传 up.txt（4 B）",
                              late + "下载 down.txt（11 B）",
                              late + "删除远端 gone.txt",
                              late + "删除本地 rm.txt",
                              late + "冲突：c.txt 的远端版本已另存为 " + copies[1],
                          }));
}

TEST_F(Board, HaltedAndFailedRoundsAreToldApartAndLoggedOncePerCause) {
    // A stored index but an empty root: the round must not delete anything.
    ASSERT_TRUE(LocalIndex{root}.Save({clean("a.txt", 1, sha("a"))}));
    FakeTransport t;
    t.manifest = {FileEntry{"a.txt", 1, sha("a"), 1, false}};
    StatusBoard board(options());
    SyncClient engine;
    engine.Root = root;
    engine.Observer = &board;

    for (int i = 0; i < 2; ++i) {
        board.roundBegan();
        auto round = engine.Round({}, t);
        ASSERT_TRUE(round) << round.error().message();
        ASSERT_FALSE(round->Halt.empty());
        board.roundEnded(round->Halt);
        EXPECT_EQ(stored().LastOutcome, RoundOutcome::Halted);
        EXPECT_EQ(stored().LastMessage, round->Halt);
    }
    ASSERT_EQ(logLines().size(), 1U);
    EXPECT_TRUE(logLines()[0].starts_with(std::string(kStamp) + "同步暂停：")) << logLines()[0];

    // The same message without a halt is a failure, and news.
    const std::string message = stored().LastMessage;
    board.roundBegan();
    board.roundEnded(message);
    EXPECT_EQ(stored().LastOutcome, RoundOutcome::Failed);
    board.roundBegan();
    board.roundEnded("同步出错：连接断开");
    board.roundBegan();
    board.roundEnded("同步出错：连接断开");
    board.roundBegan();
    board.roundEnded("");
    EXPECT_EQ(stored().LastOutcome, RoundOutcome::Ok);
    board.roundBegan();
    board.roundEnded("同步出错：连接断开");
    EXPECT_EQ(logLines(), (std::vector<std::string>{std::string(kStamp) + "同步暂停：" + message,
                                                    std::string(kStamp) + "本轮同步失败：" + message,
                                                    std::string(kStamp) + "本轮同步失败：同步出错：连接断开",
                                                    std::string(kStamp) + "本轮同步失败：同步出错：连接断开"}));
}

TEST_F(Board, ProblemsKeepTheirStartUntilCleared) {
    StatusBoard board(options());
    board.problemRaised("a.txt", "busy", "正被其他程序占用");
    clock += 3000;
    board.problemRaised("a.txt", "busy", "正被其他程序占用");
    board.problemRaised("b.txt", "rejected", "上传被拒绝：quota");
    board.roundEnded("");
    EXPECT_EQ(stored().Problems,
              (std::vector<ReportedProblem>{
                  {.Path = "a.txt", .Cause = "busy", .Message = "正被其他程序占用", .SinceMs = kStart},
                  {.Path = "b.txt", .Cause = "rejected", .Message = "上传被拒绝：quota", .SinceMs = kStart + 3000}}));

    clock += 1000;
    board.problemRaised("a.txt", "busy", "仍被占用");
    board.problemCleared("b.txt", "rejected");
    board.problemCleared("b.txt", "rejected");
    board.problemCleared("a.txt", "other cause");
    board.roundEnded("");
    EXPECT_EQ(
        stored().Problems,
        (std::vector<ReportedProblem>{{.Path = "a.txt", .Cause = "busy", .Message = "仍被占用", .SinceMs = kStart}}));
    const std::string t3 = formatUtcMillis(kStart + 3000) + " ";
    const std::string t4 = formatUtcMillis(kStart + 4000) + " ";
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              std::string(kStamp) + "问题（busy）：a.txt：正被其他程序占用",
                              t3 + "问题（rejected）：b.txt：上传被拒绝：quota",
                              t4 + "问题（busy）：a.txt：仍被占用",
                              t4 + "问题已解决（rejected）：b.txt",
                          }));
}

// The engine's own problems reach the status file: a refused upload stands
// there until a round gets it through, as the user is told.
TEST_F(Board, TheEnginesProblemsStandUntilTheyClear) {
    put("a.txt", "mine");
    FakeTransport t;
    t.putReplies.emplace("a.txt", WriteReply{0, "quota"});
    StatusBoard board(options());
    SyncClient engine;
    engine.Root = root;
    engine.Device = "dev";
    engine.Observer = &board;

    board.roundBegan();
    ASSERT_TRUE(engine.Round({}, t));
    board.roundEnded("");
    EXPECT_EQ(
        stored().Problems,
        (std::vector<ReportedProblem>{
            {.Path = "a.txt", .Cause = "rejected:quota", .Message = "上传 a.txt 被拒绝：quota", .SinceMs = kStart}}));

    clock += 2000;
    t.putReplies.clear();
    board.roundBegan();
    ASSERT_TRUE(engine.Round({}, t));
    board.roundEnded("");
    EXPECT_EQ(stored().Problems, std::vector<ReportedProblem>{});
    EXPECT_EQ(logLines().back(), formatUtcMillis(kStart + 2000) + " 问题已解决（rejected:quota）：a.txt");
}

// Watching the round must not take its pipelining away: what the engine
// submits reaches the transport as submitted, not as one call at a time.
class CountingForms final : public SyncTransport {
public:
    explicit CountingForms(FakeTransport& inner) : inner_(inner) {}
    std::vector<std::string> forms;

    std::size_t Window() const override { return 8; }
    Pending<WriteReply> SubmitPut(const LocalEntry& e, ContentSource& c) override {
        forms.push_back("submit put " + e.Path);
        return inner_.SubmitPut(e, c);
    }
    Pending<FileEntry> SubmitGet(std::string_view path, ContentSink& sink, std::int64_t size) override {
        forms.push_back("submit get " + std::string(path));
        return inner_.SubmitGet(path, sink, size);
    }
    Pending<WriteReply> SubmitDelete(const LocalEntry& e) override {
        forms.push_back("submit delete " + e.Path);
        return inner_.SubmitDelete(e);
    }
    base::Result<WriteReply> Delete(const LocalEntry& e) override {
        forms.push_back("delete " + e.Path);
        return inner_.Delete(e);
    }
    base::Result<FileEntry> Get(std::string_view path, ContentSink& sink) override {
        forms.push_back("get " + std::string(path));
        return inner_.Get(path, sink);
    }
    base::Result<std::string> Hello(std::string_view device) override { return inner_.Hello(device); }
    base::Result<std::vector<FileEntry>> Manifest() override { return inner_.Manifest(); }
    base::Result<WriteReply> Put(const LocalEntry& e, ContentSource& c) override {
        forms.push_back("put " + e.Path);
        return inner_.Put(e, c);
    }

private:
    FakeTransport& inner_;
};

TEST_F(Board, AWatchedRoundStillSubmitsItsRequests) {
    put("up.txt", "new");
    put("rm.txt", "rm");
    put("u.txt", "mine");
    FakeTransport fake;
    fake.manifest = {FileEntry{"rm.txt", 0, "", 4, true}, FileEntry{"down.txt", 4, sha("down"), 6, false},
                     FileEntry{"gone.txt", 2, sha("gone"), 2, false}};
    fake.gets["down.txt"] = FakeGet{FileEntry{"down.txt", 4, sha("down"), 6, false}, "down"};
    fake.putReplies.emplace("u.txt", WriteReply{0, "conflict"});
    fake.gets["u.txt"] = FakeGet{FileEntry{"u.txt", 5, sha("other"), 8, false}, "other"};
    ASSERT_TRUE(LocalIndex{root}.Save({clean("rm.txt", 2, sha("rm")), clean("gone.txt", 2, sha("gone"))}));
    CountingForms t(fake);
    StatusBoard board(options());
    SyncClient engine;
    engine.Root = root;
    engine.Device = "dev";
    engine.Observer = &board;
    board.roundBegan();
    ASSERT_TRUE(engine.Round({}, t));
    board.roundEnded("");
    // The conflict copy alone is asked for at once, after its refusal.
    EXPECT_EQ(t.forms, (std::vector<std::string>{"submit put u.txt", "submit put up.txt", "get u.txt",
                                                 "submit get down.txt", "submit delete gone.txt"}));
    EXPECT_EQ(testing::readAll(fs::path(root) / "down.txt"), "down");
}

TEST_F(Board, WritesAreThrottledWhileARoundRuns) {
    // 300 small uploads, 10 ms apart, with the heartbeat looking after each.
    FakeTransport t;
    for (int i = 0; i < 300; ++i) {
        put("f" + std::to_string(i), "x");
    }
    StatusBoard board(options());
    SyncClient engine;
    engine.Root = root;
    engine.Observer = &board;
    std::set<std::int64_t> writes;
    // Every put: the clock moves on and the heartbeat looks.
    class Clocked final : public SyncTransport {
    public:
        Clocked(FakeTransport& inner, std::function<void()> each) : inner_(inner), each_(std::move(each)) {}
        base::Result<WriteReply> Delete(const LocalEntry& e) override { return inner_.Delete(e); }
        base::Result<FileEntry> Get(std::string_view p, ContentSink& s) override { return inner_.Get(p, s); }
        base::Result<std::string> Hello(std::string_view d) override { return inner_.Hello(d); }
        base::Result<std::vector<FileEntry>> Manifest() override { return inner_.Manifest(); }
        base::Result<WriteReply> Put(const LocalEntry& e, ContentSource& c) override {
            auto r = inner_.Put(e, c);
            each_();
            return r;
        }

    private:
        FakeTransport& inner_;
        std::function<void()> each_;
    };
    Clocked clocked(t, [&] {
        clock += 10;
        board.tick();
        if (fs::exists(fs::path(statusFilePath(root)))) {
            writes.insert(stored().UpdatedMs);
        }
    });
    board.roundBegan();
    ASSERT_TRUE(engine.Round({}, clocked));
    // 3 s of round: the first write at once, then one a second, not one
    // per file.
    EXPECT_EQ(writes, (std::set<std::int64_t>{kStart + 10, kStart + 1010, kStart + 2010}));
    EXPECT_EQ(t.putContent.size(), 300U);
    board.roundEnded("");
    // The log has every upload all the same.
    EXPECT_EQ(logLines().size(), 300U);

    // Between rounds: quiet until the keep-alive is due.
    clock += 4999;
    board.tick();
    EXPECT_EQ(stored().UpdatedMs, kStart + 3000);
    clock += 1;
    board.tick();
    EXPECT_EQ(stored().UpdatedMs, kStart + 8000);
}

TEST_F(Board, TheLogMovesAsideAtItsBound) {
    StatusBoardOptions o = options();
    o.LogLimit = 400;
    StatusBoard board(o);
    std::string all;
    for (int i = 0; i < 40; ++i) {
        const std::string path = "dir/file-" + std::to_string(i) + ".txt";
        board.problemRaised(path, "busy", "正被其他程序占用");
        all += std::string(kStamp) + "问题（busy）：" + path + "：正被其他程序占用\n";
        board.roundEnded("");
        const std::string current = testing::readAll(fs::path(syncLogPath(root)));
        const std::string older = testing::readAll(fs::path(syncLogPath(root) + ".1"));
        // The two files hold the most recent lines, whole and in order; the
        // current one stays within the bound.
        EXPECT_LE(current.size(), o.LogLimit) << i;
        EXPECT_TRUE(all.ends_with(older + current)) << i;
        if (all.size() > o.LogLimit) {
            EXPECT_GT(older.size() + current.size(), o.LogLimit) << i;
            EXPECT_LE(older.size(), o.LogLimit + 100) << i;
        }
    }
    EXPECT_TRUE(fs::exists(fs::path(syncLogPath(root) + ".1")));
}

TEST_F(Board, TheHeartbeatWritesWhileARoundRuns) {
    StatusBoardOptions o = options();
    o.Heartbeat = true;
    o.Period = std::chrono::milliseconds(20);
    StatusBoard board(o);
    board.roundBegan();
    board.transferBegan(TransferOp::Download, "big.bin", 100);
    board.transferProgressed(50);
    // Nobody calls tick() or ends the round: the board's own thread writes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(fs::path(statusFilePath(root))) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const StatusRecord r = stored();
    EXPECT_TRUE(r.RoundUnderWay);
    EXPECT_EQ(r.Transfer,
              (TransferProgress{
                  .Op = TransferOp::Download, .Path = "big.bin", .Done = 50, .Total = 100, .StartedMs = kStart}));
}

TEST_F(Board, FinishMarksTheRecordStopped) {
    StatusBoard board(options());
    board.roundBegan();
    board.transferBegan(TransferOp::Upload, "big.bin", 100);
    board.transferProgressed(40);
    clock += 250;
    board.finish();
    const StatusRecord r = stored();
    EXPECT_TRUE(r.Stopped);
    EXPECT_FALSE(r.RoundUnderWay);
    EXPECT_EQ(r.Transfer, std::nullopt);
    EXPECT_EQ(r.UpdatedMs, kStart + 250);
    // Written through a temporary file of ours, which is gone.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(statusFilePath(root)).parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"status.json"});
}

}  // namespace
}  // namespace vornlet::sync
