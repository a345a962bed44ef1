#include "cmd/vornlet/status_cmd.h"

#include <algorithm>

#include "internal/platform/fs.h"
#include "internal/sync/status_board.h"

namespace vornlet::cmd {

namespace {

using sync::RoundOutcome;

// "2024-03-05 14:07:09 UTC"
std::string wallTime(std::int64_t ms) {
    const std::string iso = sync::formatUtcMillis(ms);
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

// "3 秒前", "5 分钟前", "2 小时前", "4 天前"; "刚刚" for the future too (a
// clock that moved).
std::string ago(std::int64_t ms, std::int64_t nowMs) {
    const std::int64_t s = (nowMs - ms) / 1000;
    if (s <= 0) {
        return "刚刚";
    }
    if (s < 60) {
        return std::to_string(s) + " 秒前";
    }
    if (s < 3600) {
        return std::to_string(s / 60) + " 分钟前";
    }
    if (s < 86400) {
        return std::to_string(s / 3600) + " 小时前";
    }
    return std::to_string(s / 86400) + " 天前";
}

std::string when(std::int64_t ms, std::int64_t nowMs) { return wallTime(ms) + "（" + ago(ms, nowMs) + "）"; }

std::string_view doing(sync::TransferOp op) {
    switch (op) {
        case sync::TransferOp::Upload:
            return "正在上传";
        case sync::TransferOp::Download:
            return "正在下载";
        case sync::TransferOp::ConflictCopy:
            break;
    }
    return "正在取回远端版本";
}

std::string pendingLine(const sync::PendingWork& p) {
    std::string parts;
    auto add = [&parts](std::string part) {
        if (!parts.empty()) {
            parts += "，";
        }
        parts += part;
    };
    if (p.Uploads > 0) {
        add("上传 " + std::to_string(p.Uploads) + " 个（" + sync::formatBytes(p.UploadBytes) + "）");
    }
    if (p.Downloads > 0) {
        add("下载 " + std::to_string(p.Downloads) + " 个（" + sync::formatBytes(p.DownloadBytes) + "）");
    }
    if (p.Deletions > 0) {
        add("删除 " + std::to_string(p.Deletions) + " 个");
    }
    return "待处理：" + (parts.empty() ? std::string("无") : parts) + "\n";
}

bool troubled(const sync::StatusRecord& r) {
    return !r.Problems.empty() || r.LastOutcome == RoundOutcome::Failed || r.LastOutcome == RoundOutcome::Halted;
}

}  // namespace

bool clientRunning(const sync::StatusRecord& r, std::int64_t nowMs, bool processExists) {
    const auto stale = std::chrono::duration_cast<std::chrono::milliseconds>(kStaleAfter).count();
    return !r.Stopped && processExists && nowMs - r.UpdatedMs <= stale;
}

std::string progressBar(std::int64_t done, std::int64_t total, int width) {
    // An empty file is done as soon as it begins; a size that was not
    // announced shows no progress.
    std::int64_t percent = 0;
    std::int64_t filled = 0;
    if (total > 0) {
        const std::int64_t d = std::clamp<std::int64_t>(done, 0, total);
        // In this order, without overflow for any size a file can have.
        percent = static_cast<std::int64_t>(static_cast<long double>(d) * 100 / static_cast<long double>(total));
        filled = static_cast<std::int64_t>(static_cast<long double>(d) * width / static_cast<long double>(total));
    }
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    bar += "] ";
    std::string pct = std::to_string(percent) + "%";
    bar.append(4 - std::min<std::size_t>(4, pct.size()), ' ');
    bar += pct;
    return bar;
}

std::string renderStatus(const sync::StatusRecord& r, std::int64_t nowMs, bool running) {
    std::string out = "客户端：";
    if (running) {
        out += "运行中（进程 " + std::to_string(r.Pid) + "，" + ago(r.UpdatedMs, nowMs) + "更新）\n";
    } else if (r.Stopped) {
        out += "未运行（已于 " + when(r.UpdatedMs, nowMs) + "退出）\n";
    } else {
        out += "未运行（进程 " + std::to_string(r.Pid) + " 已不再更新状态，最后一次在 " + when(r.UpdatedMs, nowMs) +
               "）\n";
    }

    if (running && r.RoundUnderWay) {
        out += "本轮：进行中，开始于 " + ago(r.RoundStartedMs, nowMs) + "\n";
    }
    out += "上一轮：";
    switch (r.LastOutcome) {
        case RoundOutcome::None:
            out += "还没有结束过\n";
            break;
        case RoundOutcome::Ok:
            out += when(r.LastRoundEndedMs, nowMs) + "结束，成功\n";
            break;
        case RoundOutcome::Failed:
            out += when(r.LastRoundEndedMs, nowMs) + "结束，失败：" + r.LastMessage + "\n";
            break;
        case RoundOutcome::Halted:
            out += when(r.LastRoundEndedMs, nowMs) + "结束，已暂停：" + r.LastMessage + "\n";
            break;
    }

    // What was pending when a client ended is not under way any more.
    if (running) {
        out += pendingLine(r.Pending);
        if (r.Transfer) {
            const sync::TransferProgress& t = *r.Transfer;
            out += std::string(doing(t.Op)) + " " + t.Path + "\n";
            out += "  " + progressBar(t.Done, t.Total) + "  " + sync::formatBytes(t.Done) + " / " +
                   sync::formatBytes(t.Total) + "\n";
        }
    }

    if (r.Problems.empty()) {
        out += "问题：无\n";
    } else {
        out += "问题（" + std::to_string(r.Problems.size()) + "）：\n";
        for (const sync::ReportedProblem& p : r.Problems) {
            out += "  " + p.Path + "：" + p.Message + "（自 " + when(p.SinceMs, nowMs) + "起）\n";
        }
    }

    if (r.Conflicts.empty()) {
        out += "冲突副本：无\n";
    } else {
        out += "冲突副本（" + std::to_string(r.Conflicts.size()) + "，请手动合并后删除副本）：\n";
        for (const sync::ConflictCopyMade& c : r.Conflicts) {
            out += "  " + c.Path + " -> " + c.Copy + "（" + when(c.AtMs, nowMs) + "）\n";
        }
    }
    return out;
}

int statusExit(const sync::StatusRecord& r, bool running) {
    if (!running) {
        return kStatusNotRunning;
    }
    return troubled(r) ? kStatusProblem : kStatusFine;
}

int runStatusCommand(const std::string& root, const StatusCommandIO& io) {
    const std::string path = sync::statusFilePath(root);
    auto text = platform::readFile(path);
    if (!text) {
        if (text.error().kind() == base::ErrorKind::NotFound) {
            io.err("status: " + path +
                   " 不存在：此目录没有运行过同步客户端；请在运行 vornlet 的目录中执行 vornlet status\n");
            return kStatusNotRunning;
        }
        io.err("status: 无法读取 " + path + "：" + text.error().message() + "；请检查该文件的权限\n");
        return kStatusUnreadable;
    }
    auto record = sync::decodeStatus(*text);
    if (!record) {
        io.err("status: " + path + " 已损坏（" + record.error().message() +
               "）；运行中的客户端很快会重写它，请稍后再试，或删除它后重新启动 vornlet\n");
        return kStatusUnreadable;
    }
    const bool exists = record->Pid > 0 && io.processExists(static_cast<unsigned long>(record->Pid));
    const bool running = clientRunning(*record, io.nowMs, exists);
    io.out(renderStatus(*record, io.nowMs, running));
    return statusExit(*record, running);
}

}  // namespace vornlet::cmd
