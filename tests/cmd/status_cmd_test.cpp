#include "cmd/vornlet/status_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vornlet/driver.h"
#include "internal/platform/process.h"
#include "internal/sync/status_board.h"
#include "tests/support/temp_dir.h"

namespace vornlet::cmd {
namespace {

using sync::RoundOutcome;
using sync::StatusRecord;

// 2024-03-05T14:07:09.250Z
constexpr std::int64_t kNow = 1709647629250;
constexpr std::int64_t kSecond = 1000;

StatusRecord idle() {
    StatusRecord r;
    r.Pid = 4711;
    r.UpdatedMs = kNow - kSecond;
    r.LastRoundEndedMs = kNow - 3 * kSecond;
    r.LastOutcome = RoundOutcome::Ok;
    return r;
}

TEST(StatusCommand, WhenTheClientCountsAsRunning) {
    struct Case {
        std::string name;
        std::int64_t age;
        bool stopped;
        bool exists;
        bool running;
    };
    const Case cases[] = {
        {.name = "fresh", .age = kSecond, .stopped = false, .exists = true, .running = true},
        {.name = "at the bound", .age = 10 * kSecond, .stopped = false, .exists = true, .running = true},
        {.name = "past the bound", .age = 10 * kSecond + 1, .stopped = false, .exists = true, .running = false},
        {.name = "written after now (a clock moved)",
         .age = -60 * kSecond,
         .stopped = false,
         .exists = true,
         .running = true},
        {.name = "its process is gone", .age = kSecond, .stopped = false, .exists = false, .running = false},
        {.name = "it said it stopped", .age = 0, .stopped = true, .exists = true, .running = false},
    };
    for (const Case& c : cases) {
        StatusRecord r = idle();
        r.UpdatedMs = kNow - c.age;
        r.Stopped = c.stopped;
        EXPECT_EQ(clientRunning(r, kNow, c.exists), c.running) << c.name;
    }
}

TEST(StatusCommand, ProgressBar) {
    struct Case {
        std::string name;
        std::int64_t done;
        std::int64_t total;
        std::string bar;
    };
    const Case cases[] = {
        {.name = "0 %", .done = 0, .total = 200, .bar = "[..............................]   0%"},
        {.name = "50 %", .done = 100, .total = 200, .bar = "[###############...............]  50%"},
        {.name = "100 %", .done = 200, .total = 200, .bar = "[##############################] 100%"},
        {.name = "just short of the whole", .done = 199, .total = 200, .bar = "[#############################.]  99%"},
        {.name = "more than announced", .done = 300, .total = 200, .bar = "[##############################] 100%"},
        {.name = "size unknown", .done = 5, .total = 0, .bar = "[..............................]   0%"},
        {.name = "a huge file half done",
         .done = std::int64_t{1} << 61,
         .total = std::int64_t{1} << 62,
         .bar = "[###############...............]  50%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressBar(c.done, c.total), c.bar) << c.name;
    }
    EXPECT_EQ(progressBar(1, 2, 4), "[##..]  50%");
}

TEST(StatusCommand, TextAndExitStatus) {
    struct Case {
        std::string name;
        StatusRecord record;
        bool running;
        std::string text;
        int exit;
    };
    StatusRecord busy = idle();
    busy.UpdatedMs = kNow;
    busy.RoundUnderWay = true;
    busy.RoundStartedMs = kNow - 12 * kSecond;
    busy.Pending = sync::PendingWork{
        .Uploads = 120, .UploadBytes = 3565158, .Downloads = 5, .DownloadBytes = std::int64_t{1} << 30, .Deletions = 2};
    busy.Transfer = sync::TransferProgress{.Op = sync::TransferOp::Download,
                                           .Path = "data/big.bin",
                                           .Done = std::int64_t{512} << 20,
                                           .Total = std::int64_t{1} << 30,
                                           .StartedMs = kNow - 8 * kSecond};
    StatusRecord troubled = idle();
    troubled.Problems = {sync::ReportedProblem{.Path = "a.txt",
                                               .Cause = "busy",
                                               .Message = "正被其他程序占用，关闭后再同步",
                                               .SinceMs = kNow - 300 * kSecond}};
    troubled.Conflicts = {sync::ConflictCopyMade{
        .Path = "docs/c.txt", .Copy = "docs/c.txt.conflict-remote-20240305T140000Z", .AtMs = kNow - 429 * kSecond}};
    StatusRecord failed = idle();
    failed.LastOutcome = RoundOutcome::Failed;
    failed.LastMessage = "同步出错：连接断开";
    StatusRecord halted = idle();
    halted.LastOutcome = RoundOutcome::Halted;
    halted.LastMessage = "同步根目录是空的";
    StatusRecord fresh = idle();
    fresh.LastOutcome = RoundOutcome::None;
    StatusRecord stopped = busy;
    stopped.Stopped = true;
    stopped.UpdatedMs = kNow - 2 * 3600 * kSecond;
    stopped.LastRoundEndedMs = stopped.UpdatedMs - kSecond;
    StatusRecord crashed = troubled;
    crashed.UpdatedMs = kNow - 40 * kSecond;
    crashed.Transfer = busy.Transfer;

    const std::string nothing = "待处理：无\n问题：无\n冲突副本：无\n";
    const std::string lastOk = "上一轮：2024-03-05 14:07:06 UTC（3 秒前）结束，成功\n";
    const Case cases[] = {
        {.name = "running and fine",
         .record = idle(),
         .running = true,
         .text = "客户端：运行中（进程 4711，1 秒前更新）\n" + lastOk + nothing,
         .exit = kStatusFine},
        {.name = "no round has ended yet",
         .record = fresh,
         .running = true,
         .text = "客户端：运行中（进程 4711，1 秒前更新）\n上一轮：还没有结束过\n" + nothing,
         .exit = kStatusFine},
        {.name = "a transfer under way",
         .record = busy,
         .running = true,
         .text = "客户端：运行中（进程 4711，刚刚更新）\n"
                 "本轮：进行中，开始于 12 秒前\n" +
                 lastOk +
                 "待处理：上传 120 个（3.3 MiB），下载 5 个（1.0 GiB），删除 2 个\n"
                 "正在下载 data/big.bin\n"
                 "  [###############...............]  50%  512.0 MiB / 1.0 GiB\n"
                 "问题：无\n冲突副本：无\n",
         .exit = kStatusFine},
        {.name = "a problem and a conflict copy",
         .record = troubled,
         .running = true,
         .text = "客户端：运行中（进程 4711，1 秒前更新）\n" + lastOk +
                 "待处理：无\n"
                 "问题（1）：\n"
                 "  a.txt：正被其他程序占用，关闭后再同步（自 2024-03-05 14:02:09 UTC（5 分钟前）起）\n"
                 "冲突副本（1，请手动合并后删除副本）：\n"
                 "  docs/c.txt -> docs/c.txt.conflict-remote-20240305T140000Z（2024-03-05 14:00:00 UTC（7 分钟前））\n",
         .exit = kStatusProblem},
        {.name = "the last round failed",
         .record = failed,
         .running = true,
         .text = "客户端：运行中（进程 4711，1 秒前更新）\n"
                 "上一轮：2024-03-05 14:07:06 UTC（3 秒前）结束，失败：同步出错：连接断开\n" +
                 nothing,
         .exit = kStatusProblem},
        {.name = "the last round halted",
         .record = halted,
         .running = true,
         .text = "客户端：运行中（进程 4711，1 秒前更新）\n"
                 "上一轮：2024-03-05 14:07:06 UTC（3 秒前）结束，已暂停：同步根目录是空的\n" +
                 nothing,
         .exit = kStatusProblem},
        {.name = "ended: what was under way is not shown",
         .record = stopped,
         .running = false,
         .text = "客户端：未运行（已于 2024-03-05 12:07:09 UTC（2 小时前）退出）\n"
                 "上一轮：2024-03-05 12:07:08 UTC（2 小时前）结束，成功\n"
                 "问题：无\n冲突副本：无\n",
         .exit = kStatusNotRunning},
        {.name = "gone without a word, with a problem",
         .record = crashed,
         .running = false,
         .text = "客户端：未运行（进程 4711 已不再更新状态，最后一次在 2024-03-05 14:06:29 UTC（40 秒前））\n" +
                 lastOk +
                 "问题（1）：\n"
                 "  a.txt：正被其他程序占用，关闭后再同步（自 2024-03-05 14:02:09 UTC（5 分钟前）起）\n"
                 "冲突副本（1，请手动合并后删除副本）：\n"
                 "  docs/c.txt -> docs/c.txt.conflict-remote-20240305T140000Z（2024-03-05 14:00:00 UTC（7 分钟前））\n",
         .exit = kStatusNotRunning},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderStatus(c.record, kNow, c.running), c.text) << c.name;
        EXPECT_EQ(statusExit(c.record, c.running), c.exit) << c.name;
    }
}

// The command against prepared files, through the driver as `vornlet status`
// runs it: no configuration, no login.
class StatusFiles : public ::testing::Test {
protected:
    testing::TempDir tmp;
    std::string root = tmp.sub("root");
    std::string out;
    std::string err;
    std::vector<unsigned long> asked;

    int run() {
        DriverHooks h;
        h.out = [this](std::string_view s) { out += s; };
        h.err = [this](std::string_view s) { err += s; };
        h.workingDir = [this] { return base::Result<std::string>(root); };
        h.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)); };
        h.processExists = [this](unsigned long id) {
            asked.push_back(id);
            return id == 4711;
        };
        const std::vector<std::string> args = {"vornlet", "status"};
        return runMain(args, h);
    }
    void prepare(const std::string& text) const { tmp.write("root/.vornlet/status.json", text); }
};

TEST_F(StatusFiles, RunningAndFine) {
    prepare(sync::encodeStatus(idle()));
    EXPECT_EQ(run(), kStatusFine);
    EXPECT_EQ(out, renderStatus(idle(), kNow, true));
    EXPECT_EQ(err, "");
    EXPECT_EQ(asked, std::vector<unsigned long>{4711});
}

TEST_F(StatusFiles, RunningWithAProblem) {
    StatusRecord r = idle();
    r.Problems = {sync::ReportedProblem{.Path = "a.txt", .Cause = "busy", .Message = "正被占用", .SinceMs = kNow}};
    prepare(sync::encodeStatus(r));
    EXPECT_EQ(run(), kStatusProblem);
    EXPECT_NE(out.find("问题（1）：\n  a.txt：正被占用"), std::string::npos) << out;
}

TEST_F(StatusFiles, NotRunning) {
    StatusRecord r = idle();
    r.Pid = 99;
    prepare(sync::encodeStatus(r));
    EXPECT_EQ(run(), kStatusNotRunning);
    EXPECT_TRUE(out.starts_with("客户端：未运行（进程 99 已不再更新状态")) << out;
}

TEST_F(StatusFiles, MissingOrDamaged) {
    const std::string path = sync::statusFilePath(root);
    EXPECT_EQ(run(), kStatusNotRunning);
    EXPECT_EQ(out, "");
    EXPECT_EQ(
        err, "status: " + path + " 不存在：此目录没有运行过同步客户端；请在运行 vornlet 的目录中执行 vornlet status\n");

    prepare("{\"pid\": 4711, \"updated_");
    err.clear();
    EXPECT_EQ(run(), kStatusUnreadable);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("status: " + path + " 已损坏（")) << err;
    EXPECT_TRUE(err.ends_with("）；运行中的客户端很快会重写它，请稍后再试，或删除它后重新启动 vornlet\n")) << err;

    prepare("[]");
    err.clear();
    EXPECT_EQ(run(), kStatusUnreadable);
    EXPECT_EQ(err, "status: " + path +
                       " 已损坏（json: cannot read array as StatusRecord (an object)）；运行中的客户端很快会重写它，"
                       "请稍后再试，或删除它后重新启动 vornlet\n");
}

TEST(StatusProcess, ThisProcessExistsAndAnIdNoneCanHaveDoesNot) {
    EXPECT_TRUE(platform::processExists(platform::processId()));
    EXPECT_FALSE(platform::processExists(0));
    EXPECT_FALSE(platform::processExists(0x7fffffffUL));
}

}  // namespace
}  // namespace vornlet::cmd
