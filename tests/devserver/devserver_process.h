// Runs vornlet-devserver as a child process for a test, and talks to it with
// a minimal HTTP and WebSocket client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornlet::devserver::testing {

struct DevServerSetup {
    DevServerSetup(std::vector<std::string> a = {}, bool withKeyFile = true,
                   std::map<std::string, std::string> environment = {})
        : args(std::move(a)), keyFile(withKeyFile), env(std::move(environment)) {}

    std::vector<std::string> args;  // after --workspace and --port-file
    // Give a fresh random key through --cdk-file.
    bool keyFile = true;
    // Set in the server's environment besides what the test has.
    std::map<std::string, std::string> env;
    // Without the capabilities that let root read and search any file, so
    // that file modes hold for the server even when the tests run as root.
    bool withoutFileAccessOverride = false;
};

class DevServerProcess {
public:
    // Starts the server on 127.0.0.1 with an ephemeral port; `args` come
    // after --workspace and --port-file, a random key in a key file after
    // them. Waits until it listens, or ends.
    DevServerProcess(const std::string& workspace, const std::vector<std::string>& args);
    DevServerProcess(const std::string& workspace, DevServerSetup setup);
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;
    ~DevServerProcess();

    [[nodiscard]] bool started() const { return port_ != 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int pid() const { return pid_; }
    // The key it was given in its key file (empty without one).
    [[nodiscard]] const std::string& key() const { return key_; }
    // What the server printed on standard output so far.
    [[nodiscard]] std::string stdoutText() const;
    [[nodiscard]] std::string stderrText() const;
    // SIGTERM, then the exit status (-1 when it did not end within 10 s);
    // for a server that ended before it listened, its exit status. Later
    // calls give the same status.
    int stop();
    // SIGKILL, and waits for it to be gone.
    void kill();

private:
    std::string dir_;
    std::string key_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
    int status_ = -1;
};

struct HttpReply {
    int status = 0;
    std::string body;
};

[[nodiscard]] HttpReply httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& body = {}, const std::string& authorization = {});

// TLS peers are verified against `caPem` under the name `host`.
struct TlsTrust {
    std::string caPem;
    std::string host;
};
[[nodiscard]] HttpReply httpsCall(const TlsTrust& trust, std::uint16_t port, const std::string& method,
                                  const std::string& target, const std::string& body = {},
                                  const std::string& authorization = {});

struct WsMessage {
    bool binary = false;
    std::string data;
    bool closed = false;  // the read ended: close frame or connection loss
};

// Sync request frames as the client writes them. A base revision of 0 is
// left out of a put, as the client does.
[[nodiscard]] std::string putFrame(const std::string& path, const std::string& content, std::int64_t base);
[[nodiscard]] std::string deleteFrame(const std::string& path, std::int64_t base);
[[nodiscard]] std::string getFrame(const std::string& path);
[[nodiscard]] std::string manifestFrame();

class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens ws://127.0.0.1:port/target with "Authorization: Bearer token"
    // (none when token is empty). Returns the HTTP status of the upgrade
    // answer: 101 when the session is open.
    int open(std::uint16_t port, const std::string& target, const std::string& token);
    // The same over TLS; the upgrade must succeed (101) or this returns 0.
    int openTls(const TlsTrust& trust, std::uint16_t port, const std::string& target, const std::string& token);

    void sendText(const std::string& s);
    void sendBinary(const std::string& s);
    // Sends one binary message in pieces of `piece` bytes (continuation frames).
    void sendBinaryInPieces(const std::string& s, std::size_t piece);
    WsMessage read();
    // With `on`, what is sent waits in this side's socket (TCP_CORK, for at
    // most 200 ms) until hold(false) sends it all at once: the server then
    // finds the whole run of requests waiting.
    void hold(bool on);
    // Drops the TCP connection without a close frame.
    void drop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vornlet::devserver::testing
