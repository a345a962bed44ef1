// The sync engine's view of the service, and its WebSocket implementation.
//
// One connection per round: DialSync authenticates, then Hello, Manifest and
// any number of Put, Get and Delete, each a strict request and reply (frames
// carry no request id, so the reply is simply the next frame read), then
// Close. Control frames are JSON text messages; file contents are binary
// messages, streamed in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"

namespace vornlet::net {
class WebSocket;
struct DialOptions;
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

class SyncTransport {
public:
    virtual ~SyncTransport() = default;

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

// One request frame, as written on the wire.
struct wsReq {
    std::string Op;
    std::string Device;
    std::string Path;
    FileEntry Entry;
    std::int64_t BaseRevision = 0;
};

// One reply frame, as read.
struct wsResp {
    std::string Op;
    std::string Mode;
    std::vector<FileEntry> Entries;
    std::optional<FileEntry> Entry;
    std::string Path;
    std::int64_t Revision = 0;
    std::string Reason;

    bool operator==(const wsResp&) const = default;
};

// The frame's bytes: compact JSON, keys in field order, device, path and
// base_revision left out when empty or 0, the entry always present, a line
// feed at the end.
[[nodiscard]] std::string encodeRequest(const wsReq& req);
// Reads a frame from a message's bytes: the first JSON value counts.
[[nodiscard]] base::Result<wsResp> decodeReply(std::string_view message);
// decodeReply's two ways, apart for tests: straight from the text when it
// stays within the quick reader's subset (base/json_fast.h; nullopt when
// not), and through the document tree, which reads anything.
[[nodiscard]] std::optional<wsResp> decodeReplyQuickly(std::string_view message);
[[nodiscard]] base::Result<wsResp> decodeReplyFromTree(std::string_view message);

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

    // Drops the network connection at once; no close frame is sent.
    base::Status Close();

    [[nodiscard]] const std::string& mode() const noexcept { return mode_; }

private:
    friend base::Result<std::unique_ptr<wsTransport>> DialSync(std::stop_token stop, std::string_view url,
                                                               std::string_view token, const net::DialOptions& options);
    struct Guard;
    wsTransport(std::shared_ptr<net::WebSocket> conn, std::stop_token stop);

    [[nodiscard]] base::Status usable() const;
    [[nodiscard]] base::Status send(const wsReq& req);
    [[nodiscard]] base::Result<wsResp> readFrame();
    [[nodiscard]] base::Result<WriteReply> readWriteReply();
    // Marks the connection unusable for the rest of the round (every later
    // operation fails with `why` and the cause) and drops it; gives `cause`.
    std::unexpected<base::Error> giveUp(std::string_view why, base::Error cause);

    std::shared_ptr<net::WebSocket> conn_;
    std::string mode_;
    // Upload pieces are read into this, made at the first upload.
    std::unique_ptr<char[]> uploadBuffer_;
    // Closes the connection when the session context ends, so that a
    // service that stops answering cannot hold the round past Ctrl-C.
    std::unique_ptr<Guard> onStop_;
    // Set once the connection can no longer pair replies with requests.
    std::optional<base::Error> broken_;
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
