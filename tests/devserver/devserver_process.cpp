#include "tests/devserver/devserver_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "devserver/auth.h"
#include "internal/base/json.h"
#include "internal/platform/sha256.h"

namespace vornlet::devserver::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

DevServerProcess::DevServerProcess(const std::string& workspace, const std::vector<std::string>& args)
    : DevServerProcess(workspace, DevServerSetup{args}) {}

DevServerProcess::DevServerProcess(const std::string& workspace, DevServerSetup setup) {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("vornlet-dsp-" + std::to_string(::getpid()) + "-" + std::to_string(rd())))
               .string();
    fs::create_directories(dir_);
    const std::string portFile = dir_ + "/port";
    const std::string outFile = dir_ + "/stdout";
    const std::string errFile = dir_ + "/stdout.err";
    std::vector<std::string> argv = {std::string(VORNLET_BIN_DIR) + "/vornlet-devserver", "--workspace", workspace,
                                     "--port-file", portFile};
    argv.insert(argv.end(), setup.args.begin(), setup.args.end());
    if (setup.keyFile) {
        key_ = randomToken().value();
        const std::string keyFile = dir_ + "/cdk";
        std::ofstream(keyFile) << key_ << "\n";
        argv.insert(argv.end(), {"--cdk-file", keyFile});
    }
    std::vector<char*> cargv;
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        for (const auto& [k, v] : setup.env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        // Out of the bounding set, the program gets them back at exec
        // neither as root nor otherwise.
        if (setup.withoutFileAccessOverride && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                                                ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
            ::_exit(126);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            port_ = static_cast<std::uint16_t>(port);
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DevServerProcess::~DevServerProcess() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string DevServerProcess::stderrText() const {
    std::ifstream in(dir_ + "/stdout.err");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string DevServerProcess::stdoutText() const {
    std::ifstream in(dir_ + "/stdout");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int DevServerProcess::stop() {
    if (pid_ <= 0) {
        return status_;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return status_;
}

void DevServerProcess::kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = 128 + SIGKILL;
}

namespace {

// The digest the store records, for the expected values.
std::string sha256Hex(std::string_view data) { return platform::sha256Hex(data).value(); }

template <class Stream>
HttpReply exchangeHttp(Stream& sock, const std::string& host, std::uint16_t port, const std::string& method,
                       const std::string& target, const std::string& body, const std::string& authorization) {
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, host + ":" + std::to_string(port));
    if (!authorization.empty()) {
        req.set(http::field::authorization, authorization);
    }
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

asio::ssl::context clientContext(const TlsTrust& trust) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(trust.caPem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

template <class Ws>
void tlsConnect(Ws& ws, const TlsTrust& trust, std::uint16_t port) {
    auto& tls = ws.next_layer();
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SSL_set_tlsext_host_name(tls.native_handle(), trust.host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(trust.host));
    tls.handshake(asio::ssl::stream_base::client);
}

}  // namespace

HttpReply httpCall(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                   const std::string& authorization) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return exchangeHttp(sock, "127.0.0.1", port, method, target, body, authorization);
}

HttpReply httpsCall(const TlsTrust& trust, std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& authorization) {
    asio::io_context ioc;
    auto ctx = clientContext(trust);
    asio::ssl::stream<tcp::socket> tls(ioc, ctx);
    beast::get_lowest_layer(tls).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SSL_set_tlsext_host_name(tls.native_handle(), trust.host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(trust.host));
    tls.handshake(asio::ssl::stream_base::client);
    return exchangeHttp(tls, trust.host, port, method, target, body, authorization);
}

std::string putFrame(const std::string& path, const std::string& content, std::int64_t base) {
    base::JsonWriter w;
    w.beginObject().key("op").value("put").key("entry").beginObject();
    w.key("path").value(path).key("size").value(static_cast<std::int64_t>(content.size()));
    w.key("sha256").value(sha256Hex(content)).key("revision").value(0).key("deleted").value(false).endObject();
    if (base != 0) {
        w.key("base_revision").value(base);
    }
    w.endObject();
    return w.take() + "\n";
}

std::string deleteFrame(const std::string& path, std::int64_t base) {
    return "{\"op\":\"delete\",\"entry\":{\"path\":\"" + path +
           "\",\"size\":0,\"sha256\":\"\",\"revision\":0,\"deleted\":false},\"base_revision\":" + std::to_string(base) +
           "}\n";
}

std::string getFrame(const std::string& path) {
    return "{\"op\":\"get\",\"path\":\"" + path +
           "\",\"entry\":{\"path\":\"\",\"size\":0,\"sha256\":\"\",\"revision\":0,\"deleted\":false}}\n";
}

std::string manifestFrame() {
    return "{\"op\":\"manifest\",\"entry\":{\"path\":\"\",\"size\":0,\"sha256\":\"\",\"revision\":0,"
           "\"deleted\":false}}\n";
}

struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::unique_ptr<asio::ssl::context> ctx;
    std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> wss;

    template <class F>
    auto with(F&& f) {
        if (wss) {
            return f(*wss);
        }
        return f(ws);
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

int WsClient::open(std::uint16_t port, const std::string& target, const std::string& token) {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        if (!token.empty()) {
            req.set(http::field::authorization, "Bearer " + token);
        }
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (!ec) {
        return static_cast<int>(res.result_int());
    }
    // This Beast version does not hand back a refused upgrade's answer, so
    // the same request is made by hand to learn its status.
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!token.empty()) {
        req.set(http::field::authorization, "Bearer " + token);
    }
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> refused;
    http::read(sock, buf, refused);
    return static_cast<int>(refused.result_int());
}

int WsClient::openTls(const TlsTrust& trust, std::uint16_t port, const std::string& target, const std::string& token) {
    impl_->ctx = std::make_unique<asio::ssl::context>(clientContext(trust));
    impl_->wss = std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(impl_->ioc, *impl_->ctx);
    auto& ws = *impl_->wss;
    tlsConnect(ws, trust, port);
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, trust.host + ":" + std::to_string(port), target, ec);
    return ec ? 0 : static_cast<int>(res.result_int());
}

void WsClient::sendText(const std::string& s) {
    impl_->with([&](auto& ws) {
        ws.text(true);
        ws.write(asio::buffer(s));
    });
}

void WsClient::sendBinary(const std::string& s) {
    impl_->with([&](auto& ws) {
        ws.binary(true);
        ws.write(asio::buffer(s));
    });
}

void WsClient::sendBinaryInPieces(const std::string& s, std::size_t piece) {
    impl_->with([&](auto& ws) {
        ws.binary(true);
        std::size_t off = 0;
        do {
            const std::size_t n = std::min(piece, s.size() - off);
            ws.write_some(off + n == s.size(), asio::buffer(s.data() + off, n));
            off += n;
        } while (off < s.size());
    });
}

WsMessage WsClient::read() {
    return impl_->with([&](auto& ws) -> WsMessage {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) {
            return {false, {}, true};
        }
        return {ws.got_binary(), beast::buffers_to_string(buf.data()), false};
    });
}

void WsClient::hold(bool on) {
    impl_->with([&](auto& ws) {
        const int value = on ? 1 : 0;
        ::setsockopt(beast::get_lowest_layer(ws).native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    });
}

void WsClient::drop() {
    impl_->with([&](auto& ws) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).close(ec);
    });
}

}  // namespace vornlet::devserver::testing
