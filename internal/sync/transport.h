// The sync engine's view of the service, and its WebSocket implementation.
//
// One connection per round: DialSync authenticates, then Hello, Manifest and
// any number of Put, Get and Delete, then Close. Control frames are JSON text
// messages; file contents are binary messages, streamed in both directions.
// Frames carry no request id: the replies come in the order of the requests,
// and each is paired with its request by that order alone.
//
// Put, Get and Delete come in two forms. The synchronous one sends the
// request and reads its reply before it returns. The pipelined one
// (SubmitPut, SubmitGet, SubmitDelete) sends the request and returns a
// Pending at once, while earlier replies are still on their way; a reader
// thread takes the replies as they come and completes the Pendings in
// order, so that many requests share one round trip and neither side waits
// on the other: the client keeps reading replies while it sends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/frames.h"
#include "internal/sync/records.h"

namespace vornlet::net {
class WebSocket;
struct DialOptions;
enum class Sending;
}  // namespace vornlet::net

namespace vornlet::sync {

// The fixed errors of the transport.
inline constexpr std::string_view kErrAuthHandshake = "sync: auth handshake failed";
inline constexpr std::string_view kErrGetRejected = "sync: get rejected";
inline constexpr std::string_view kErrExpectedContent = "sync: expected file content frame";
// The reason reported for a "reject" reply that gives none, so that it can
// never pass for an acceptance.
inline constexpr std::string_view kReasonUnspecified = "rejected";
// The largest control frame read: a manifest of a million entries fits many
// times over; a service that sends more is broken or hostile, and the round
// ends instead of the client's memory.
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{256} << 20;

// A byte stream read piece by piece (an upload's content).
class ContentSource {
public:
    virtual ~ContentSource() = default;
    // Up to buffer.size() bytes; 0 at the end.
    [[nodiscard]] virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Where Get delivers a file's content. begin() is called once, when the
// content message starts arriving, with the reply's entry; then write() with
// each piece in order (possibly none for an empty file), never past the
// entry's size. An error from either makes Get drop the rest of the message
// and fail with that error.
class ContentSink {
public:
    virtual ~ContentSink() = default;
    [[nodiscard]] virtual base::Status begin(const FileEntry& entry) = 0;
    [[nodiscard]] virtual base::Status write(std::string_view piece) = 0;
};

// The answer to Put and Delete. A non-empty Reason is a rejection (Revision
// is then 0); an empty one an acceptance at Revision.
struct WriteReply {
    std::int64_t Revision = 0;
    std::string Reason;

    bool operator==(const WriteReply&) const = default;
};

namespace detail {
struct PendingSlot;
}

// A request that has been sent and whose reply may not have come yet: a
// handle on its result. await() waits for the reply and gives what the
// synchronous call would have given; it may be called once. Replies arrive
// in the order of submission, so awaiting in that order waits only as long
// as needed; any order is safe. A Pending may outlive its transport (it
// then gives the connection's end as its error). Dropping a get's Pending
// unawaited stops its content from reaching the sink, so the sink may go
// with it.
template <class T>
class Pending {
public:
    Pending();
    ~Pending();
    Pending(Pending&&) noexcept;
    Pending& operator=(Pending&&) noexcept;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // One whose result is known already: what a transport without a
    // pipeline hands back.
    [[nodiscard]] static Pending completed(base::Result<T> result);

    // Waits for the reply, or for the end of the session context (then
    // Canceled) or of the connection (then its error).
    [[nodiscard]] base::Result<T> await();
    // True once await() would not wait.
    [[nodiscard]] bool ready() const;

private:
    friend class wsTransport;
    explicit Pending(std::shared_ptr<detail::PendingSlot> slot);
    std::shared_ptr<detail::PendingSlot> slot_;
};

// True when sync requests go strictly one at a time in this process: the
// environment variable VORNLET_SYNC_SERIAL is "1" at the first call, or a
// connection failed while more than one request was in flight on it (the
// failure may have come from the pipelining itself, a proxy or service
// that mishandles it, so the rest of the run does without). Once true it
// stays true.
[[nodiscard]] bool serialRequests();
// Makes serialRequests() true from now on.
void goSerial();
// Forgets the flag, so that the next serialRequests() reads the environment
// again. For tests.
void resetSerialRequestsForTest();

class SyncTransport {
public:
    virtual ~SyncTransport() = default;

    // How many submitted requests a caller may hold unawaited before it
    // awaits the oldest: 1 when requests go one at a time.
    [[nodiscard]] virtual std::size_t Window() const;
    // The pipelined forms. The put's frame and content are sent on the
    // calling thread before SubmitPut returns, so `content` is no longer
    // needed then (a small request may still wait on this side to go out
    // in one write with the next ones, until the reader is about to wait
    // for a reply or anyone waits for one); a get's `sink` is fed later, on the transport's reader
    // thread, and must stay until its Pending is awaited or dropped.
    // `expectedSize` is the content a get is expected to bring, for the
    // window. A submit waits while the transport's window is full. Every
    // failure, also one of sending, is the Pending's result. Submit from one
    // thread only; the synchronous calls may be mixed in (they wait until
    // nothing is in flight).
    //
    // These defaults run the synchronous call at once and hand back its
    // result, so that every transport serves both forms.
    [[nodiscard]] virtual Pending<WriteReply> SubmitPut(const LocalEntry& entry, ContentSource& content);
    [[nodiscard]] virtual Pending<FileEntry> SubmitGet(std::string_view path, ContentSink& sink,
                                                       std::int64_t expectedSize);
    [[nodiscard]] virtual Pending<WriteReply> SubmitDelete(const LocalEntry& entry);

    // Sends the delete frame for the entry's path and base revision.
    [[nodiscard]] virtual base::Result<WriteReply> Delete(const LocalEntry& entry) = 0;
    // Asks for a file; on success its content has gone to `sink` and the
    // reply's entry is returned. kErrGetRejected when the service refused.
    [[nodiscard]] virtual base::Result<FileEntry> Get(std::string_view path, ContentSink& sink) = 0;
    // Announces the device; gives the sync mode of the handshake.
    [[nodiscard]] virtual base::Result<std::string> Hello(std::string_view device) = 0;
    [[nodiscard]] virtual base::Result<std::vector<FileEntry>> Manifest() = 0;
    // Sends the put frame and `content` as one binary message, streamed.
    [[nodiscard]] virtual base::Result<WriteReply> Put(const LocalEntry& entry, ContentSource& content) = 0;
};

// How much the pipelined form keeps in flight (sent, reply not yet read).
// A request larger than the byte bounds still goes, alone.
struct PipelineWindow {
    std::size_t requests = 256;
    // Upload content sent and not yet acknowledged: what a failed
    // connection makes the client send again.
    std::uint64_t uploadBytes = std::uint64_t{8} << 20;
    // Download content asked for and not yet received: what the service
    // may have queued towards the client.
    std::uint64_t downloadBytes = std::uint64_t{8} << 20;
};

class wsTransport final : public SyncTransport {
public:
    ~wsTransport() override;
    wsTransport(const wsTransport&) = delete;
    wsTransport& operator=(const wsTransport&) = delete;

    [[nodiscard]] base::Result<WriteReply> Delete(const LocalEntry& entry) override;
    [[nodiscard]] base::Result<FileEntry> Get(std::string_view path, ContentSink& sink) override;
    [[nodiscard]] base::Result<std::string> Hello(std::string_view device) override;
    [[nodiscard]] base::Result<std::vector<FileEntry>> Manifest() override;
    [[nodiscard]] base::Result<WriteReply> Put(const LocalEntry& entry, ContentSource& content) override;

    // The window's request count, or 1 once requests go one at a time.
    [[nodiscard]] std::size_t Window() const override;
    [[nodiscard]] Pending<WriteReply> SubmitPut(const LocalEntry& entry, ContentSource& content) override;
    [[nodiscard]] Pending<FileEntry> SubmitGet(std::string_view path, ContentSink& sink,
                                               std::int64_t expectedSize) override;
    [[nodiscard]] Pending<WriteReply> SubmitDelete(const LocalEntry& entry) override;
    // Sets the window; for tests and benchmarks. Call before the first submit.
    void setWindow(const PipelineWindow& window) { window_ = window; }

    // Drops the network connection at once; no close frame is sent. What is
    // still in flight fails with the connection's error.
    base::Status Close();

    [[nodiscard]] const std::string& mode() const noexcept { return mode_; }

private:
    friend base::Result<std::unique_ptr<wsTransport>> DialSync(std::stop_token stop, std::string_view url,
                                                               std::string_view token, const net::DialOptions& options);
    struct Guard;
    using Slot = detail::PendingSlot;
    wsTransport(std::shared_ptr<net::WebSocket> conn, std::stop_token stop);

    [[nodiscard]] base::Status usable() const;
    // broken_ or refused_, whichever is set; mu_ held.
    [[nodiscard]] const base::Error* unusableLocked() const;
    [[nodiscard]] base::Status send(const wsReq& req, net::Sending when);
    [[nodiscard]] base::Status send(const wsReq& req);
    // `lost` is set when the connection itself failed (as opposed to one
    // reply that could not be used).
    [[nodiscard]] base::Result<wsResp> readFrame(bool* lost = nullptr);
    [[nodiscard]] base::Result<WriteReply> readWriteReply(bool* lost = nullptr);
    // Reads a get's reply and then its content into `sink`.
    [[nodiscard]] base::Result<FileEntry> readFile(std::string_view path, ContentSink& sink, bool* lost = nullptr);
    // How far sending a put got before it failed.
    struct PutSent {
        bool begun = false;          // the frame went out, the content message began
        bool contentFailed = false;  // the content stream failed, not the connection
    };
    // Sends the put frame and streams the content as one binary message.
    [[nodiscard]] base::Status sendPut(const LocalEntry& entry, ContentSource& content, PutSent& sent,
                                       net::Sending when);
    // Marks the connection unusable for the rest of the round (every later
    // operation fails with `why` and the cause) and drops it; gives `cause`.
    std::unexpected<base::Error> giveUp(std::string_view why, base::Error cause);

    // The pipeline.
    // Waits for room for a request of these sizes; the error when the
    // connection is gone or the session context ended.
    [[nodiscard]] base::Status awaitRoom(std::uint64_t upload, std::uint64_t download);
    // Waits until nothing is in flight, before a synchronous call;
    // Canceled when the session context ends first.
    [[nodiscard]] base::Status awaitIdle();
    // Queues a sent request for the reader, or completes it with the
    // connection's error when the reader has ended.
    void enqueue(const std::shared_ptr<Slot>& slot);
    // A send failed with requests in flight behind it.
    void sendFailed(const base::Error& cause);
    void readReplies(std::stop_token stop);
    // The connection ended: every request in flight gets `cause`.
    void failInFlight(const base::Error& cause, bool countsAsFailure);

    std::shared_ptr<net::WebSocket> conn_;
    std::string mode_;
    // Upload pieces are read into this, made at the first upload.
    std::unique_ptr<char[]> uploadBuffer_;
    // Closes the connection when the session context ends, so that a
    // service that stops answering cannot hold the round past Ctrl-C.
    std::unique_ptr<Guard> onStop_;
    std::stop_token stop_;
    PipelineWindow window_;

    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    // Set once the connection can no longer pair replies with requests.
    std::optional<base::Error> broken_;
    // Set when an upload's content failed half way: no request may follow
    // it, and once the replies before it are read the connection is given
    // up (broken_).
    std::optional<base::Error> refused_;
    // The reader has ended: nothing more joins inFlight_.
    bool readerDone_ = false;
    // What the requests in flight got when the reader ended; also what a
    // request gets whose sending overlapped that end, as it was in flight
    // too.
    std::optional<base::Error> inFlightFailedWith_;
    bool inFlightFailureCounts_ = false;  // a lost connection, not one given up on purpose
    // Requests sent whose replies have not been read, oldest first, and
    // what they count against the window.
    std::deque<std::shared_ptr<Slot>> inFlight_;
    std::uint64_t uploadInFlight_ = 0;
    std::uint64_t downloadInFlight_ = 0;
    bool closing_ = false;
    // Takes the replies of the requests in flight; started at the first
    // submit, ended by the connection's end or the transport's. Last, so it
    // is joined before what it uses goes.
    std::jthread reader_;
};

// Opens and authenticates the sync connection: "Authorization: Bearer
// <token>", then the service's first frame must be "auth_ok" (else the
// connection is dropped and kErrAuthHandshake returned). The session context
// bounds the dial and, for the transport's whole life, closes the connection
// when it ends. A service that stops answering ends the connection as
// net::DialOptions says (by default within half a minute of silence): the
// round's waiting request fails with ErrorKind::Timeout, and so does every
// later one.
[[nodiscard]] base::Result<std::unique_ptr<wsTransport>> DialSync(std::stop_token stop, std::string_view url,
                                                                  std::string_view token);
[[nodiscard]] base::Result<std::unique_ptr<wsTransport>> DialSync(std::stop_token stop, std::string_view url,
                                                                  std::string_view token,
                                                                  const net::DialOptions& options);

}  // namespace vornlet::sync
