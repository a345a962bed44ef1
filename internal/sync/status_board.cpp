#include "internal/sync/status_board.h"

#include <algorithm>
#include <utility>

#include "internal/base/cancel.h"
#include "internal/platform/fs.h"

namespace vornlet::sync {

namespace {

constexpr std::string_view kStateDir = ".vornlet";
constexpr std::string_view kStatusName = "status.json";
constexpr std::string_view kLogName = "sync.log";
constexpr std::string_view kOldLogSuffix = ".1";
// Inside the state directory, which the scan never enters; the marker keeps
// it out of any scan even so.
constexpr std::string_view kStatusTempPrefix = ".vornlet.tmp.status-";
constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

// A log line is one line whatever the message holds.
std::string oneLine(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return out;
}

std::string_view opWord(TransferOp op) {
    switch (op) {
        case TransferOp::Upload:
            return "上传";
        case TransferOp::Download:
            return "下载";
        case TransferOp::ConflictCopy:
            break;
    }
    return "取回远端版本";
}

}  // namespace

std::string statusFilePath(const std::string& root) {
    return platform::joinPath(platform::joinPath(root, kStateDir), kStatusName);
}

std::string syncLogPath(const std::string& root) {
    return platform::joinPath(platform::joinPath(root, kStateDir), kLogName);
}

StatusBoard::StatusBoard(StatusBoardOptions options)
    : options_(std::move(options)), dir_(platform::joinPath(options_.Root, kStateDir)) {
    record_.Pid = options_.Pid;
    if (options_.Heartbeat) {
        heartbeat_ = std::jthread([this](std::stop_token stop) {
            while (base::sleepFor(stop, options_.Period)) {
                tick();
            }
        });
    }
}

StatusBoard::~StatusBoard() {
    heartbeat_.request_stop();
    if (heartbeat_.joinable()) {
        heartbeat_.join();
    }
}

std::int64_t StatusBoard::nowMs() const { return unixMillis(options_.Now()); }

std::string StatusBoard::statusPath() const { return statusFilePath(options_.Root); }

std::string StatusBoard::logPath() const { return syncLogPath(options_.Root); }

StatusRecord StatusBoard::snapshot() const {
    const std::lock_guard lock(mu_);
    return record_;
}

void StatusBoard::log(std::int64_t atMs, std::string text) {
    std::string line = formatUtcMillis(atMs);
    line.push_back(' ');
    line += oneLine(text);
    line.push_back('\n');
    lines_.push_back(std::move(line));
}

void StatusBoard::roundBegan() {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    record_.RoundUnderWay = true;
    record_.RoundStartedMs = now;
    record_.Pending = {};
    record_.Transfer.reset();
    haltedThisRound_ = false;
    dirty_ = true;
}

void StatusBoard::planned(const Plan& plan) {
    PendingWork p;
    p.Uploads = static_cast<std::int64_t>(plan.Uploads.size());
    for (const LocalEntry& e : plan.Uploads) {
        p.UploadBytes += e.Size;
    }
    p.Downloads = static_cast<std::int64_t>(plan.Downloads.size());
    for (const FileEntry& e : plan.Downloads) {
        p.DownloadBytes += e.Size;
    }
    p.Deletions = static_cast<std::int64_t>(plan.RemoteDeletes.size() + plan.LocalDeletes.size());
    const std::lock_guard lock(mu_);
    record_.Pending = p;
    dirty_ = true;
}

void StatusBoard::transferBegan(TransferOp op, std::string_view path, std::int64_t total) {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    record_.Transfer =
        TransferProgress{.Op = op, .Path = std::string(path), .Done = 0, .Total = total, .StartedMs = now};
    dirty_ = true;
}

void StatusBoard::transferProgressed(std::int64_t done) {
    const std::lock_guard lock(mu_);
    if (record_.Transfer) {
        record_.Transfer->Done = done;
        dirty_ = true;
    }
}

void StatusBoard::transferEnded(TransferOp op, std::string_view path, std::int64_t bytes, std::string_view failure) {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    std::int64_t planned = bytes;
    // Several transfers may be under way at once: the one shown goes only
    // when it is the one that ended.
    if (record_.Transfer && record_.Transfer->Op == op && record_.Transfer->Path == path) {
        planned = record_.Transfer->Total;
        record_.Transfer.reset();
    }
    // Counted down whatever the outcome: it is no longer waiting in this
    // round, and the next round plans it again if it must.
    PendingWork& p = record_.Pending;
    if (op == TransferOp::Upload) {
        p.Uploads = std::max<std::int64_t>(0, p.Uploads - 1);
        p.UploadBytes = std::max<std::int64_t>(0, p.UploadBytes - planned);
    } else if (op == TransferOp::Download) {
        p.Downloads = std::max<std::int64_t>(0, p.Downloads - 1);
        p.DownloadBytes = std::max<std::int64_t>(0, p.DownloadBytes - planned);
    }
    dirty_ = true;
    const std::string what = std::string(opWord(op)) + " " + std::string(path);
    if (!failure.empty()) {
        log(now, what + " 未完成：" + std::string(failure));
    } else if (op != TransferOp::ConflictCopy) {
        // A conflict copy is logged once it is in place.
        log(now, what + "（" + formatBytes(bytes) + "）");
    }
}

void StatusBoard::deleted(DeleteSide side, std::string_view path, std::string_view failure) {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    record_.Pending.Deletions = std::max<std::int64_t>(0, record_.Pending.Deletions - 1);
    dirty_ = true;
    std::string what = (side == DeleteSide::Remote ? "删除远端 " : "删除本地 ") + std::string(path);
    if (!failure.empty()) {
        what += " 未完成：" + std::string(failure);
    }
    log(now, std::move(what));
}

void StatusBoard::conflictCopyMade(std::string_view path, std::string_view copy) {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    auto& list = record_.Conflicts;
    list.push_back(ConflictCopyMade{.Path = std::string(path), .Copy = std::string(copy), .AtMs = now});
    if (list.size() > kConflictsKept) {
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kConflictsKept));
    }
    dirty_ = true;
    log(now, "冲突：" + std::string(path) + " 的远端版本已另存为 " + std::string(copy));
}

void StatusBoard::halted(std::string_view /*message*/) {
    const std::lock_guard lock(mu_);
    haltedThisRound_ = true;
}

void StatusBoard::problemRaised(std::string_view path, std::string_view cause, std::string_view message) {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    auto it = std::find_if(record_.Problems.begin(), record_.Problems.end(),
                           [&](const ReportedProblem& p) { return p.Path == path && p.Cause == cause; });
    if (it != record_.Problems.end()) {
        // Still there: it keeps the time it began; only a new message is news.
        if (it->Message == message) {
            return;
        }
        it->Message = std::string(message);
    } else {
        record_.Problems.push_back(ReportedProblem{
            .Path = std::string(path), .Cause = std::string(cause), .Message = std::string(message), .SinceMs = now});
    }
    dirty_ = true;
    log(now, "问题（" + std::string(cause) + "）：" + std::string(path) + "：" + std::string(message));
}

void StatusBoard::problemCleared(std::string_view path, std::string_view cause) {
    const std::int64_t now = nowMs();
    const std::lock_guard lock(mu_);
    const auto gone =
        std::erase_if(record_.Problems, [&](const ReportedProblem& p) { return p.Path == path && p.Cause == cause; });
    if (gone == 0) {
        return;
    }
    dirty_ = true;
    log(now, "问题已解决（" + std::string(cause) + "）：" + std::string(path));
}

void StatusBoard::roundEnded(std::string_view failure) {
    {
        const std::int64_t now = nowMs();
        const std::lock_guard lock(mu_);
        record_.RoundUnderWay = false;
        record_.LastRoundEndedMs = now;
        record_.Pending = {};
        record_.Transfer.reset();
        const RoundOutcome outcome = failure.empty()    ? RoundOutcome::Ok
                                     : haltedThisRound_ ? RoundOutcome::Halted
                                                        : RoundOutcome::Failed;
        // A sync that keeps failing for the same reason says so once.
        if (outcome != RoundOutcome::Ok && (outcome != record_.LastOutcome || failure != record_.LastMessage)) {
            log(now,
                std::string(outcome == RoundOutcome::Halted ? "同步暂停：" : "本轮同步失败：") + std::string(failure));
        }
        record_.LastOutcome = outcome;
        record_.LastMessage = std::string(failure);
        dirty_ = true;
    }
    write();
}

void StatusBoard::finish() {
    {
        const std::lock_guard lock(mu_);
        record_.Stopped = true;
        record_.RoundUnderWay = false;
        record_.Transfer.reset();
        record_.Pending = {};
        dirty_ = true;
    }
    heartbeat_.request_stop();
    if (heartbeat_.joinable()) {
        heartbeat_.join();
    }
    write();
}

void StatusBoard::tick() {
    {
        const std::int64_t now = nowMs();
        const std::lock_guard lock(mu_);
        const std::int64_t since = now - lastWriteMs_;
        const bool busy = dirty_ || record_.RoundUnderWay;
        if (!(busy && since >= options_.Period.count()) && since < options_.KeepAlive.count()) {
            return;
        }
    }
    write();
}

void StatusBoard::write() {
    const std::lock_guard writing(writeMu_);
    StatusRecord r;
    std::vector<std::string> lines;
    {
        const std::int64_t now = nowMs();
        const std::lock_guard lock(mu_);
        record_.UpdatedMs = now;
        lastWriteMs_ = now;
        dirty_ = false;
        r = record_;
        lines.swap(lines_);
    }
    if (auto st = platform::makeDirs(dir_, kDirMode); !st) {
        return;
    }
    // Replaced whole by a rename, so a reader sees the old or the new
    // record, never a part. Not flushed to disk first: a flush a second
    // would cost a busy disk more than the record is worth after a crash
    // (the next write replaces it anyway).
    const std::string temp = platform::joinPath(dir_, std::string(kStatusTempPrefix) + std::to_string(options_.Pid));
    if (platform::writeFile(temp, encodeStatus(r), kFileMode) && !platform::renameFile(temp, statusPath())) {
        (void)platform::removeFile(temp);
    }
    if (lines.empty()) {
        return;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    // The lines of one write stay together; the old file is moved aside
    // once the file has grown past its bound, so the two files together keep
    // the most recent lines.
    auto size = platform::appendFile(logPath(), text, kFileMode);
    if (!size) {
        return;
    }
    if (*size > options_.LogLimit) {
        (void)platform::renameFile(logPath(), logPath() + std::string(kOldLogSuffix));
    }
}

}  // namespace vornlet::sync
