// What a running client tells about its sync, for `vornlet status` and for
// anyone who looks into ".vornlet/status.json": the record, its JSON form,
// and the interface through which the engine reports what it does.
//
// Times are milliseconds since 1970-01-01 UTC, 0 for "not yet". Pure: no
// input or output here (the writer is status_board.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"
#include "internal/sync/transport.h"

namespace vornlet::sync {

enum class RoundOutcome {
    None,    // no round has ended yet
    Ok,      // it went well
    Failed,  // it failed, or did not reach the service
    Halted,  // it changed nothing on purpose; the message says why
};

enum class TransferOp {
    Upload,
    Download,
    ConflictCopy,  // the remote version fetched beside a local file
};

enum class DeleteSide { Remote, Local };

// Work the current round has planned and not done yet. Deletions count the
// remote and the local ones; they move no content, so they have no bytes.
struct PendingWork {
    std::int64_t Uploads = 0;
    std::int64_t UploadBytes = 0;
    std::int64_t Downloads = 0;
    std::int64_t DownloadBytes = 0;
    std::int64_t Deletions = 0;

    bool operator==(const PendingWork&) const = default;
};

struct TransferProgress {
    TransferOp Op = TransferOp::Upload;
    std::string Path;
    std::int64_t Done = 0;
    // The size announced for the file; 0 when unknown.
    std::int64_t Total = 0;
    std::int64_t StartedMs = 0;

    bool operator==(const TransferProgress&) const = default;
};

struct ReportedProblem {
    std::string Path;
    // What kind of problem it is, as the engine names it; with the path it
    // identifies the problem.
    std::string Cause;
    std::string Message;
    std::int64_t SinceMs = 0;

    bool operator==(const ReportedProblem&) const = default;
};

struct ConflictCopyMade {
    std::string Path;
    std::string Copy;
    std::int64_t AtMs = 0;

    bool operator==(const ConflictCopyMade&) const = default;
};

struct StatusRecord {
    // The client that writes the record, and when it last did.
    std::int64_t Pid = 0;
    std::int64_t UpdatedMs = 0;
    // Set by a client on its way out.
    bool Stopped = false;
    bool RoundUnderWay = false;
    std::int64_t RoundStartedMs = 0;
    std::int64_t LastRoundEndedMs = 0;
    RoundOutcome LastOutcome = RoundOutcome::None;
    // Why the last round failed or halted.
    std::string LastMessage;
    PendingWork Pending;
    std::optional<TransferProgress> Transfer;
    std::vector<ReportedProblem> Problems;
    // The most recent copies this run made, oldest first.
    std::vector<ConflictCopyMade> Conflicts;

    bool operator==(const StatusRecord&) const = default;
};

// How many conflict copies the record keeps; sync.log has them all.
inline constexpr std::size_t kConflictsKept = 50;

[[nodiscard]] std::string_view outcomeName(RoundOutcome o);
[[nodiscard]] std::string_view transferOpName(TransferOp op);

// Indented JSON, every key always written.
[[nodiscard]] std::string encodeStatus(const StatusRecord& r);
// Reads what encodeStatus wrote. An unknown outcome or transfer kind, a
// wrong type or malformed JSON is a Decode error.
[[nodiscard]] base::Result<StatusRecord> decodeStatus(std::string_view text);

[[nodiscard]] std::int64_t unixMillis(std::chrono::system_clock::time_point t);
// "2024-03-05T14:07:09.250Z"
[[nodiscard]] std::string formatUtcMillis(std::int64_t ms);
// A size for a person: "512 B", "1.5 KiB", "20.0 MiB", "1.2 GiB".
[[nodiscard]] std::string formatBytes(std::int64_t n);

// What the engine tells while a round runs; every method does nothing unless
// overridden. Called from the sync task, one call at a time.
class SyncObserver {
public:
    virtual ~SyncObserver() = default;

    virtual void roundBegan() {}
    virtual void planned(const Plan& /*plan*/) {}
    // `total` is the size the file is announced with.
    virtual void transferBegan(TransferOp /*op*/, std::string_view /*path*/, std::int64_t /*total*/) {}
    // Bytes of the transfer under way done so far.
    virtual void transferProgressed(std::int64_t /*done*/) {}
    // `failure` is empty when the content went across whole, else why not.
    virtual void transferEnded(TransferOp /*op*/, std::string_view /*path*/, std::int64_t /*bytes*/,
                               std::string_view /*failure*/) {}
    virtual void deleted(DeleteSide /*side*/, std::string_view /*path*/, std::string_view /*failure*/) {}
    virtual void conflictCopyMade(std::string_view /*path*/, std::string_view /*copy*/) {}
    // The round changes nothing on purpose.
    virtual void halted(std::string_view /*message*/) {}
    virtual void problemRaised(std::string_view /*path*/, std::string_view /*cause*/, std::string_view /*message*/) {}
    virtual void problemCleared(std::string_view /*path*/, std::string_view /*cause*/) {}
    // `failure` is empty for a round that went well, else its message.
    virtual void roundEnded(std::string_view /*failure*/) {}
};

// Passes every call on to `inner` and tells `observer` about the transfers
// and remote deletions on the way: the engine's loops need not know. A get
// counts as a conflict copy for a path the plan lists as a conflict or whose
// upload was just refused as one; any other get is a download.
class ObservedTransport final : public SyncTransport {
public:
    ObservedTransport(SyncTransport& inner, SyncObserver* observer, const Plan& plan);

    [[nodiscard]] base::Result<WriteReply> Delete(const LocalEntry& entry) override;
    [[nodiscard]] base::Result<FileEntry> Get(std::string_view path, ContentSink& sink) override;
    [[nodiscard]] base::Result<std::string> Hello(std::string_view device) override;
    [[nodiscard]] base::Result<std::vector<FileEntry>> Manifest() override;
    [[nodiscard]] base::Result<WriteReply> Put(const LocalEntry& entry, ContentSource& content) override;

    // The pipelined forms tell when a transfer begins and how far it got;
    // its end, known only once the reply is applied, is the engine's to
    // tell. Gets submitted are downloads; a get asked for at once is the
    // engine's conflict copy.
    [[nodiscard]] std::size_t Window() const override { return inner_.Window(); }
    [[nodiscard]] Pending<WriteReply> SubmitPut(const LocalEntry& entry, ContentSource& content) override;
    [[nodiscard]] Pending<FileEntry> SubmitGet(std::string_view path, ContentSink& sink,
                                               std::int64_t expectedSize) override;
    [[nodiscard]] Pending<WriteReply> SubmitDelete(const LocalEntry& entry) override {
        return inner_.SubmitDelete(entry);
    }

private:
    SyncTransport& inner_;
    SyncObserver* observer_;
    // The counting sinks of the gets in flight: fed on the transport's
    // reader thread until their replies are awaited, so kept for the round.
    std::vector<std::unique_ptr<ContentSink>> counting_;
};

}  // namespace vornlet::sync
