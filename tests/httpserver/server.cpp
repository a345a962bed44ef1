#include "tests/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vornlet::testhttp {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// One accepted connection, plain or TLS.
class Conn {
public:
    Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Conn() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
    }
    bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
    // Bytes read, 0 at the end, negative on error.
    long readSome(char* buf, std::size_t n) {
        if (ssl_ != nullptr) {
            const int r = SSL_read(ssl_, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        return ::recv(fd_, buf, n, 0);
    }
    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            long w = 0;
            if (ssl_ != nullptr) {
                w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            } else {
                w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            }
            if (w <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

}  // namespace

std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) {
            return v;
        }
    }
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

struct Server::Impl {
    Handler handler;
    ServerOptions options;
    SSL_CTX* ctx = nullptr;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool stopped = false;
    std::vector<Request> requests;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::size_t connections = 0;
    std::set<int> openFds;
    std::vector<std::thread> workers;
    std::thread acceptor;

    // Waits for `d` or the stop; true when stopping.
    bool waitStop(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, d, [&] { return stopping; });
    }
    void waitStopForever() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping; });
    }

    void acceptLoop() {
        while (true) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            ++connections;
            openFds.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads one request; false at the end of the connection.
    static bool readRequest(Conn& conn, std::string& buffer, Request& req) {
        std::size_t headEnd = std::string::npos;
        char chunk[16384];
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            const long n = conn.readSome(chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        req.head = buffer.substr(0, headEnd + 4);
        std::string_view head(req.head);
        const auto lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        const auto sp1 = requestLine.find(' ');
        const auto sp2 = requestLine.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            return false;
        }
        req.method = std::string(requestLine.substr(0, sp1));
        req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        req.version = std::string(requestLine.substr(sp2 + 1));
        std::string_view rest = head.substr(lineEnd + 2, head.size() - lineEnd - 4);
        while (!rest.empty()) {
            const auto e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        buffer.erase(0, headEnd + 4);
        const std::string lengthText = req.header("Content-Length");
        const std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
        while (buffer.size() < length) {
            const long n = conn.readSome(chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    }

    void serve(int fd) {
        {
            Conn conn(fd, ctx);
            if (conn.handshake()) {
                serveRequests(conn);
            }
        }
        std::lock_guard lock(mutex);
        openFds.erase(fd);
        ::close(fd);
    }

    void serveRequests(Conn& conn) {
        std::string buffer;
        while (true) {
            Request req;
            if (!readRequest(conn, buffer, req)) {
                return;
            }
            {
                std::lock_guard lock(mutex);
                requests.push_back(req);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            Response res = handler(req);
            if (res.delay.count() > 0 && waitStop(res.delay)) {
                return;
            }
            if (res.drop) {
                return;
            }
            if (res.hang) {
                waitStopForever();
                return;
            }
            bool gzipped = false;
            if (options.gzip && req.header("Accept-Encoding").find("gzip") != std::string::npos && !res.body.empty()) {
                res.body = gzipCompress(res.body);
                gzipped = true;
            }
            std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
            bool hasLength = false;
            bool close = equalFold(req.header("Connection"), "close");
            for (const auto& [k, v] : res.headers) {
                out += k + ": " + v + "\r\n";
                hasLength = hasLength || equalFold(k, "Content-Length");
                close = close || (equalFold(k, "Connection") && equalFold(v, "close"));
            }
            if (gzipped) {
                out += "Content-Encoding: gzip\r\n";
            }
            if (!hasLength && res.status != 204 && res.status >= 200) {
                out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
            }
            out += "\r\n";
            if (res.hangAfterHeaders) {
                (void)conn.writeAll(out);
                waitStopForever();
                return;
            }
            if (req.method != "HEAD") {
                out += res.body;
            }
            if (!conn.writeAll(out) || close) {
                return;
            }
        }
    }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    // OpenSSL writes with plain write(); a peer that hung up must not kill
    // the test process.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    if (!impl_->options.certPem.empty() && !impl_->options.keyPem.empty()) {
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        BIO* certBio = BIO_new_mem_buf(impl_->options.certPem.data(), static_cast<int>(impl_->options.certPem.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO_free(certBio);
        BIO* keyBio = BIO_new_mem_buf(impl_->options.keyPem.data(), static_cast<int>(impl_->options.keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1) {
            throw std::runtime_error("test server: bad certificate or key");
        }
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 64) != 0) {
        throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    if (::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("test server: pipe");
    }
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

Server::~Server() {
    stop();
    if (impl_->ctx != nullptr) {
        SSL_CTX_free(impl_->ctx);
    }
}

void Server::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) {
            return;
        }
        impl_->stopped = true;
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    const char byte = 0;
    (void)!::write(impl_->wakePipe[1], &byte, 1);
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mutex);
        // Wakes workers blocked in a read; each closes its own descriptor.
        for (int fd : impl_->openFds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        workers = std::move(impl_->workers);
    }
    for (auto& t : workers) {
        t.join();
    }
    ::close(impl_->listenFd);
    ::close(impl_->wakePipe[0]);
    ::close(impl_->wakePipe[1]);
}

int Server::port() const { return impl_->port; }

std::string Server::url() const {
    return std::string(impl_->ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<Request> Server::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t Server::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

std::vector<std::chrono::steady_clock::time_point> Server::arrivals() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->arrivals;
}

std::size_t Server::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

int unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string gzipCompress(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: init");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("gzip: deflate");
    }
    return out;
}

}  // namespace vornlet::testhttp
