#include "internal/sync/status.h"

#include <array>
#include <utility>

#include "internal/base/json.h"

namespace vornlet::sync {

namespace {

// The reason a put is refused with when the remote file moved on.

constexpr std::array kOutcomes = {std::pair{RoundOutcome::None, std::string_view("")},
                                  std::pair{RoundOutcome::Ok, std::string_view("ok")},
                                  std::pair{RoundOutcome::Failed, std::string_view("failed")},
                                  std::pair{RoundOutcome::Halted, std::string_view("halted")}};
constexpr std::array kOps = {std::pair{TransferOp::Upload, std::string_view("upload")},
                             std::pair{TransferOp::Download, std::string_view("download")},
                             std::pair{TransferOp::ConflictCopy, std::string_view("conflict_copy")}};

template <class Enum, std::size_t N>
base::FieldDecoder::Setter enumField(std::string what, const std::array<std::pair<Enum, std::string_view>, N>& names,
                                     Enum& out) {
    return [what = std::move(what), &names, &out](const base::Json& v) -> std::optional<base::Error> {
        std::string text;
        if (auto e = base::readString(v, what, text)) {
            return e;
        }
        for (const auto& [value, name] : names) {
            if (name == text) {
                out = value;
                return std::nullopt;
            }
        }
        return base::Error(base::ErrorKind::Decode, "json: unknown " + what + " " + base::Json(text).dump());
    };
}

void writePending(base::JsonWriter& w, const PendingWork& p) {
    w.beginObject()
        .key("uploads")
        .value(p.Uploads)
        .key("upload_bytes")
        .value(p.UploadBytes)
        .key("downloads")
        .value(p.Downloads)
        .key("download_bytes")
        .value(p.DownloadBytes)
        .key("deletions")
        .value(p.Deletions)
        .endObject();
}

base::Status decodePending(const base::Json& v, PendingWork& p) {
    base::FieldDecoder d("PendingWork");
    d.field("uploads", p.Uploads)
        .field("upload_bytes", p.UploadBytes)
        .field("downloads", p.Downloads)
        .field("download_bytes", p.DownloadBytes)
        .field("deletions", p.Deletions);
    return d.apply(v);
}

base::Status decodeTransfer(const base::Json& v, TransferProgress& t) {
    base::FieldDecoder d("TransferProgress");
    d.custom("op", enumField("transfer kind", kOps, t.Op))
        .field("path", t.Path)
        .field("done", t.Done)
        .field("total", t.Total)
        .field("started_ms", t.StartedMs);
    return d.apply(v);
}

base::Status decodeProblem(const base::Json& v, ReportedProblem& p) {
    base::FieldDecoder d("ReportedProblem");
    d.field("path", p.Path).field("cause", p.Cause).field("message", p.Message).field("since_ms", p.SinceMs);
    return d.apply(v);
}

base::Status decodeConflict(const base::Json& v, ConflictCopyMade& c) {
    base::FieldDecoder d("ConflictCopyMade");
    d.field("path", c.Path).field("copy", c.Copy).field("at_ms", c.AtMs);
    return d.apply(v);
}

std::optional<base::Error> orNone(base::Status st) {
    if (!st) {
        return st.error();
    }
    return std::nullopt;
}

void appendPadded(std::string& out, long long v, int width) {
    std::string digits = std::to_string(v);
    for (int i = static_cast<int>(digits.size()); i < width; ++i) {
        out.push_back('0');
    }
    out += digits;
}

}  // namespace

std::string_view outcomeName(RoundOutcome o) {
    for (const auto& [value, name] : kOutcomes) {
        if (value == o) {
            return name;
        }
    }
    return {};
}

std::string_view transferOpName(TransferOp op) {
    for (const auto& [value, name] : kOps) {
        if (value == op) {
            return name;
        }
    }
    return {};
}

std::string encodeStatus(const StatusRecord& r) {
    base::JsonWriter w(2);
    w.beginObject()
        .key("pid")
        .value(r.Pid)
        .key("updated_ms")
        .value(r.UpdatedMs)
        .key("stopped")
        .value(r.Stopped)
        .key("round_under_way")
        .value(r.RoundUnderWay)
        .key("round_started_ms")
        .value(r.RoundStartedMs)
        .key("last_round_ended_ms")
        .value(r.LastRoundEndedMs)
        .key("last_outcome")
        .value(outcomeName(r.LastOutcome))
        .key("last_message")
        .value(r.LastMessage)
        .key("pending");
    writePending(w, r.Pending);
    w.key("transfer");
    if (r.Transfer) {
        w.beginObject()
            .key("op")
            .value(transferOpName(r.Transfer->Op))
            .key("path")
            .value(r.Transfer->Path)
            .key("done")
            .value(r.Transfer->Done)
            .key("total")
            .value(r.Transfer->Total)
            .key("started_ms")
            .value(r.Transfer->StartedMs)
            .endObject();
    } else {
        w.null();
    }
    w.key("problems").beginArray();
    for (const ReportedProblem& p : r.Problems) {
        w.beginObject()
            .key("path")
            .value(p.Path)
            .key("cause")
            .value(p.Cause)
            .key("message")
            .value(p.Message)
            .key("since_ms")
            .value(p.SinceMs)
            .endObject();
    }
    w.endArray().key("conflicts").beginArray();
    for (const ConflictCopyMade& c : r.Conflicts) {
        w.beginObject().key("path").value(c.Path).key("copy").value(c.Copy).key("at_ms").value(c.AtMs).endObject();
    }
    w.endArray().endObject();
    std::string out = w.take();
    out.push_back('\n');
    return out;
}

base::Result<StatusRecord> decodeStatus(std::string_view text) {
    auto json = base::parseFirstJson(text);
    if (!json) {
        return base::fail(json.error());
    }
    if (!json->is_object()) {
        return base::fail(base::ErrorKind::Decode,
                          "json: cannot read " + base::jsonTypeName(*json) + " as StatusRecord (an object)");
    }
    StatusRecord r;
    base::FieldDecoder d("StatusRecord");
    d.field("pid", r.Pid)
        .field("updated_ms", r.UpdatedMs)
        .field("stopped", r.Stopped)
        .field("round_under_way", r.RoundUnderWay)
        .field("round_started_ms", r.RoundStartedMs)
        .field("last_round_ended_ms", r.LastRoundEndedMs)
        .custom("last_outcome", enumField("round outcome", kOutcomes, r.LastOutcome))
        .field("last_message", r.LastMessage)
        .custom("pending", [&r](const base::Json& v) { return orNone(decodePending(v, r.Pending)); })
        .custom("transfer",
                [&r](const base::Json& v) {
                    r.Transfer.emplace();
                    return orNone(decodeTransfer(v, *r.Transfer));
                })
        .custom("problems",
                [&r](const base::Json& v) {
                    return orNone(base::decodeList<ReportedProblem>(v, "[]ReportedProblem", r.Problems, decodeProblem));
                })
        .custom("conflicts", [&r](const base::Json& v) {
            return orNone(base::decodeList<ConflictCopyMade>(v, "[]ConflictCopyMade", r.Conflicts, decodeConflict));
        });
    if (auto st = d.apply(*json); !st) {
        return base::fail(st.error());
    }
    return r;
}

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string formatUtcMillis(std::int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(ms)};
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> tod(t - day);
    std::string out;
    appendPadded(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    appendPadded(out, tod.hours().count(), 2);
    out.push_back(':');
    appendPadded(out, tod.minutes().count(), 2);
    out.push_back(':');
    appendPadded(out, tod.seconds().count(), 2);
    out.push_back('.');
    appendPadded(out, tod.subseconds().count(), 3);
    out.push_back('Z');
    return out;
}

std::string formatBytes(std::int64_t n) {
    if (n < 1024) {
        return std::to_string(n) + " B";
    }
    constexpr std::array kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    // Tenths of the unit, rounded down, so that a part never shows as the
    // whole: 1023.99 KiB is "1023.9 KiB", not "1024.0 KiB".
    std::size_t unit = 0;
    std::int64_t scale = 1024;
    while (unit + 1 < kUnits.size() && n / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    const std::int64_t whole = n / scale;
    const std::int64_t tenth = (n % scale) * 10 / scale;
    return std::to_string(whole) + "." + std::to_string(tenth) + " " + kUnits[unit];
}

// ---------------------------------------------------------------- transport

namespace {

// Counts an upload's bytes as the transport reads them.
class CountedSource final : public ContentSource {
public:
    CountedSource(ContentSource& inner, SyncObserver& observer) : inner_(inner), observer_(observer) {}
    base::Result<std::size_t> read(std::span<char> buffer) override {
        auto n = inner_.read(buffer);
        if (n && *n > 0) {
            done_ += static_cast<std::int64_t>(*n);
            observer_.transferProgressed(done_);
        }
        return n;
    }
    [[nodiscard]] std::int64_t done() const noexcept { return done_; }

private:
    ContentSource& inner_;
    SyncObserver& observer_;
    std::int64_t done_ = 0;
};

// Tells when a get's content begins and how far it got.
class CountedSink final : public ContentSink {
public:
    CountedSink(ContentSink& inner, SyncObserver& observer, TransferOp op, std::string_view path)
        : inner_(inner), observer_(observer), op_(op), path_(path) {}
    base::Status begin(const FileEntry& entry) override {
        began_ = true;
        observer_.transferBegan(op_, path_, entry.Size);
        return inner_.begin(entry);
    }
    base::Status write(std::string_view piece) override {
        auto st = inner_.write(piece);
        if (st) {
            done_ += static_cast<std::int64_t>(piece.size());
            observer_.transferProgressed(done_);
        }
        return st;
    }
    [[nodiscard]] bool began() const noexcept { return began_; }
    [[nodiscard]] std::int64_t done() const noexcept { return done_; }

private:
    ContentSink& inner_;
    SyncObserver& observer_;
    TransferOp op_;
    std::string_view path_;
    bool began_ = false;
    std::int64_t done_ = 0;
};

}  // namespace

ObservedTransport::ObservedTransport(SyncTransport& inner, SyncObserver* observer, const Plan& plan)
    : inner_(inner), observer_(observer) {
    if (observer_ == nullptr) {
        return;
    }
    observer_->planned(plan);
}

// The engine tells a deletion's and an upload's end itself, once it applies
// the reply; these only pass the call on.
base::Result<WriteReply> ObservedTransport::Delete(const LocalEntry& entry) { return inner_.Delete(entry); }

base::Result<FileEntry> ObservedTransport::Get(std::string_view path, ContentSink& sink) {
    if (observer_ == nullptr) {
        return inner_.Get(path, sink);
    }
    // Downloads are submitted; what is asked for at once is a conflict
    // copy, of a planned conflict or of a refused upload.
    const TransferOp op = TransferOp::ConflictCopy;
    CountedSink counted(sink, *observer_, op, path);
    auto got = inner_.Get(path, counted);
    // A refusal before any content is no transfer: nothing began.
    if (counted.began() || got) {
        if (!counted.began()) {
            observer_->transferBegan(op, path, got->Size);
        }
        observer_->transferEnded(op, path, counted.done(),
                                 got ? std::string_view() : std::string_view(got.error().message()));
    }
    return got;
}

base::Result<std::string> ObservedTransport::Hello(std::string_view device) { return inner_.Hello(device); }

base::Result<std::vector<FileEntry>> ObservedTransport::Manifest() { return inner_.Manifest(); }

base::Result<WriteReply> ObservedTransport::Put(const LocalEntry& entry, ContentSource& content) {
    return inner_.Put(entry, content);
}

Pending<WriteReply> ObservedTransport::SubmitPut(const LocalEntry& entry, ContentSource& content) {
    if (observer_ == nullptr) {
        return inner_.SubmitPut(entry, content);
    }
    observer_->transferBegan(TransferOp::Upload, entry.Path, entry.Size);
    // The content goes out before the submit returns.
    CountedSource counted(content, *observer_);
    return inner_.SubmitPut(entry, counted);
}

Pending<FileEntry> ObservedTransport::SubmitGet(std::string_view path, ContentSink& sink, std::int64_t expectedSize) {
    if (observer_ == nullptr) {
        return inner_.SubmitGet(path, sink, expectedSize);
    }
    counting_.push_back(std::make_unique<CountedSink>(sink, *observer_, TransferOp::Download, path));
    return inner_.SubmitGet(path, *counting_.back(), expectedSize);
}

}  // namespace vornlet::sync
