// The WebSocket client above the frame, the same on every system: the dial's
// checks, which thread may send when, a receive's message assembled from
// frames, the answers to pings and close frames, the limits, the watch over
// a silent peer, and the words of every error. The frames themselves come
// and go through wsnative.h.
#include "internal/net/websocket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/net/wsdial.h"
#include "internal/net/wsmessage.h"
#include "internal/net/wsnative.h"

namespace vornlet::net {

using base::Error;
using base::ErrorKind;

namespace {

using Clock = std::chrono::steady_clock;

// How long the close reply to a peer's close frame may take to go out.
constexpr auto kClosingTimeout = std::chrono::seconds(5);

// A duration as the user reads it: whole seconds as such, else milliseconds.
std::string spoken(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) {
        return std::to_string(d.count() / 1000) + " s";
    }
    return std::to_string(d.count()) + " ms";
}

}  // namespace

namespace wsdetail {

struct Conn {
    // How the connection ended, if it has.
    enum End : int { Open, ClosedLocally, ClosedByPeer, PeerSilent };

    // Which way a call on the link waits.
    enum class Way { Receive, Send };

    wsnative::LinkPtr link;
    std::atomic<int> end{Open};

    // The send side: one whole message or one streaming writer at a time.
    std::mutex sendMu;
    std::condition_variable sendCv;
    bool sending = false;

    // The receive side: one receiver at a time.
    std::mutex recvMu;

    // The watch over a silent peer (see watch()); off when silenceLimit is 0.
    const std::chrono::milliseconds pingAfter;
    const std::chrono::milliseconds silenceLimit;
    std::mutex watchMu;
    std::condition_variable_any watchCv;
    int receivesWaiting = 0;                    // calls of a receive under way on the link
    int sendsWaiting = 0;                       // calls of a send under way on the link
    Clock::time_point receivingSince{};         // when receivesWaiting last went from 0 to 1
    Clock::time_point sendingSince{};           // when sendsWaiting last went from 0 to 1
    std::uint64_t taken = 0;                    // the peer's count of bytes taken, when last looked at
    Clock::time_point takenLooked{};            // when that was
    Clock::time_point takenMoved{};             // when that count was last seen to move
    std::optional<Clock::time_point> pingedAt;  // when the ping of the present silence went out
    Clock::time_point pingBegun{};              // when its write began: an answer comes after that
    bool watcherIdle = false;                   // the watch waits for a call to begin
    Clock::time_point watcherNext{};            // else when it looks again
    bool pingWanted = false;                    // a ping is due, but a write held the wire
    bool watcherWoken = false;
    // Last: stopped and joined before anything it uses goes.
    std::jthread watcher;

    Conn(wsnative::LinkPtr l, const DialOptions& options)
        : link(std::move(l)), pingAfter(options.pingAfter), silenceLimit(options.silenceLimit) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close(); }

    [[nodiscard]] bool isClosed() const { return end.load() != Open; }
    [[nodiscard]] bool watched() const { return silenceLimit.count() > 0; }

    void startWatch() {
        if (!watched()) {
            return;
        }
        watcher = std::jthread([this](std::stop_token stop) { watch(stop); });
    }

    // Ends the connection: no close frame; the peer sees it end. Every wait
    // ends at once, and every later operation fails.
    void close(End how = ClosedLocally) {
        int expected = Open;
        if (!end.compare_exchange_strong(expected, how)) {
            return;
        }
        wsnative::shut(*link);
        {
            std::lock_guard lk(sendMu);
            sendCv.notify_all();
        }
        std::lock_guard lk(watchMu);
        watcherWoken = true;
        watchCv.notify_all();
    }

    // Marks one call on the link as under way, for the watch.
    class Waiting {
    public:
        Waiting(Conn& c, Way way) : c_(c), way_(way) {
            if (!c_.watched()) {
                return;
            }
            std::lock_guard lk(c_.watchMu);
            int& waiting = way_ == Way::Receive ? c_.receivesWaiting : c_.sendsWaiting;
            if (waiting++ > 0) {
                return;
            }
            const Clock::time_point now = Clock::now();
            (way_ == Way::Receive ? c_.receivingSince : c_.sendingSince) = now;
            // Woken when this waiting needs a look sooner than planned: a
            // receive at its ping, a send at the first look at its progress.
            const Clock::time_point needed = now + (way_ == Way::Receive ? c_.pingAfter : c_.silenceLimit / 8);
            if (c_.watcherIdle || c_.watcherNext > needed) {
                c_.watcherWoken = true;
                c_.watchCv.notify_all();
            }
        }
        ~Waiting() {
            if (!c_.watched()) {
                return;
            }
            std::lock_guard lk(c_.watchMu);
            --(way_ == Way::Receive ? c_.receivesWaiting : c_.sendsWaiting);
            // The wire is free for the ping that had to wait.
            if (way_ == Way::Send && c_.pingWanted && c_.sendsWaiting == 0) {
                c_.watcherWoken = true;
                c_.watchCv.notify_all();
            }
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        Conn& c_;
        Way way_;
    };

    // The watch. A peer is judged only while a call waits on the link, and
    // only by bytes that move: a caller busy elsewhere (hashing, writing a
    // file) is no fault of the peer's. Each way's silence is measured from
    // the later of its last bytes and the start of its present waiting.
    //
    // A waiting send is judged by its own progress: no ping can pass the
    // frame it is writing, and none is needed. The peer's count of bytes
    // taken, looked at eight times per silence limit, shows that progress
    // while the write itself cannot; it is read only while a send waits,
    // since the peer's system acknowledges our pings too, also for a
    // program that no longer reads.
    //
    // A waiting receive is judged only once a ping went out unanswered, as
    // a peer may rightly say nothing for long; the pong is read by that
    // receive. Only bytes received count for it: what we send proves
    // nothing of the peer while it sits in our system's buffer.
    void watch(const std::stop_token& stop) {
        std::unique_lock lk(watchMu);
        while (!stop.stop_requested() && !isClosed()) {
            std::optional<Clock::time_point> next;  // when to look again; none: when a call begins
            auto lookAt = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
            const Clock::time_point now = Clock::now();
            if (sendsWaiting > 0) {
                // The first look in a waiting only sets the mark: a move
                // seen then may be from before it.
                const std::uint64_t t = wsnative::bytesTaken(*link);
                if (t != taken && takenLooked >= sendingSince) {
                    takenMoved = now;
                }
                taken = t;
                takenLooked = now;
                const Clock::time_point quietSince = std::max({sendingSince, wsnative::lastSent(*link), takenMoved});
                if (now >= quietSince + silenceLimit) {
                    lk.unlock();
                    close(PeerSilent);
                    return;
                }
                lookAt(std::min(quietSince + silenceLimit, now + silenceLimit / 8));
            }
            if (receivesWaiting > 0 && wsnative::canPing()) {
                const Clock::time_point quietSince = std::max(receivingSince, wsnative::lastReceived(*link));
                // RACE: the pong can be read before the watch notes that
                // the ping went out; judged by when the write began, it is
                // never mistaken for a byte from before the ping.
                if (pingedAt && pingBegun < quietSince) {
                    pingedAt.reset();  // answered, or that waiting ended: its silence is over
                }
                if (pingedAt) {
                    // The answer had the rest of the limit, and at least that
                    // long after a ping that had to wait for the wire.
                    const Clock::time_point deadAt =
                        std::max(quietSince + silenceLimit, *pingedAt + (silenceLimit - pingAfter));
                    if (now >= deadAt) {
                        lk.unlock();
                        close(PeerSilent);
                        return;
                    }
                    lookAt(deadAt);
                } else if (now < quietSince + pingAfter) {
                    lookAt(quietSince + pingAfter);
                } else if (!pingWanted || sendsWaiting == 0) {
                    // Tried again at once when the write that held the wire
                    // has ended meanwhile.
                    if (ping(lk, now) || sendsWaiting == 0) {
                        continue;
                    }
                }
            }
            watcherIdle = !next;
            watcherNext = next.value_or(Clock::time_point::max());
            watcherWoken = false;
            auto woken = [&] { return watcherWoken || isClosed(); };
            if (next) {
                watchCv.wait_until(lk, stop, *next, woken);
            } else {
                watchCv.wait(lk, stop, woken);
            }
            watcherIdle = false;
        }
    }

    // Sends the ping of the present silence, `lk` let go meanwhile. False
    // when a write holds the wire: its end wakes the watch to try again.
    bool ping(std::unique_lock<std::mutex>& lk, Clock::time_point now) {
        lk.unlock();
        const Clock::time_point begun = Clock::now();
        auto sent = wsnative::tryPing(*link, now + (silenceLimit - pingAfter));
        lk.lock();
        pingBegun = begun;
        pingWanted = sent && !*sent;
        if (pingWanted) {
            return false;
        }
        // Not sent in the time the answer had: the peer takes nothing, and
        // the ping is judged unanswered at once. Any other failure is the
        // waiting calls' to find; the ping counts as out.
        pingedAt = !sent && sent.error().kind == wsnative::Fault::Kind::TimedOut ? now : Clock::now();
        return true;
    }

    // Takes the send side; false when the connection was closed meanwhile.
    bool acquireSend() {
        std::unique_lock lk(sendMu);
        sendCv.wait(lk, [&] { return !sending || isClosed(); });
        if (sending || isClosed()) {
            return false;
        }
        sending = true;
        return true;
    }

    void releaseSend() {
        std::lock_guard lk(sendMu);
        sending = false;
        sendCv.notify_one();
    }

    [[nodiscard]] Error closedError(std::string_view op) const {
        const std::string prefix = "websocket: " + std::string(op) + ": ";
        switch (end.load()) {
            case PeerSilent:
                return Error(ErrorKind::Timeout, prefix + "the peer did not answer for " + spoken(silenceLimit));
            case ClosedByPeer:
                return Error(ErrorKind::Network, prefix + "connection closed by peer");
            default:
                return Error(ErrorKind::Network, prefix + "use of closed connection");
        }
    }

    // The error of a failed call, worded the same for every system. A
    // connection closed meanwhile explains the failure, whatever the call saw.
    [[nodiscard]] Error ioError(std::string_view op, const wsnative::Fault& f) {
        using Kind = wsnative::Fault::Kind;
        if (isClosed() || f.kind == Kind::Shut) {
            return closedError(op);
        }
        const std::string prefix = "websocket: " + std::string(op) + ": ";
        switch (f.kind) {
            case Kind::PeerEnded:
                return Error(ErrorKind::Network, prefix + "connection closed by peer");
            case Kind::TimedOut:
                return Error(ErrorKind::Timeout, prefix + "timed out");
            case Kind::Malformed:
                // A fault of the peer's: the connection is not to be read on.
                close();
                return Error(ErrorKind::Protocol, prefix + f.what);
            default:
                return Error(ErrorKind::Network, prefix + f.what, f.code);
        }
    }

    // A failure while receiving. The peer's end of the stream ends the
    // connection.
    [[nodiscard]] Error receiveError(const wsnative::Fault& f) {
        Error e = ioError("receive", f);
        if (f.kind == wsnative::Fault::Kind::PeerEnded) {
            close(ClosedByPeer);
        }
        return e;
    }

    [[nodiscard]] base::Status checked(std::string_view op, const wsnative::Done& r) {
        if (!r) {
            return std::unexpected(ioError(op, r.error()));
        }
        return {};
    }

    // Calls that write need the connection open; the send side must be held.
    base::Status sendGathered(unsigned opcode, bool fin, std::size_t n, bool mayWait) {
        if (isClosed()) {
            return std::unexpected(closedError("write"));
        }
        const Waiting w(*this, Way::Send);
        return checked("write", wsnative::sendGathered(*link, opcode, fin, n, mayWait));
    }

    base::Status sendMessage(MessageType type, std::string_view data, bool mayWait) {
        if (isClosed()) {
            return std::unexpected(closedError("send"));
        }
        const Waiting w(*this, Way::Send);
        return checked("send", wsnative::sendMessage(*link, type, data, mayWait));
    }

    // Sends the frames held. Needs no send side: only whole messages are
    // held, and none while a streamed one is under way.
    base::Status flushHeld(bool wait) {
        if (!wsnative::holds(*link)) {
            return {};
        }
        if (isClosed()) {
            return std::unexpected(closedError("send"));
        }
        const Waiting w(*this, Way::Send);
        return checked("send", wsnative::flushHeld(*link, wait));
    }

    base::Status sendBefore(std::string_view text) {
        if (isClosed()) {
            return std::unexpected(closedError("send"));
        }
        const Waiting w(*this, Way::Send);
        return checked("send", wsnative::sendBefore(*link, text));
    }

    wsnative::Got<FrameHead> readHead() {
        const Waiting w(*this, Way::Receive);
        return wsnative::readHead(*link);
    }

    wsnative::Got<std::string_view> readPayload(std::uint64_t left) {
        const Waiting w(*this, Way::Receive);
        return wsnative::readPayload(*link, left);
    }

    // A ping, pong or close frame, read whole. Gives the error that ends the
    // receive, or nothing to read on.
    std::optional<Error> onControl(const FrameHead& h) {
        std::string payload;
        for (std::uint64_t left = h.length; left > 0;) {
            auto piece = readPayload(left);
            if (!piece) {
                return receiveError(piece.error());
            }
            payload += *piece;
            left -= piece->size();
        }
        if (h.opcode == kOpPing) {
            const Waiting w(*this, Way::Send);
            if (auto st = checked("receive", wsnative::sendControl(*link, kOpPong, payload)); !st) {
                return st.error();
            }
            return std::nullopt;
        }
        if (h.opcode == kOpPong) {
            return std::nullopt;
        }
        // A close frame: answered with its code, then the connection ends.
        std::uint16_t code = 0;
        if (payload.size() >= 2) {
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
        }
        {
            const Waiting w(*this, Way::Send);
            (void)wsnative::sendControl(*link, kOpClose,
                                        std::string_view(payload).substr(0, payload.size() >= 2 ? 2 : 0),
                                        std::chrono::steady_clock::now() + kClosingTimeout);
        }
        close(ClosedByPeer);
        return Error(ErrorKind::Network, code != 0
                                             ? "websocket: receive: closed by peer with code " + std::to_string(code)
                                             : std::string("websocket: receive: connection closed by peer"));
    }

    base::Result<MessageType> receive(const WebSocket::Sink& sink, std::uint64_t maxSize) {
        std::lock_guard lk(recvMu);
        if (isClosed()) {
            return std::unexpected(closedError("receive"));
        }
        MessageTracker tracker(maxSize);
        MessageType type = MessageType::Binary;
        bool delivered = false;
        base::Status sinkStatus;
        // A failed read ends the receive; the sink's own error, when it
        // came first (it may have closed the connection), is the one told.
        auto readFailed = [&](Error e) -> std::unexpected<Error> {
            if (!sinkStatus) {
                return std::unexpected(sinkStatus.error());
            }
            return std::unexpected(std::move(e));
        };
        for (;;) {
            auto h = readHead();
            if (!h) {
                return readFailed(receiveError(h.error()));
            }
            const MessageTracker::Step step = tracker.next(*h);
            if (step.kind == MessageTracker::Step::Kind::Control) {
                if (auto e = onControl(*h)) {
                    return readFailed(*e);
                }
                continue;
            }
            if (step.kind == MessageTracker::Step::Kind::Fault) {
                // Not a message to read on: the rest of it, if any, cannot be
                // told from what follows.
                close();
                return readFailed(Error(ErrorKind::Protocol, "websocket: receive: " + step.fault));
            }
            type = step.type;
            for (std::uint64_t left = h->length; left > 0;) {
                auto piece = readPayload(left);
                if (!piece) {
                    return readFailed(receiveError(piece.error()));
                }
                // After a sink error the rest of the message is read and
                // dropped, so the next receive starts at a message boundary.
                if (sinkStatus) {
                    sinkStatus = sink(type, *piece);
                    delivered = true;
                }
                left -= piece->size();
            }
            if (step.last) {
                break;
            }
        }
        if (sinkStatus && !delivered) {
            sinkStatus = sink(type, {});
        }
        if (!sinkStatus) {
            return std::unexpected(sinkStatus.error());
        }
        return type;
    }
};

}  // namespace wsdetail

using wsdetail::Conn;

struct WebSocket::Impl {
    std::shared_ptr<Conn> conn;
    // A streaming writer may still hold the connection; it fails from here on.
    ~Impl() { conn->close(); }
};

// ---- MessageWriter ----

struct MessageWriter::State {
    std::shared_ptr<Conn> conn;
    bool ended = false;
    bool started = false;  // a frame of this message is out: the next is a continuation
    bool mayWait = false;  // the last frame may be held (Sending::MayWait)
    std::size_t used = 0;  // payload bytes gathered for the next frame

    base::Status flush(bool fin) {
        const unsigned opcode = started ? kOpContinuation : kOpBinary;
        started = true;
        return conn->sendGathered(opcode, fin, std::exchange(used, 0), fin && mayWait);
    }
};

MessageWriter::MessageWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageWriter::MessageWriter(MessageWriter&&) noexcept = default;

MessageWriter& MessageWriter::operator=(MessageWriter&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->ended) {
            (void)end();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

MessageWriter::~MessageWriter() {
    if (state_ && !state_->ended) {
        // Best effort: a final frame keeps the stream well-formed.
        (void)end();
    }
}

base::Status MessageWriter::write(std::string_view piece) {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: write: message already ended");
    }
    State& s = *state_;
    const std::size_t frame = wsnative::gatherSize();
    while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), frame - s.used);
        wsnative::gather(*s.conn->link, s.used, piece.substr(0, n));
        s.used += n;
        piece.remove_prefix(n);
        if (s.used == frame) {
            if (auto st = s.flush(false); !st) {
                return st;
            }
        }
    }
    return {};
}

base::Status MessageWriter::end() {
    if (!state_ || state_->ended) {
        return base::fail(ErrorKind::Invalid, "websocket: end: message already ended");
    }
    state_->ended = true;
    base::Status st = state_->flush(true);
    state_->conn->releaseSend();
    return st;
}

// ---- WebSocket ----

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

base::Result<std::shared_ptr<WebSocket>> WebSocket::dial(std::stop_token stop, std::string_view url,
                                                         const Headers& headers, const DialOptions& options) {
    auto plan = planDial(url, headers);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (stop.stop_requested()) {
        return std::unexpected(dialCanceled(*plan, {}));
    }
    if (options.silenceLimit.count() > 0 &&
        (options.pingAfter.count() <= 0 || options.pingAfter >= options.silenceLimit)) {
        return std::unexpected(Error(ErrorKind::Invalid, dialPrefix(*plan) + "ping after " + spoken(options.pingAfter) +
                                                             " is not within the " + spoken(options.silenceLimit) +
                                                             " silence limit"));
    }
    auto link = wsnative::open(stop, *plan, headers, options.handshakeTimeout);
    if (!link) {
        return std::unexpected(link.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->conn = std::make_shared<Conn>(std::move(*link), options);
    impl->conn->startWatch();
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

base::Status WebSocket::send(MessageType type, std::string_view data, Sending when) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        return std::unexpected(c.closedError("send"));
    }
    base::Status st = c.sendMessage(type, data, when == Sending::MayWait);
    c.releaseSend();
    return st;
}

base::Status WebSocket::flush() { return impl_->conn->flushHeld(true); }

base::Status WebSocket::tryFlush() { return impl_->conn->flushHeld(false); }

base::Result<MessageWriter> WebSocket::beginBinary(std::string_view leadingText, Sending when) {
    Conn& c = *impl_->conn;
    if (!c.acquireSend()) {
        return std::unexpected(c.closedError("send"));
    }
    if (!leadingText.empty()) {
        if (auto st = c.sendBefore(leadingText); !st) {
            c.releaseSend();
            return std::unexpected(st.error());
        }
    }
    auto state = std::make_unique<MessageWriter::State>();
    state->conn = impl_->conn;
    state->mayWait = when == Sending::MayWait;
    return MessageWriter(std::move(state));
}

base::Result<MessageType> WebSocket::receiveInto(const Sink& sink) { return impl_->conn->receive(sink, kNoLimit); }

base::Result<Message> WebSocket::receive(std::uint64_t maxSize) {
    Message m;
    auto type = impl_->conn->receive(
        [&m](MessageType, std::string_view piece) -> base::Status {
            m.data.append(piece);
            return {};
        },
        maxSize);
    if (!type) {
        return std::unexpected(type.error());
    }
    m.type = *type;
    return m;
}

void WebSocket::close() { impl_->conn->close(); }

}  // namespace vornlet::net
