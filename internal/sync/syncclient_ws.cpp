#include "internal/sync/syncclient_ws.h"

#include <functional>
#include <utility>

#include "internal/base/json.h"
#include "internal/net/websocket.h"

namespace vornlet::sync {

namespace {

// Upload pieces: large enough to keep the socket busy, small enough to stay
// out of the way of memory.
constexpr std::size_t kUploadPiece = 256 * 1024;

base::Error fixed(base::ErrorKind kind, std::string_view text) { return base::Error(kind, std::string(text)); }

}  // namespace

struct wsTransport::Guard {
    std::stop_callback<std::function<void()>> callback;
    Guard(std::stop_token stop, std::function<void()> f) : callback(std::move(stop), std::move(f)) {}
};

wsTransport::wsTransport(std::shared_ptr<net::WebSocket> conn, std::stop_token stop) : conn_(std::move(conn)) {
    // Registered at once: a context that has already ended closes the
    // connection right here, and every operation then fails promptly.
    onStop_ = std::make_unique<Guard>(std::move(stop), [c = conn_] { c->close(); });
}

wsTransport::~wsTransport() {
    onStop_.reset();
    if (conn_) {
        conn_->close();
    }
}

base::Status wsTransport::Close() {
    conn_->close();
    return {};
}

base::Status wsTransport::usable() const {
    if (broken_) {
        return base::fail(*broken_);
    }
    return {};
}

base::Status wsTransport::send(const wsReq& req) { return conn_->send(net::MessageType::Text, encodeRequest(req)); }

std::unexpected<base::Error> wsTransport::giveUp(std::string_view why, base::Error cause) {
    broken_ = base::Error::wrap("sync: connection given up after " + std::string(why) + ": " + cause.message(), cause);
    conn_->close();
    return base::fail(std::move(cause));
}

base::Result<wsResp> wsTransport::readFrame() {
    auto msg = conn_->receive(kMaxFrameBytes);
    if (!msg) {
        // A frame too long to hold, or any other fault of the peer's at the
        // WebSocket level: nothing later on this connection can be trusted.
        if (msg.error().kind() == base::ErrorKind::Protocol) {
            return giveUp("a faulty frame", msg.error());
        }
        return base::fail(msg.error());
    }
    return decodeReply(msg->data);
}

base::Result<WriteReply> wsTransport::readWriteReply() {
    auto frame = readFrame();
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

base::Result<WriteReply> wsTransport::Put(const LocalEntry& entry, ContentSource& content) {
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    wsReq req;
    req.Op = "put";
    req.Entry.Path = entry.Path;
    req.Entry.Size = entry.Size;
    req.Entry.SHA256 = entry.CurrentSHA256;
    req.BaseRevision = entry.BaseRevision;
    // The put frame goes out with the content's first piece.
    auto writer = conn_->beginBinary(encodeRequest(req));
    if (!writer) {
        return base::fail(writer.error());
    }
    // From here until the reply is read, a failure leaves the service's
    // answer to this request unread, so no later reply could be trusted to
    // belong to its request: the transport is given up for the round.
    constexpr std::string_view kUnfinished = "an unfinished upload";
    if (!uploadBuffer_) {
        uploadBuffer_ = std::make_unique_for_overwrite<char[]>(kUploadPiece);
    }
    const std::span<char> buf(uploadBuffer_.get(), kUploadPiece);
    for (;;) {
        auto n = content.read(buf);
        if (!n) {
            (void)writer->end();
            return giveUp(kUnfinished, n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto st = writer->write(std::string_view(buf.data(), *n)); !st) {
            return giveUp(kUnfinished, st.error());
        }
    }
    if (auto st = writer->end(); !st) {
        return giveUp(kUnfinished, st.error());
    }
    return readWriteReply();
}

base::Result<FileEntry> wsTransport::Get(std::string_view path, ContentSink& sink) {
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    wsReq req;
    req.Op = "get";
    req.Path = path;
    if (auto st = send(req); !st) {
        return base::fail(st.error());
    }
    auto frame = readFrame();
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
    const std::uint64_t announced = entry.Size < 0 ? 0 : static_cast<std::uint64_t>(entry.Size);
    std::uint64_t received = 0;
    bool begun = false;
    bool overrun = false;
    auto type = conn_->receiveInto([&](net::MessageType t, std::string_view piece) -> base::Status {
        if (t != net::MessageType::Binary) {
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
                return st;
            }
        }
        if (piece.empty()) {
            return {};
        }
        return sink.write(piece);
    });
    if (!type) {
        if (overrun) {
            return giveUp("content past its announced size", type.error());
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

base::Result<WriteReply> wsTransport::Delete(const LocalEntry& entry) {
    if (auto st = usable(); !st) {
        return base::fail(st.error());
    }
    wsReq req;
    req.Op = "delete";
    req.Entry.Path = entry.Path;
    req.BaseRevision = entry.BaseRevision;
    if (auto st = send(req); !st) {
        return base::fail(st.error());
    }
    return readWriteReply();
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
