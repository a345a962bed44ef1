// Listening and one thread per connection. Plain requests go to the control
// API; WebSocket upgrades are checked here and handed to the endpoint that
// owns the path.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "devserver/endpoints.h"
#include "devserver/service.h"

namespace vornlet::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// One write for what is logged at once: standard error is unbuffered, and
// a line goes out for every request.
void writeLog(const std::string& text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size())).flush();
}

constexpr std::string_view kLogPrefix = "vornlet-devserver: ";

}  // namespace

void logLine(std::string_view line) {
    std::string text;
    text.reserve(kLogPrefix.size() + line.size() + 1);
    text.append(kLogPrefix).append(line).push_back('\n');
    writeLog(text);
}

void logLines(std::span<const std::string> lines) {
    std::string text;
    std::size_t size = 0;
    for (const auto& line : lines) {
        size += kLogPrefix.size() + line.size() + 1;
    }
    if (size == 0) {
        return;
    }
    text.reserve(size);
    for (const auto& line : lines) {
        text.append(kLogPrefix).append(line).push_back('\n');
    }
    writeLog(text);
}

namespace {

using Request = HttpRequest;
using Response = HttpResponse;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Live connections, so that shutdown can wake their blocking reads and stop
// their contexts, so that their number stays within the cap, and so that a
// peer that is slow to send its request is cut off. A connection leaves
// before its socket is closed, so a descriptor found here is never one that
// was reused.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        asio::io_context* ioc = nullptr;
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
        std::optional<Clock::time_point> deadline;  // guarded by the table's lock
        bool idleBetweenRequests = false;           // a routine end, not worth a line
    };

    explicit ConnectionTable(std::size_t max) : max_(max) {}

    // A new entry, or nullptr when the cap is reached.
    Entry* add() {
        std::lock_guard lock(mu_);
        reapLocked();
        if (entries_.size() >= max_) {
            return nullptr;
        }
        return &entries_.emplace_back();
    }
    void setLive(Entry& e, asio::io_context* ioc, int fd) {
        std::lock_guard lock(mu_);
        e.ioc = ioc;
        e.fd = fd;
    }
    void leave(Entry& e) {
        std::lock_guard lock(mu_);
        e.ioc = nullptr;
        e.fd = -1;
        e.deadline.reset();
    }
    // From now on the peer has `limit` to deliver what is awaited; past it
    // the connection is shut down, which ends any blocking read on it.
    void arm(Entry& e, Clock::duration limit, bool idleBetweenRequests) {
        std::lock_guard lock(mu_);
        e.deadline = Clock::now() + limit;
        e.idleBetweenRequests = idleBetweenRequests;
        wake_.notify_all();
    }
    void disarm(Entry& e) {
        std::lock_guard lock(mu_);
        e.deadline.reset();
    }
    // Enforces the deadlines until stopAll.
    void watch() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> next;
            for (auto& e : entries_) {
                if (!e.deadline) {
                    continue;
                }
                if (*e.deadline <= now) {
                    e.deadline.reset();
                    if (e.fd >= 0) {
                        ::shutdown(e.fd, SHUT_RDWR);
                        if (!e.idleBetweenRequests) {
                            logLine("connection closed: no request or handshake within the deadline");
                        }
                    }
                } else if (!next || *e.deadline < *next) {
                    next = e.deadline;
                }
            }
            if (next) {
                wake_.wait_until(lock, *next);
            } else {
                wake_.wait(lock);
            }
        }
    }
    void stopAll() {
        std::lock_guard lock(mu_);
        stopping_ = true;
        wake_.notify_all();
        for (auto& e : entries_) {
            if (e.fd >= 0) {
                ::shutdown(e.fd, SHUT_RDWR);
            }
            if (e.ioc != nullptr) {
                e.ioc->stop();
            }
        }
    }
    void joinAll() {
        std::list<Entry> all;
        {
            std::lock_guard lock(mu_);
            all.splice(all.end(), entries_);
        }
        for (auto& e : all) {
            if (e.thread.joinable()) {
                e.thread.join();
            }
        }
    }

private:
    void reapLocked() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const std::size_t max_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::list<Entry> entries_;
};

struct ConnectionInfo {
    Service* svc = nullptr;
    asio::io_context* ioc = nullptr;
    ConnectionTable* table = nullptr;
    ConnectionTable::Entry* entry = nullptr;
    std::uint16_t port = 0;
    bool tls = false;
    bool loopbackPeer = false;

    // The peer's time for the next request, or for the handshake under way.
    void armDeadline(bool afterAnAnswer) const {
        table->arm(*entry, std::chrono::seconds(svc->opt.requestDeadlineSeconds), afterAnAnswer);
    }
    void disarmDeadline() const { table->disarm(*entry); }
};

template <class S>
void upgrade(const ConnectionInfo& ci, S& stream, const Request& req) {
    const std::string path = targetPath(sv(req.target()));
    const bool terminal = path == "/v1/terminal";
    WsStream<S> ws(stream);
    // Contents have no size limit; sync content is streamed piece by piece.
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vornlet-devserver"); }));
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) {
        logLine("websocket accept: " + ec.message());
        return;
    }
    // Sessions may idle as long as they like (a terminal waits for keys).
    ci.disarmDeadline();
    logLine(std::string(terminal ? "terminal" : "sync") + " session opened");
    if (terminal) {
        runTerminalSession<S>(*ci.svc, ws, *ci.ioc);
    } else {
        runSyncSession<S>(*ci.svc, ws);
    }
    logLine(std::string(terminal ? "terminal" : "sync") + " session ended");
}

template <class S>
void serveHttp(const ConnectionInfo& ci, S& stream) {
    Service& svc = *ci.svc;
    beast::flat_buffer buffer;
    // Armed from the start of the connection (the TLS handshake included)
    // and again after each answer: waiting for a request is bounded, idle
    // keep-alive connections included.
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) {
            return;
        }
        Request req = parser.release();
        if (websocket::is_upgrade(req)) {
            const std::string path = targetPath(sv(req.target()));
            std::optional<TokenBook::Kind> kind;
            if (path == "/v1/terminal") {
                kind = TokenBook::Kind::Terminal;
            } else if (path == "/v1/sync") {
                kind = TokenBook::Kind::Sync;
            }
            std::optional<Response> refusal;
            if (!kind) {
                refusal = errorResponse(req, http::status::not_found, "not found");
            } else if (!svc.tokens.valid(*kind, bearerToken(sv(req[http::field::authorization])))) {
                refusal = errorResponse(req, http::status::unauthorized, "invalid token");
            }
            if (!refusal) {
                upgrade(ci, stream, req);
                return;
            }
            logLine("upgrade " + path + ": " + std::to_string(refusal->result_int()));
            refusal->keep_alive(false);
            refusal->prepare_payload();
            http::write(stream, *refusal, ec);
            beast::get_lowest_layer(stream).shutdown(Tcp::socket::shutdown_send, ec);
            return;
        }
        ci.disarmDeadline();
        Response res = handleControl(svc, req, ci.port, ci.tls, ci.loopbackPeer);
        logLine(std::string(req.method_string()) + " " + targetPath(sv(req.target())) + " " +
                std::to_string(res.result_int()));
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec || !req.keep_alive()) {
            beast::get_lowest_layer(stream).shutdown(Tcp::socket::shutdown_send, ec);
            return;
        }
        ci.armDeadline(true);
    }
}

// A scope guard for the end of a connection.
struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
};

void serveConnection(Service& svc, asio::ssl::context* tls, asio::io_context& ioc, Tcp::socket socket,
                     std::uint16_t port, ConnectionTable& table, ConnectionTable::Entry& entry) {
    const std::function<void()> leave = [&] { table.leave(entry); };
    // Declared after the socket and before the TLS stream, so the table
    // forgets the descriptor before either of them closes it.
    OnExit leaveFirst{leave};
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    ConnectionInfo ci{&svc, &ioc, &table, &entry, port, tls != nullptr, !ec && peer.address().is_loopback()};
    ci.armDeadline(false);
    if (tls == nullptr) {
        serveHttp(ci, socket);
        return;
    }
    TlsStream stream(std::move(socket), *tls);
    OnExit leaveBeforeTls{leave};
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        logLine("tls handshake: " + ec.message());
        return;
    }
    serveHttp(ci, stream);
}

base::Status writePortFile(const std::string& file, std::uint16_t port) {
    // Readers poll for the file; they must see either nothing or the number.
    const std::string tmp = file + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << '\n';
        out.close();
        if (!out) {
            return base::fail(base::ErrorKind::Io, "write " + tmp + " failed");
        }
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        std::remove(tmp.c_str());
        return base::fail(base::ErrorKind::Io, "rename " + tmp + ": " + std::strerror(err), err);
    }
    return {};
}

}  // namespace

int runServer(Options opt) {
    // Signals are taken by sigwait below; every thread started from here on
    // inherits the block. Shells get a clean mask back before exec.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Service svc(std::move(opt));
    svc.cleanup = svc.opt.cleanup;
    svc.connectionFailuresLeft = svc.opt.failConnection;
    svc.exchangeFailuresLeft = svc.opt.failExchange;
    svc.projectId = "proj-" + svc.opt.slug;

    std::unique_ptr<asio::ssl::context> tls;
    if (!svc.opt.tlsCert.empty()) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        beast::error_code ec;
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        tls->use_certificate_chain_file(svc.opt.tlsCert, ec);
        if (!ec) {
            tls->use_private_key_file(svc.opt.tlsKey, asio::ssl::context::pem, ec);
        }
        if (ec) {
            logLine("tls: " + ec.message());
            return 1;
        }
    }

    asio::io_context acceptIoc(1);
    Tcp::acceptor acceptor(acceptIoc);
    std::uint16_t port = 0;
    {
        beast::error_code ec;
        Tcp::resolver resolver(acceptIoc);
        auto results = resolver.resolve(svc.opt.listenHost, std::to_string(svc.opt.listenPort),
                                        Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
        if (ec || results.empty()) {
            logLine("listen " + svc.opt.listenHost + ": " + (ec ? ec.message() : "no address"));
            return 1;
        }
        const Tcp::endpoint ep = results.begin()->endpoint();
        if (!ep.address().is_loopback() && !tls) {
            // Keys and tokens would cross the network in the clear, and the
            // terminal is a shell.
            logLine("refusing to listen on " + ep.address().to_string() +
                    " without TLS: plain http is for loopback "
                    "addresses only; give --tls-cert and --tls-key, or listen on 127.0.0.1");
            return 2;
        }
        acceptor.open(ep.protocol(), ec);
        if (!ec) {
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
            acceptor.bind(ep, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            logLine("listen " + svc.opt.listenHost + ":" + std::to_string(svc.opt.listenPort) + ": " + ec.message());
            return 1;
        }
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        port = acceptor.local_endpoint().port();
    }

    std::error_code fsErr;
    std::filesystem::create_directories(svc.opt.workspace, fsErr);
    if (fsErr || !std::filesystem::is_directory(svc.opt.workspace)) {
        logLine("workspace " + svc.opt.workspace + ": " + (fsErr ? fsErr.message() : "not a directory"));
        return 1;
    }

    // What the workspace may take: the disk limit less what the project
    // holds elsewhere.
    std::int64_t capacity = Store::kUnlimited;
    {
        const auto& c = svc.opt.counters;
        std::int64_t room = 0;
        std::int64_t bytes = 0;
        if (!__builtin_sub_overflow(c.diskLimit, c.diskUsed, &room) &&
            !__builtin_mul_overflow(std::max<std::int64_t>(room, 0), kDiskUnit, &bytes)) {
            capacity = bytes;
        }
    }
    auto store = Store::open(svc.opt.workspace, svc.opt.stateDir, capacity);
    if (!store) {
        logLine(store.error().message());
        return 1;
    }
    svc.store = std::move(*store);

    {
        std::string host = svc.opt.listenHost;
        if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        std::cout << "vornlet-devserver listening on " << (tls ? "https://" : "http://") << host << ":" << port << "\n"
                  << std::flush;
    }
    if (!svc.opt.portFile.empty()) {
        if (auto st = writePortFile(svc.opt.portFile, port); !st) {
            logLine(st.error().message());
            return 1;
        }
    }

    ConnectionTable table(static_cast<std::size_t>(svc.opt.maxConnections));
    std::thread watchThread([&table] { table.watch(); });
    // The socket must go before the context it belongs to.
    struct Owned {
        std::unique_ptr<asio::io_context> ioc;
        std::optional<Tcp::socket> socket;
    };
    std::thread acceptThread([&] {
        for (;;) {
            auto owned = std::make_shared<Owned>();
            owned->ioc = std::make_unique<asio::io_context>(1);
            owned->socket.emplace(*owned->ioc);
            beast::error_code ec;
            acceptor.accept(*owned->socket, ec);
            if (svc.stopping.load()) {
                return;
            }
            if (ec) {
                logLine("accept: " + ec.message());
                // Out of descriptors or similar: give connections time to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            ::fcntl(owned->socket->native_handle(), F_SETFD, FD_CLOEXEC);
            auto* slot = table.add();
            if (slot == nullptr) {
                // Closed at once: a peer learns more from that than from a
                // wait in the backlog.
                logLine("connection refused: " + std::to_string(svc.opt.maxConnections) +
                        " connections are open (--max-connections)");
                continue;
            }
            auto& entry = *slot;
            owned->socket->set_option(Tcp::no_delay(true), ec);
            table.setLive(entry, owned->ioc.get(), owned->socket->native_handle());
            entry.thread = std::thread([&svc, &table, &entry, tlsCtx = tls.get(), port, owned]() mutable {
                try {
                    serveConnection(svc, tlsCtx, *owned->ioc, std::move(*owned->socket), port, table, entry);
                } catch (const std::exception& e) {
                    logLine(std::string("connection: ") + e.what());
                }
                table.leave(entry);
                owned.reset();
                entry.done = true;
            });
        }
    });

    int sig = 0;
    sigwait(&stopSignals, &sig);
    logLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    svc.stopping = true;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    acceptThread.join();
    beast::error_code ec;
    acceptor.close(ec);
    table.stopAll();
    watchThread.join();
    table.joinAll();
    return 0;
}

}  // namespace vornlet::devserver
