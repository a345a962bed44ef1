// The sync endpoint: JSON frames as text messages, file contents as binary
// messages, the requests answered in their order. Contents travel between
// the socket and the disk piece by piece, never whole in memory.
//
// Group commit: while a client has further requests on their way (it sends
// ahead of the replies), consecutive uploads are received and written but
// committed together, with one flush and one database transaction for the
// lot, and only then answered, in order. An upload is acknowledged only
// once it is durable, as when each is committed alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "devserver/endpoints.h"
#include "internal/base/json.h"

namespace vornlet::devserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::size_t kChunk = 256 * 1024;
// Frames are small JSON objects; contents have no limit.
constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
// Uploads committed together at most, by count and by content.
constexpr std::size_t kMaxBatch = 256;
constexpr std::int64_t kMaxBatchBytes = std::int64_t{32} << 20;
// More than a lone control frame (a ping or a close, at most 131 bytes, a
// little more inside a TLS record) must be waiting before an upload's
// commit is put off for the next request: a client that sends one request
// at a time sends nothing else before its reply.
constexpr std::size_t kMoreThanControl = 256;

struct FrameEntry {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    std::int64_t revision = 0;
    bool deleted = false;
};

struct Frame {
    std::string op;
    std::string path;
    FrameEntry entry;
    std::int64_t baseRevision = 0;
};

base::Status decodeFrame(std::string_view text, Frame& f) {
    auto json = base::parseFirstJson(text);
    if (!json) {
        return base::fail(json.error());
    }
    if (!json->is_object()) {
        return base::fail(base::ErrorKind::Decode, "frame is not an object");
    }
    base::FieldDecoder d("frame");
    d.field("op", f.op).field("path", f.path).field("base_revision", f.baseRevision);
    d.custom("entry", [&f](const base::Json& v) -> std::optional<base::Error> {
        base::FieldDecoder e("entry");
        e.field("path", f.entry.path)
            .field("size", f.entry.size)
            .field("sha256", f.entry.sha256)
            .field("revision", f.entry.revision)
            .field("deleted", f.entry.deleted);
        if (auto st = e.apply(v); !st) {
            return st.error();
        }
        return std::nullopt;
    });
    return d.apply(*json);
}

void writeEntry(base::JsonWriter& w, const StoredFile& f) {
    w.beginObject()
        .key("path")
        .value(f.path)
        .key("size")
        .value(f.size)
        .key("sha256")
        .value(f.sha256)
        .key("revision")
        .value(f.revision)
        .key("deleted")
        .value(f.deleted)
        .endObject();
}

std::string rejectFrame(std::string_view reason) {
    base::JsonWriter w;
    w.beginObject().key("op").value("reject").key("reason").value(reason).endObject();
    return w.take();
}

std::string okFrame(std::int64_t revision) {
    base::JsonWriter w;
    w.beginObject().key("op").value("ok").key("revision").value(revision).endObject();
    return w.take();
}

// Holds back partial segments on a TCP socket while it lives (TCP_CORK),
// so that several small frames written one after another leave together;
// its end sends what is held. -1 holds nothing back. Only a hint: a socket
// that refuses it sends as before.
class Cork {
public:
    explicit Cork(int fd) : fd_(fd) { set(1); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;
    ~Cork() { set(0); }

private:
    void set(int on) const {
        if (fd_ >= 0) {
            (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        }
    }
    int fd_;
};

// Hashes an upload's pieces on a thread of its own, so that receiving and
// writing the next piece (TLS, unmasking, the copy into the page cache)
// overlap with hashing the one before: on one thread they take turns, and a
// large upload costs their sum. One piece is in hand at a time.
class PieceHasher {
public:
    PieceHasher() : worker_([this](std::stop_token stop) { work(std::move(stop)); }) {}
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;
    // Hands a piece over once the one before is hashed. Its bytes must stay
    // untouched until the next submit() or wait() returns.
    void submit(Upload& upload, std::string_view piece) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !busy_; });
        upload_ = &upload;
        piece_ = piece;
        busy_ = true;
        cv_.notify_all();
    }

    // Waits until the piece in hand is hashed.
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !busy_; });
    }

private:
    void work(std::stop_token stop) {
        std::unique_lock lock(mu_);
        for (;;) {
            if (!cv_.wait(lock, stop, [this] { return busy_; })) {
                return;
            }
            lock.unlock();
            upload_->hash(piece_);
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    Upload* upload_ = nullptr;
    std::string_view piece_;
    bool busy_ = false;
    // Last, so it is joined before the rest goes; its wait observes the stop
    // the thread's destructor requests.
    std::jthread worker_;
};

template <class S>
class SyncSession {
public:
    SyncSession(Service& svc, WsStream<S>& ws) : svc_(svc), ws_(ws), chunk_(kChunk) {}

    void run() {
        {
            base::JsonWriter w;
            w.beginObject()
                .key("op")
                .value("auth_ok")
                .key("mode")
                .value(svc_.cleanup ? "cleanup" : "normal")
                .endObject();
            if (!sendText(w.take())) {
                return;
            }
        }
        for (;;) {
            beast::flat_buffer buffer(kMaxFrame);
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                // Clients end a round by dropping the connection (over TLS
                // without close_notify); that is the normal end.
                if (ec != websocket::error::closed && ec != asio::error::eof &&
                    ec != asio::ssl::error::stream_truncated && ec != asio::error::connection_reset) {
                    logLine("sync: read: " + ec.message());
                }
                return;
            }
            if (ws_.got_binary()) {
                logLine("sync: content without a request; closing");
                ws_.close(websocket::close_code::policy_error, ec);
                return;
            }
            const auto data = buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (!handle(text)) {
                return;
            }
        }
    }

private:
    // False when the connection is no longer usable.
    bool handle(std::string_view text) {
        Frame f;
        const auto decoded = decodeFrame(text, f);
        // Every other reply comes after those of the uploads before it.
        if ((!decoded || f.op != "put") && !commitQueued()) {
            return false;
        }
        if (!decoded) {
            logLine("sync: bad frame: " + decoded.error().message());
            if (f.op == "put" && !drainContent()) {
                return false;
            }
            return sendText(rejectFrame("bad frame"));
        }
        if (f.op == "hello") {
            return true;
        }
        if (f.op == "manifest") {
            return manifest();
        }
        if (f.op == "put") {
            return put(f);
        }
        if (f.op == "get") {
            return get(f.path.empty() ? f.entry.path : f.path);
        }
        if (f.op == "delete") {
            return remove(f.entry.path.empty() ? f.path : f.entry.path, f.baseRevision);
        }
        return sendText(rejectFrame("unknown op"));
    }

    bool manifest() {
        auto entries = svc_.store->manifest();
        if (!entries) {
            // A reply frame without entries would read as an empty store, and
            // a client would act on it; only a failed read is safe.
            logLine("sync: manifest: " + entries.error().message());
            beast::error_code ec;
            ws_.close(websocket::close_reason(websocket::close_code::internal_error, "manifest failed"), ec);
            return false;
        }
        base::JsonWriter w;
        w.beginObject().key("op").value("manifest").key("entries").beginArray();
        for (const auto& e : *entries) {
            writeEntry(w, e);
        }
        w.endArray().endObject();
        return sendText(w.take());
    }

    bool put(const Frame& f) {
        const std::string& path = f.entry.path;
        std::string refusal;
        if (svc_.cleanup) {
            refusal = "cleanup";
        } else if (!isCanonicalPath(path)) {
            refusal = "invalid path";
        } else if (f.entry.size < 0) {
            refusal = "invalid size";
        } else {
            // Refused before a byte is written; checked again at the commit.
            refusal = svc_.store->spaceRefusal(path, f.entry.size);
        }
        std::unique_ptr<Upload> upload;
        if (refusal.empty()) {
            auto u = svc_.store->beginUpload(f.entry.size);
            if (u) {
                upload = std::move(*u);
            } else {
                logLine("sync: put " + path + ": " + u.error().message());
                refusal = "write failed";
            }
        }
        bool text = false;
        std::string writeError;
        if (!receiveContent(upload.get(), f.entry.size, text, writeError)) {
            return false;
        }
        if (refusal.empty() && text) {
            refusal = "expected binary content";
        }
        if (refusal.empty() && !writeError.empty()) {
            logLine("sync: put " + path + ": " + writeError);
            refusal = "write failed";
        }
        Queued q;
        q.path = path;
        q.refusal = std::move(refusal);
        if (q.refusal.empty()) {
            q.upload = std::move(upload);
            q.size = f.entry.size;
            q.sha256 = f.entry.sha256;
            q.baseRevision = f.baseRevision;
            queuedBytes_ += f.entry.size;
        }
        queued_.push_back(std::move(q));
        if (queued_.size() < kMaxBatch && queuedBytes_ < kMaxBatchBytes && requestWaiting()) {
            return true;
        }
        return commitQueued();
    }

    // Whether the client has sent more than it needs to wait for a reply.
    bool requestWaiting() {
        beast::error_code ec;
        const std::size_t n = beast::get_lowest_layer(ws_).available(ec);
        return !ec && n > kMoreThanControl;
    }

    // Commits the uploads received and not yet answered, then answers each
    // in its order. False when the connection is no longer usable.
    bool commitQueued() {
        if (queued_.empty()) {
            return true;
        }
        std::vector<PendingUpload> batch;
        std::vector<std::size_t> at(queued_.size(), queued_.size());
        for (std::size_t i = 0; i < queued_.size(); ++i) {
            Queued& q = queued_[i];
            if (q.refusal.empty()) {
                at[i] = batch.size();
                batch.push_back({std::move(q.upload), q.path, q.size, std::move(q.sha256), q.baseRevision});
            }
        }
        std::vector<base::Result<Outcome>> results;
        if (batch.size() == 1) {
            PendingUpload& u = batch.front();
            results.push_back(svc_.store->commitUpload(*u.upload, u.path, u.size, u.sha256, u.baseRevision));
        } else if (!batch.empty()) {
            results = svc_.store->commitUploads(batch);
        }
        std::vector<Queued> queued = std::move(queued_);
        queued_.clear();
        queuedBytes_ = 0;
        // The replies leave together, in as few segments as they fill,
        // rather than one segment (and one wake-up of the client) each.
        Cork cork(queued.size() > 1 ? beast::get_lowest_layer(ws_).native_handle() : -1);
        // Their lines go out together too, once the replies are on their way.
        struct Lines {
            std::vector<std::string> lines;
            ~Lines() { logLines(lines); }
        } log;
        log.lines.reserve(queued.size());
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const std::string& path = queued[i].path;
            Outcome out;
            if (at[i] == queued.size()) {
                out.reason = queued[i].refusal;
            } else if (auto& r = results[at[i]]; r) {
                out = std::move(*r);
            } else {
                log.lines.push_back("sync: put " + path + ": " + r.error().message());
                out.reason = "write failed";
            }
            if (out.reason.empty()) {
                log.lines.push_back("sync: put " + path + " -> revision " + std::to_string(out.revision));
                if (!sendText(okFrame(out.revision))) {
                    return false;
                }
                continue;
            }
            log.lines.push_back("sync: put " + path + " rejected: " + out.reason);
            if (!sendText(rejectFrame(out.reason))) {
                return false;
            }
        }
        return true;
    }

    bool get(const std::string& path) {
        auto reader = svc_.store->openForRead(path);
        if (!reader) {
            const auto& e = reader.error();
            if (e.kind() == base::ErrorKind::Io) {
                logLine("sync: get " + path + ": " + e.message());
            }
            const std::string reason = e.kind() == base::ErrorKind::NotFound  ? "not found"
                                       : e.kind() == base::ErrorKind::Invalid ? "invalid path"
                                                                              : "read failed";
            return sendText(rejectFrame(reason));
        }
        FileReader& r = **reader;
        base::JsonWriter w;
        w.beginObject().key("op").value("file").key("entry");
        writeEntry(w, r.entry());
        w.endObject();
        if (!sendText(w.take())) {
            return false;
        }
        // One piece is read ahead so the last one can carry the final flag.
        std::vector<char> next(kChunk);
        auto n = r.read(chunk_.data(), chunk_.size());
        ws_.binary(true);
        beast::error_code ec;
        for (;;) {
            if (!n) {
                // Half a message is out already; only dropping the
                // connection tells the client the content is incomplete.
                logLine("sync: get " + path + ": " + n.error().message());
                return false;
            }
            if (*n == 0) {
                ws_.write_some(true, asio::const_buffer(), ec);
                break;
            }
            auto m = r.read(next.data(), next.size());
            const bool last = m && *m == 0;
            ws_.write_some(last, asio::buffer(chunk_.data(), *n), ec);
            if (ec) {
                break;
            }
            if (last) {
                break;
            }
            std::swap(chunk_, next);
            n = m;
        }
        if (ec) {
            logLine("sync: get " + path + ": " + ec.message());
            return false;
        }
        return true;
    }

    bool remove(const std::string& path, std::int64_t baseRevision) {
        auto removed = svc_.store->remove(path, baseRevision);
        if (!removed) {
            logLine("sync: delete " + path + ": " + removed.error().message());
        }
        const Outcome out = removed ? std::move(*removed) : Outcome{0, "delete failed"};
        if (out.reason.empty()) {
            logLine("sync: delete " + path + " -> revision " + std::to_string(out.revision));
            return sendText(okFrame(out.revision));
        }
        logLine("sync: delete " + path + " rejected: " + out.reason);
        return sendText(rejectFrame(out.reason));
    }

    // Reads the next message piece by piece into `upload` (or nowhere).
    // `text` tells whether it was a text message; a failed disk write is
    // noted in `writeError` and the rest of the message is still read.
    // A content longer than one piece is hashed by the piece hasher while
    // the next piece arrives.
    bool receiveContent(Upload* upload, std::int64_t announced, bool& text, std::string& writeError) {
        const bool overlap = upload != nullptr && announced > static_cast<std::int64_t>(kChunk);
        if (overlap && !hasher_) {
            hasher_ = std::make_unique<PieceHasher>();
            spare_.resize(kChunk);
        }
        std::vector<char>* into = &chunk_;
        std::vector<char>* other = &spare_;
        // Every way out waits for the piece in hand: the upload and the
        // buffers must outlive the hasher's use of them.
        struct Drain {
            PieceHasher* h;
            ~Drain() {
                if (h != nullptr) {
                    h->wait();
                }
            }
        } drain{overlap ? hasher_.get() : nullptr};
        beast::error_code ec;
        bool first = true;
        do {
            // A read gives what one TLS record or socket read held, often
            // far less than a piece; a piece is filled before it is handed
            // over, or the hand-overs would cost more than they save, and a
            // small content goes to the disk in one write.
            std::size_t n = 0;
            do {
                n += ws_.read_some(asio::buffer(into->data() + n, into->size() - n), ec);
                if (ec) {
                    if (ec != websocket::error::closed) {
                        logLine("sync: content: " + ec.message());
                    }
                    return false;
                }
                if (first) {
                    text = ws_.got_text();
                    first = false;
                }
            } while (n < into->size() && !ws_.is_message_done());
            if (upload == nullptr || text || !writeError.empty() || n == 0) {
                continue;
            }
            const std::string_view kept = upload->accept(into->data(), n);
            if (auto st = upload->store(kept); !st) {
                writeError = st.error().message();
                continue;
            }
            if (!overlap) {
                upload->hash(kept);
                continue;
            }
            hasher_->submit(*upload, kept);
            std::swap(into, other);
        } while (!ws_.is_message_done());
        return true;
    }

    bool drainContent() {
        bool text = false;
        std::string ignored;
        return receiveContent(nullptr, 0, text, ignored);
    }

    bool sendText(const std::string& frame) {
        ws_.text(true);
        beast::error_code ec;
        ws_.write(asio::buffer(frame), ec);
        if (ec) {
            logLine("sync: write: " + ec.message());
            return false;
        }
        return true;
    }

    // An upload received whole, waiting for its commit and its reply.
    struct Queued {
        std::string path;
        std::string refusal;  // when not empty, the reply; nothing to commit
        std::unique_ptr<Upload> upload;
        std::int64_t size = 0;
        std::string sha256;
        std::int64_t baseRevision = 0;
    };

    Service& svc_;
    WsStream<S>& ws_;
    std::vector<Queued> queued_;
    std::int64_t queuedBytes_ = 0;
    std::vector<char> chunk_;
    // Made at the first upload longer than one piece; declared after the
    // buffers the hasher reads.
    std::vector<char> spare_;
    std::unique_ptr<PieceHasher> hasher_;
};

}  // namespace

template <class S>
void runSyncSession(Service& svc, WsStream<S>& ws) {
    SyncSession<S>(svc, ws).run();
}

template void runSyncSession<PlainStream>(Service&, WsStream<PlainStream>&);
template void runSyncSession<TlsStream>(Service&, WsStream<TlsStream>&);

}  // namespace vornlet::devserver
