#include "internal/sync/transport.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "internal/base/json.h"
#include "internal/net/websocket.h"
#include "internal/platform/env.h"

namespace vornlet::sync {

namespace detail {

// One submitted request: what the reader needs to take its reply, and the
// result, handed from the reader thread to whoever awaits it.
struct PendingSlot {
    enum class Kind {
        Write,  // put or delete: one reply frame
        Get,    // a reply frame, then content into `sink`
        // A put whose content stream failed half way: its message was ended
        // short, so its reply cannot be trusted to mean anything; the reader
        // gives the connection up when it comes to it. The result is set.
        Unfinished,
    };

    PendingSlot(Kind k, std::stop_token s) : kind(k), stop(std::move(s)) {}

    const Kind kind;
    const std::stop_token stop;
    // The connection the request may still be held on (its bytes not yet
    // written): sent out before anyone waits for the reply.
    std::weak_ptr<net::WebSocket> conn;
    std::string path;
    ContentSink* sink = nullptr;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;

    // Guards what follows, and every call into `sink`: once `abandoned` is
    // set under it, the sink is never called again.
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    bool abandoned = false;
    std::optional<base::Result<WriteReply>> write;
    std::optional<base::Result<FileEntry>> got;

    template <class T>
    std::optional<base::Result<T>>& result() {
        if constexpr (std::is_same_v<T, WriteReply>) {
            return write;
        } else {
            return got;
        }
    }

    template <class T>
    void complete(base::Result<T> r) {
        std::lock_guard lock(mu);
        if (done) {
            return;
        }
        result<T>() = std::move(r);
        done = true;
        cv.notify_all();
    }

    void completeWith(const base::Error& e) {
        if (kind == Kind::Get) {
            complete<FileEntry>(base::fail(e));
        } else {
            complete<WriteReply>(base::fail(e));
        }
    }
};

}  // namespace detail

namespace {

using detail::PendingSlot;

// Upload pieces: large enough to keep the socket busy, small enough to stay
// out of the way of memory.
constexpr std::size_t kUploadPiece = 256 * 1024;
constexpr std::string_view kUnfinished = "an unfinished upload";
constexpr std::string_view kSerialVariable = "VORNLET_SYNC_SERIAL";

base::Error fixed(base::ErrorKind kind, std::string_view text) { return base::Error(kind, std::string(text)); }

// -1 until the environment has been read, then 0 or 1.
std::atomic<int> gSerial{-1};

// The pipeline's requests are sent with Sending::MayWait, so that several
// go out in one write; whoever is about to wait for a reply sends what is
// held first: the reader before it reads the next one (unless the sender
// is writing just then), whoever awaits a Pending or room in the window
// before that wait. A failure to send it ends the connection: the replies
// waited for can then never come, and the reader meets the end.
void flushHeld(const std::weak_ptr<net::WebSocket>& weak, bool wait = true) {
    if (auto conn = weak.lock()) {
        if (!(wait ? conn->flush() : conn->tryFlush())) {
            conn->close();
        }
    }
}

// A get's sink as the reader thread feeds it: not one call once the
// request's Pending has been dropped or given up waiting.
class GuardedSink final : public ContentSink {
public:
    explicit GuardedSink(PendingSlot& slot) : slot_(slot) {}
    base::Status begin(const FileEntry& entry) override {
        std::lock_guard lock(slot_.mu);
        if (slot_.abandoned) {
            return base::fail(base::Error::canceled());
        }
        return slot_.sink->begin(entry);
    }
    base::Status write(std::string_view piece) override {
        std::lock_guard lock(slot_.mu);
        if (slot_.abandoned) {
            return base::fail(base::Error::canceled());
        }
        return slot_.sink->write(piece);
    }

private:
    PendingSlot& slot_;
};

wsReq putRequest(const LocalEntry& entry) {
    wsReq req;
    req.Op = "put";
    req.Entry.Path = entry.Path;
    req.Entry.Size = entry.Size;
    req.Entry.SHA256 = entry.CurrentSHA256;
    req.BaseRevision = entry.BaseRevision;
    return req;
}

wsReq getRequest(std::string_view path) {
    wsReq req;
    req.Op = "get";
    req.Path = path;
    return req;
}

wsReq deleteRequest(const LocalEntry& entry) {
    wsReq req;
    req.Op = "delete";
    req.Entry.Path = entry.Path;
    req.BaseRevision = entry.BaseRevision;
    return req;
}

std::uint64_t sizeOf(std::int64_t size) { return size < 0 ? 0 : static_cast<std::uint64_t>(size); }

// Whether `more` still fits beside `held` within `bound`.
bool fits(std::uint64_t held, std::uint64_t more, std::uint64_t bound) { return held <= bound && more <= bound - held; }

}  // namespace

bool serialRequests() {
    int v = gSerial.load();
    if (v < 0) {
        int unknown = -1;
        gSerial.compare_exchange_strong(unknown, platform::getEnv(kSerialVariable) == "1" ? 1 : 0);
        v = gSerial.load();
    }
    return v == 1;
}

void goSerial() { gSerial.store(1); }

void resetSerialRequestsForTest() { gSerial.store(-1); }

// ---- Pending ----

template <class T>
Pending<T>::Pending() = default;

template <class T>
Pending<T>::Pending(std::shared_ptr<detail::PendingSlot> slot) : slot_(std::move(slot)) {}

template <class T>
Pending<T>::Pending(Pending&&) noexcept = default;

template <class T>
Pending<T>& Pending<T>::operator=(Pending&& other) noexcept {
    if (this != &other) {
        if (slot_) {
            std::lock_guard lock(slot_->mu);
            slot_->abandoned = true;
        }
        slot_ = std::move(other.slot_);
    }
    return *this;
}

template <class T>
Pending<T>::~Pending() {
    if (slot_) {
        std::lock_guard lock(slot_->mu);
        slot_->abandoned = true;
    }
}

template <class T>
Pending<T> Pending<T>::completed(base::Result<T> result) {
    auto slot = std::make_shared<detail::PendingSlot>(
        std::is_same_v<T, FileEntry> ? detail::PendingSlot::Kind::Get : detail::PendingSlot::Kind::Write,
        std::stop_token{});
    slot->template complete<T>(std::move(result));
    return Pending(std::move(slot));
}

template <class T>
base::Result<T> Pending<T>::await() {
    if (!slot_) {
        return base::fail(base::ErrorKind::Invalid, "sync: awaiting a request that was never made");
    }
    std::shared_ptr<detail::PendingSlot> slot = std::move(slot_);
    std::unique_lock lock(slot->mu);
    if (!slot->done) {
        lock.unlock();
        flushHeld(slot->conn);
        lock.lock();
    }
    if (!slot->cv.wait(lock, slot->stop, [&slot] { return slot->done; })) {
        // The connection is being closed by the same stop; the sink must not
        // see anything more from here on.
        slot->abandoned = true;
        return base::fail(base::Error::canceled());
    }
    slot->abandoned = true;
    return std::move(*slot->template result<T>());
}

template <class T>
bool Pending<T>::ready() const {
    if (!slot_) {
        return false;
    }
    std::lock_guard lock(slot_->mu);
    return slot_->done;
}

template class Pending<WriteReply>;
template class Pending<FileEntry>;

// ---- SyncTransport: the pipelined form over the synchronous one ----

std::size_t SyncTransport::Window() const { return serialRequests() ? 1 : PipelineWindow{}.requests; }

Pending<WriteReply> SyncTransport::SubmitPut(const LocalEntry& entry, ContentSource& content) {
    return Pending<WriteReply>::completed(Put(entry, content));
}

Pending<FileEntry> SyncTransport::SubmitGet(std::string_view path, ContentSink& sink, std::int64_t) {
    return Pending<FileEntry>::completed(Get(path, sink));
}

Pending<WriteReply> SyncTransport::SubmitDelete(const LocalEntry& entry) {
    return Pending<WriteReply>::completed(Delete(entry));
}

// ---- wsTransport ----

struct wsTransport::Guard {
    std::stop_callback<std::function<void()>> callback;
    Guard(std::stop_token stop, std::function<void()> f) : callback(std::move(stop), std::move(f)) {}
};

wsTransport::wsTransport(std::shared_ptr<net::WebSocket> conn, std::stop_token stop)
    : conn_(std::move(conn)), stop_(stop) {
    // Registered at once: a context that has already ended closes the
    // connection right here, and every operation then fails promptly.
    onStop_ = std::make_unique<Guard>(std::move(stop), [c = conn_] { c->close(); });
}

wsTransport::~wsTransport() {
    onStop_.reset();
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    if (conn_) {
        conn_->close();
    }
    if (reader_.joinable()) {
        reader_.request_stop();
        reader_.join();
    }
    // Pendings may outlive the transport; none may wait for ever.
    failInFlight(base::Error(base::ErrorKind::Network, "sync: connection closed"), false);
}

base::Status wsTransport::Close() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    conn_->close();
    return {};
}

const base::Error* wsTransport::unusableLocked() const {
    if (broken_) {
        return &*broken_;
    }
    return refused_ ? &*refused_ : nullptr;
}

base::Status wsTransport::usable() const {
    std::lock_guard lock(mu_);
    if (const base::Error* e = unusableLocked()) {
        return base::fail(*e);
    }
    return {};
}

base::Status wsTransport::send(const wsReq& req) { return send(req, net::Sending::Now); }

base::Status wsTransport::send(const wsReq& req, net::Sending when) {
    return conn_->send(net::MessageType::Text, encodeRequest(req), when);
}

std::unexpected<base::Error> wsTransport::giveUp(std::string_view why, base::Error cause) {
    {
        std::lock_guard lock(mu_);
        if (!broken_) {
            broken_ = base::Error::wrap("sync: connection given up after " + std::string(why) + ": " + cause.message(),
                                        cause);
        }
    }
    conn_->close();
    return base::fail(std::move(cause));
}

base::Result<wsResp> wsTransport::readFrame(bool* lost) {
    auto msg = conn_->receive(kMaxFrameBytes);
    if (!msg) {
        // A frame too long to hold, or any other fault of the peer's at the
        // WebSocket level: nothing later on this connection can be trusted.
        if (msg.error().kind() == base::ErrorKind::Protocol) {
            return giveUp("a faulty frame", msg.error());
        }
        if (lost != nullptr) {
            *lost = true;
        }
        return base::fail(msg.error());
    }
    return decodeReply(msg->data);
}

base::Result<WriteReply> wsTransport::readWriteReply(bool* lost) {
    auto frame = readFrame(lost);
    if (!frame) {
        return base::fail(frame.error());
    }
    if (frame->Op == "reject") {
        // An empty reason must not read as "accepted at revision 0".
        return WriteReply{0, frame->Reason.empty() ? std::string(kReasonUnspecified) : frame->Reason};
    }
    return WriteReply{frame->Revision, {}};
}

base::Result<std::string> wsTransport::Hello(std::string_view device) {
    if (auto st = awaitIdle(); !st) {
        return base::fail(st.error());
    }
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    wsReq req;
    req.Op = "hello";
    req.Device = device;
    if (auto st = send(req); !st) {
        return base::fail(st.error());
    }
    // The service does not answer hello; the next frame answers manifest.
    return mode_;
}

base::Result<std::vector<FileEntry>> wsTransport::Manifest() {
    if (auto st = awaitIdle(); !st) {
        return base::fail(st.error());
    }
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    wsReq req;
    req.Op = "manifest";
    if (auto st = send(req); !st) {
        return base::fail(st.error());
    }
    auto frame = readFrame();
    if (!frame) {
        return base::fail(frame.error());
    }
    return std::move(frame->Entries);
}

base::Status wsTransport::sendPut(const LocalEntry& entry, ContentSource& content, PutSent& sent, net::Sending when) {
    // The put frame goes out with the content's first piece.
    auto writer = conn_->beginBinary(encodeRequest(putRequest(entry)), when);
    if (!writer) {
        return base::fail(writer.error());
    }
    sent.begun = true;
    if (!uploadBuffer_) {
        uploadBuffer_ = std::make_unique_for_overwrite<char[]>(kUploadPiece);
    }
    const std::span<char> buf(uploadBuffer_.get(), kUploadPiece);
    for (;;) {
        auto n = content.read(buf);
        if (!n) {
            sent.contentFailed = true;
            (void)writer->end();
            return base::fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto st = writer->write(std::string_view(buf.data(), *n)); !st) {
            return st;
        }
    }
    return writer->end();
}

base::Result<WriteReply> wsTransport::Put(const LocalEntry& entry, ContentSource& content) {
    if (auto st = awaitIdle(); !st) {
        return base::fail(st.error());
    }
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    PutSent sent;
    if (auto st = sendPut(entry, content, sent, net::Sending::Now); !st) {
        // Once the message began, a failure leaves the service's answer to
        // this request unread, so no later reply could be trusted to belong
        // to its request: the transport is given up for the round.
        if (!sent.begun) {
            return base::fail(st.error());
        }
        return giveUp(kUnfinished, st.error());
    }
    return readWriteReply();
}

base::Result<FileEntry> wsTransport::readFile(std::string_view path, ContentSink& sink, bool* lost) {
    auto frame = readFrame(lost);
    if (!frame) {
        // A "file" reply is followed by content; one that cannot be read
        // leaves unknown whether content follows, so the next frame read
        // could be that content taken for the next reply.
        if (!usable()) {
            return base::fail(frame.error());
        }
        return giveUp("an unreadable reply to get", frame.error());
    }
    if (frame->Op != "file" || !frame->Entry) {
        return base::fail(fixed(base::ErrorKind::Rejected, kErrGetRejected));
    }
    const FileEntry& entry = *frame->Entry;
    const std::uint64_t announced = sizeOf(entry.Size);
    std::uint64_t received = 0;
    bool begun = false;
    bool overrun = false;
    // The failure was this side's (the sink, or the message's kind), and
    // the connection stays usable.
    bool ours = false;
    auto type = conn_->receiveInto([&](net::MessageType t, std::string_view piece) -> base::Status {
        if (t != net::MessageType::Binary) {
            ours = true;
            return base::fail(fixed(base::ErrorKind::Protocol, kErrExpectedContent));
        }
        if (piece.size() > announced - received) {
            // Not one byte past the size goes to the sink, and not one more
            // is read: the rest could be endless.
            overrun = true;
            conn_->close();
            return base::fail(base::ErrorKind::Protocol, "sync: content of " + std::string(path) +
                                                             " runs past its announced size of " +
                                                             std::to_string(announced) + " bytes");
        }
        received += piece.size();
        if (!begun) {
            begun = true;
            if (auto st = sink.begin(entry); !st) {
                ours = true;
                return st;
            }
        }
        if (piece.empty()) {
            return {};
        }
        auto st = sink.write(piece);
        ours = ours || !st;
        return st;
    });
    if (!type) {
        if (overrun) {
            return giveUp("content past its announced size", type.error());
        }
        if (!ours && lost != nullptr) {
            *lost = true;
        }
        return base::fail(type.error());
    }
    if (!begun) {
        // An empty binary message need not produce a piece at all.
        if (auto st = sink.begin(entry); !st) {
            return base::fail(st.error());
        }
    }
    return entry;
}

base::Result<FileEntry> wsTransport::Get(std::string_view path, ContentSink& sink) {
    if (auto st = awaitIdle(); !st) {
        return base::fail(st.error());
    }
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    if (auto st = send(getRequest(path)); !st) {
        return base::fail(st.error());
    }
    return readFile(path, sink);
}

base::Result<WriteReply> wsTransport::Delete(const LocalEntry& entry) {
    if (auto st = awaitIdle(); !st) {
        return base::fail(st.error());
    }
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    if (auto st = send(deleteRequest(entry)); !st) {
        return base::fail(st.error());
    }
    return readWriteReply();
}

// ---- wsTransport: the pipeline ----
//
// The calling thread sends; the reader thread reads. A request joins
// inFlight_ once it has been sent whole, and the reader takes the replies
// for inFlight_'s requests in that order, so each reply meets its request.
// Nothing else reads while anything is in flight: the synchronous calls
// wait until inFlight_ is empty, and the reader waits (not reading) while
// it is.

std::size_t wsTransport::Window() const { return serialRequests() ? 1 : std::max<std::size_t>(window_.requests, 1); }

base::Status wsTransport::awaitRoom(std::uint64_t upload, std::uint64_t download) {
    std::unique_lock lock(mu_);
    auto room = [&] {
        if (unusableLocked() != nullptr || inFlight_.empty()) {
            return true;
        }
        return !serialRequests() && inFlight_.size() < window_.requests &&
               fits(uploadInFlight_, upload, window_.uploadBytes) &&
               fits(downloadInFlight_, download, window_.downloadBytes);
    };
    if (!room()) {
        // The room comes with replies to what may still be held here.
        lock.unlock();
        flushHeld(conn_);
        lock.lock();
    }
    const bool woke = changed_.wait(lock, stop_, room);
    if (!woke) {
        return base::fail(base::Error::canceled());
    }
    if (const base::Error* e = unusableLocked()) {
        return base::fail(*e);
    }
    return {};
}

base::Status wsTransport::awaitIdle() {
    flushHeld(conn_);
    std::unique_lock lock(mu_);
    // With anything still in flight the reader may be receiving: the call
    // must not receive beside it.
    if (!changed_.wait(lock, stop_, [this] { return inFlight_.empty(); })) {
        return base::fail(base::Error::canceled());
    }
    return {};
}

void wsTransport::enqueue(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    if (readerDone_ || broken_) {
        // The connection is gone; the reader has ended or will before it
        // could come to this one. (An unfinished upload's result is set.)
        // RACE: the reader can meet the lost connection while this request
        // is still being sent; it went out with the others in flight and
        // fails as they did, and more than one was in flight.
        if (inFlightFailedWith_ && inFlightFailureCounts_ && !closing_ && !stop_.stop_requested()) {
            goSerial();
        }
        slot->completeWith(inFlightFailedWith_ ? *inFlightFailedWith_
                           : broken_           ? *broken_
                                               : base::Error(base::ErrorKind::Network, "sync: connection closed"));
        return;
    }
    inFlight_.push_back(slot);
    uploadInFlight_ += slot->upload;
    downloadInFlight_ += slot->download;
    if (!reader_.joinable()) {
        reader_ = std::jthread([this](std::stop_token stop) { readReplies(std::move(stop)); });
    }
    changed_.notify_all();
}

void wsTransport::sendFailed(const base::Error& cause) {
    {
        std::lock_guard lock(mu_);
        // With this request, more than one was in flight when the
        // connection failed.
        if (!inFlight_.empty() && !closing_ && !stop_.stop_requested()) {
            goSerial();
        }
    }
    // What is in flight fails as the reader meets the closed connection.
    (void)giveUp("a failed send", cause);
}

void wsTransport::failInFlight(const base::Error& cause, bool countsAsFailure) {
    std::lock_guard lock(mu_);
    if (countsAsFailure && inFlight_.size() > 1 && !closing_ && !stop_.stop_requested()) {
        goSerial();
    }
    if (!broken_) {
        broken_ = base::Error::wrap("sync: connection given up after a lost connection: " + cause.message(), cause);
    }
    for (const auto& slot : inFlight_) {
        slot->completeWith(cause);
    }
    inFlightFailedWith_ = cause;
    inFlightFailureCounts_ = countsAsFailure;
    readerDone_ = true;
    inFlight_.clear();
    uploadInFlight_ = 0;
    downloadInFlight_ = 0;
    changed_.notify_all();
}

void wsTransport::readReplies(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<Slot> slot;
        {
            std::unique_lock lock(mu_);
            if (!changed_.wait(lock, stop, [this] { return !inFlight_.empty(); })) {
                return;
            }
            slot = inFlight_.front();
        }
        if (slot->kind == Slot::Kind::Unfinished) {
            // Every reply before it has been read and paired; its own could
            // not be, nor any after it.
            std::optional<base::Error> cause;
            {
                std::lock_guard lock(slot->mu);
                cause = slot->write->error();
            }
            (void)giveUp(kUnfinished, *cause);
            std::optional<base::Error> broken;
            {
                std::lock_guard lock(mu_);
                broken = broken_;
            }
            failInFlight(*broken, false);
            return;
        }
        flushHeld(conn_, false);
        bool lost = false;
        std::optional<base::Result<FileEntry>> got;
        std::optional<base::Result<WriteReply>> written;
        std::optional<base::Error> failure;
        if (slot->kind == Slot::Kind::Get) {
            GuardedSink sink(*slot);
            got = readFile(slot->path, sink, &lost);
            if (!*got) {
                failure = got->error();
            }
        } else {
            written = readWriteReply(&lost);
            if (!*written) {
                failure = written->error();
            }
        }
        std::optional<base::Error> gone;
        {
            std::lock_guard lock(mu_);
            if (lost) {
                gone = failure;
                if (!broken_) {
                    broken_ = base::Error::wrap(
                        "sync: connection given up after a lost connection: " + failure->message(), *failure);
                }
            } else if (broken_) {
                gone = broken_;
            }
            if (!gone) {
                inFlight_.pop_front();
                uploadInFlight_ -= slot->upload;
                downloadInFlight_ -= slot->download;
                changed_.notify_all();
            }
        }
        // Completed only now: whoever awaited it finds the connection's state
        // as it is after this reply.
        if (got) {
            slot->complete<FileEntry>(std::move(*got));
        } else {
            slot->complete<WriteReply>(std::move(*written));
        }
        if (gone) {
            // The connection is gone with this request still counted in
            // flight: the rest get the same error.
            failInFlight(*gone, true);
            return;
        }
    }
}

Pending<WriteReply> wsTransport::SubmitPut(const LocalEntry& entry, ContentSource& content) {
    auto slot = std::make_shared<Slot>(Slot::Kind::Write, stop_);
    slot->conn = conn_;
    slot->upload = sizeOf(entry.Size);
    if (auto st = awaitRoom(slot->upload, 0); !st) {
        return Pending<WriteReply>::completed(base::fail(st.error()));
    }
    PutSent sent;
    if (auto st = sendPut(entry, content, sent, net::Sending::MayWait); !st) {
        if (!sent.contentFailed) {
            sendFailed(st.error());
            return Pending<WriteReply>::completed(base::fail(st.error()));
        }
        // The file failed, not the connection: the requests before this one
        // still get their replies, and then the connection is given up.
        auto unfinished = std::make_shared<Slot>(Slot::Kind::Unfinished, stop_);
        unfinished->complete<WriteReply>(base::fail(st.error()));
        {
            std::lock_guard lock(mu_);
            if (!refused_) {
                refused_ = base::Error::wrap(
                    "sync: connection given up after " + std::string(kUnfinished) + ": " + st.error().message(),
                    st.error());
            }
        }
        enqueue(unfinished);
        return Pending<WriteReply>(std::move(unfinished));
    }
    enqueue(slot);
    return Pending<WriteReply>(std::move(slot));
}

Pending<FileEntry> wsTransport::SubmitGet(std::string_view path, ContentSink& sink, std::int64_t expectedSize) {
    auto slot = std::make_shared<Slot>(Slot::Kind::Get, stop_);
    slot->conn = conn_;
    slot->path = path;
    slot->sink = &sink;
    slot->download = sizeOf(expectedSize);
    if (auto st = awaitRoom(0, slot->download); !st) {
        return Pending<FileEntry>::completed(base::fail(st.error()));
    }
    if (auto st = send(getRequest(path), net::Sending::MayWait); !st) {
        sendFailed(st.error());
        return Pending<FileEntry>::completed(base::fail(st.error()));
    }
    enqueue(slot);
    return Pending<FileEntry>(std::move(slot));
}

Pending<WriteReply> wsTransport::SubmitDelete(const LocalEntry& entry) {
    auto slot = std::make_shared<Slot>(Slot::Kind::Write, stop_);
    slot->conn = conn_;
    if (auto st = awaitRoom(0, 0); !st) {
        return Pending<WriteReply>::completed(base::fail(st.error()));
    }
    if (auto st = send(deleteRequest(entry), net::Sending::MayWait); !st) {
        sendFailed(st.error());
        return Pending<WriteReply>::completed(base::fail(st.error()));
    }
    enqueue(slot);
    return Pending<WriteReply>(std::move(slot));
}

base::Result<std::unique_ptr<wsTransport>> DialSync(std::stop_token stop, std::string_view url,
                                                    std::string_view token) {
    return DialSync(std::move(stop), url, token, net::DialOptions{});
}

base::Result<std::unique_ptr<wsTransport>> DialSync(std::stop_token stop, std::string_view url, std::string_view token,
                                                    const net::DialOptions& options) {
    net::Headers headers{{"Authorization", "Bearer " + std::string(token)}};
    auto conn = net::WebSocket::dial(stop, url, headers, options);
    if (!conn) {
        return base::fail(conn.error());
    }
    std::unique_ptr<wsTransport> t(new wsTransport(std::move(*conn), std::move(stop)));
    auto frame = t->readFrame();
    if (!frame || frame->Op != "auth_ok") {
        // The read error is dropped on purpose: the caller only needs to know
        // that this connection is no good and its credentials need a refresh.
        (void)t->Close();
        return base::fail(fixed(base::ErrorKind::Protocol, kErrAuthHandshake));
    }
    t->mode_ = std::move(frame->Mode);
    return t;
}

}  // namespace vornlet::sync
