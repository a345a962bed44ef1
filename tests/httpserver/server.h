// A small HTTP/1.1 server for tests: listens on 127.0.0.1 (ephemeral port),
// answers each request through a handler, records what it received, and can
// speak TLS with a given certificate and key.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornlet::testhttp {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;   // as written in the request line
    std::string version;  // "HTTP/1.1"
    Fields headers;       // in order, as received
    std::string body;
    std::string head;  // the raw request line and header block, final CRLF CRLF included

    // First value of a header (name without regard to case), or "".
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool hasHeader(std::string_view name) const;
};

struct Response {
    int status = 200;
    Fields headers;  // Content-Length is added unless given
    std::string body;
    // Wait this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Never answer; hold the connection until the server stops.
    bool hang = false;
    // Send the status line and headers, then hold the connection without a body.
    bool hangAfterHeaders = false;
    // Close the connection without any answer.
    bool drop = false;
};

using Handler = std::function<Response(const Request&)>;

struct ServerOptions {
    // PEM texts; TLS is on when both are given.
    std::string certPem;
    std::string keyPem;
    // Compress bodies with gzip for clients that accept it.
    bool gzip = false;
};

class Server {
public:
    explicit Server(Handler handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] int port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    [[nodiscard]] std::string url() const;
    // Every request received so far, in order.
    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::size_t requestCount() const;
    // Moments at which each request was complete.
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    // Number of TCP connections accepted so far.
    [[nodiscard]] std::size_t connectionCount() const;
    // Stops listening, ends every connection (hanging ones too) and joins.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 with nothing listening (bound once, then released).
[[nodiscard]] int unusedPort();

// Gzip-compresses `data` (a whole gzip member).
[[nodiscard]] std::string gzipCompress(std::string_view data);

// A certificate authority and a server certificate it signed, as PEM texts.
struct TestCertificates {
    std::string caCertPem;
    std::string serverCertPem;
    std::string serverKeyPem;
};

// Makes a fresh CA and a server certificate for the given DNS names and IP
// addresses (subject alternative names), valid from an hour ago for a day.
[[nodiscard]] TestCertificates makeTestCertificates(const std::vector<std::string>& dnsNames = {"localhost"},
                                                    const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

}  // namespace vornlet::testhttp
