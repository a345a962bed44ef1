// The terminal endpoint: one shell in a pseudo-terminal per connection,
// working in the workspace. Everything the client sends is typed into the
// terminal, except size reports; everything the terminal prints goes out at
// once as binary messages.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "devserver/endpoints.h"
#include "internal/base/json.h"

extern char** environ;

namespace vornlet::devserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A size report, or nothing when the text is keystrokes.
std::optional<winsize> parseResize(std::string_view text) {
    auto json = base::parseFirstJson(text);
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    std::string type;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    if (!base::FieldDecoder("resize").field("type", type).field("cols", cols).field("rows", rows).apply(*json) ||
        type != "resize" || cols <= 0 || rows <= 0 || cols > 0xFFFF || rows > 0xFFFF) {
        return std::nullopt;
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    return ws;
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed.
struct ShellLaunch {
    std::vector<std::string> argvStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string program;
    std::string cwd;

    explicit ShellLaunch(const Options& opt) : cwd(opt.workspace) {
        if (!opt.shell.empty()) {
            program = "/bin/sh";
            argvStore = {"sh", "-c", opt.shell};
        } else {
            const char* sh = std::getenv("SHELL");
            program = (sh != nullptr && *sh == '/') ? sh : "/bin/sh";
            // A leading dash makes it a login shell.
            argvStore = {"-" + program.substr(program.rfind('/') + 1)};
        }
        bool haveTerm = false;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view kv(*e);
            if (kv.starts_with("PWD=") || kv.starts_with("OLDPWD=")) {
                continue;
            }
            haveTerm = haveTerm || kv.starts_with("TERM=");
            envStore.emplace_back(kv);
        }
        if (!haveTerm) {
            envStore.emplace_back("TERM=xterm-256color");
        }
        envStore.push_back("PWD=" + cwd);
        for (auto& a : argvStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (auto& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }
};

[[noreturn]] void execShell(const ShellLaunch& l) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaction(sig, &dfl, nullptr);
    }
    // Descriptors of other connections must not leak into the shell.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
    }
    if (::chdir(l.cwd.c_str()) != 0) {
        constexpr char msg[] = "vornlet-devserver: cannot enter the workspace\r\n";
        [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::execve(l.program.c_str(), l.argv.data(), l.envp.data());
    constexpr char msg[] = "vornlet-devserver: cannot start the shell\r\n";
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
    ::_exit(127);
}

template <class S>
class TerminalSession {
public:
    TerminalSession(Service& svc, WsStream<S>& ws, asio::io_context& ioc)
        : svc_(svc), ws_(ws), ioc_(ioc), pty_(ioc), exitTimer_(ioc), closeTimer_(ioc) {}

    void run() {
        ShellLaunch launch(svc_.opt);
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        int master = -1;
        pid_ = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid_ < 0) {
            logLine(std::string("terminal: forkpty: ") + std::strerror(errno));
            beast::error_code ec;
            ws_.close(websocket::close_reason(websocket::close_code::internal_error, "no terminal"), ec);
            return;
        }
        if (pid_ == 0) {
            execShell(launch);
        }
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        pty_.assign(master);

        ws_.binary(true);
        readPty();
        readWs();
        watchChild();
        ioc_.run();
        // Also reached after ioc_.stop() at shutdown: end everything and let
        // the aborted handlers run while this object still exists.
        finish();
        ioc_.restart();
        ioc_.run();
        hangUp();
    }

private:
    void readPty() {
        pty_.async_read_some(asio::buffer(ptyBuf_), [this](beast::error_code ec, std::size_t n) {
            if (finished_ || closing_) {
                return;
            }
            if (ec) {
                // EIO: the last holder of the terminal's other side is gone.
                shellGone();
                return;
            }
            writing_ = true;
            ws_.async_write(asio::buffer(ptyBuf_.data(), n), [this](beast::error_code wec, std::size_t) {
                writing_ = false;
                if (finished_) {
                    return;
                }
                if (wec) {
                    finish();
                } else if (shellGone_) {
                    startClose();
                } else {
                    readPty();
                }
            });
        });
    }

    void readWs() {
        ws_.async_read(inBuf_, [this](beast::error_code ec, std::size_t) {
            if (finished_) {
                return;
            }
            if (ec) {
                // The client went away, or the closing handshake is done.
                finish();
                return;
            }
            const auto data = inBuf_.data();
            std::string_view bytes(static_cast<const char*>(data.data()), data.size());
            if (ws_.got_text()) {
                if (auto size = parseResize(bytes)) {
                    ::ioctl(pty_.native_handle(), TIOCSWINSZ, &*size);
                    inBuf_.consume(inBuf_.size());
                    readWs();
                    return;
                }
            }
            keys_.assign(bytes);
            inBuf_.consume(inBuf_.size());
            if (shellGone_) {
                readWs();
                return;
            }
            asio::async_write(pty_, asio::buffer(keys_), [this](beast::error_code wec, std::size_t) {
                if (finished_) {
                    return;
                }
                if (wec) {
                    // Input for a terminal nobody reads any more is dropped.
                    logLine("terminal: input: " + wec.message());
                }
                readWs();
            });
        });
    }

    // Notices the shell's exit even while something it started keeps the
    // terminal open; the output it left is given a moment to drain.
    void watchChild() {
        exitTimer_.expires_after(100ms);
        exitTimer_.async_wait([this](beast::error_code ec) {
            if (ec || finished_) {
                return;
            }
            if (!reaped_) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    reaped_ = true;
                    logLine("terminal: shell ended with status " +
                            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
                }
            } else if (!shellGone_) {
                beast::error_code ignored;
                pty_.cancel(ignored);
                shellGone();
                return;
            }
            watchChild();
        });
    }

    void shellGone() {
        if (shellGone_) {
            return;
        }
        shellGone_ = true;
        if (!writing_) {
            startClose();
        }
    }

    void startClose() {
        if (closing_) {
            return;
        }
        closing_ = true;
        ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
            // The pending read ends with the peer's close frame, or fails.
        });
        // A client that never answers the close frame is dropped.
        closeTimer_.expires_after(5s);
        closeTimer_.async_wait([this](beast::error_code ec) {
            if (!ec) {
                finish();
            }
        });
    }

    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        beast::error_code ec;
        exitTimer_.cancel();
        closeTimer_.cancel();
        // Closing our side hangs the terminal up: the shell gets SIGHUP.
        pty_.close(ec);
        beast::get_lowest_layer(ws_).close(ec);
    }

    void hangUp() {
        if (reaped_) {
            return;
        }
        ::kill(-pid_, SIGHUP);
        ::kill(pid_, SIGHUP);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                reaped_ = true;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

    Service& svc_;
    WsStream<S>& ws_;
    asio::io_context& ioc_;
    asio::posix::stream_descriptor pty_;
    asio::steady_timer exitTimer_;
    asio::steady_timer closeTimer_;
    pid_t pid_ = -1;
    std::array<char, 32 * 1024> ptyBuf_{};
    beast::flat_buffer inBuf_;
    std::string keys_;
    bool writing_ = false;
    bool shellGone_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool reaped_ = false;
};

}  // namespace

template <class S>
void runTerminalSession(Service& svc, WsStream<S>& ws, asio::io_context& ioc) {
    TerminalSession<S>(svc, ws, ioc).run();
}

template void runTerminalSession<PlainStream>(Service&, WsStream<PlainStream>&, asio::io_context&);
template void runTerminalSession<TlsStream>(Service&, WsStream<TlsStream>&, asio::io_context&);

}  // namespace vornlet::devserver
