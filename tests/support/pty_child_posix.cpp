#include "tests/support/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vornlet::testing {

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Pty::Pty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
        die("openpty");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    ::close(master_);
    ::close(slave_);
}

termios Pty::mode() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) {
        die("tcgetattr");
    }
    return t;
}

void Pty::setMode(const termios& t) {
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) {
        die("tcsetattr");
    }
}

void Pty::resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
        die("TIOCSWINSZ");
    }
}

void Pty::type(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            die("write pty");
        }
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
}

std::string Pty::read(std::size_t want, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        pollfd p{master_, POLLIN, 0};
        const int ms = remainingMs(end);
        if (::poll(&p, 1, ms) <= 0) {
            if (ms == 0 || errno != EINTR) {
                break;
            }
            continue;
        }
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string Pty::readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (out.find(needle) == std::string::npos) {
        const int ms = remainingMs(end);
        if (ms == 0) {
            break;
        }
        out += read(1, std::chrono::milliseconds(ms));
    }
    return out;
}

void Pty::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

Child::Child(const Pty& pty, const ChildOptions& options) {
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls (the test process has threads).
    std::vector<char*> argv;
    for (const auto& a : options.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int in = -1;
    if (options.stdinFile) {
        in = ::open(options.stdinFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            die("open " + *options.stdinFile);
        }
    }
    int errPipe[2];
    int jobPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(jobPipe, O_CLOEXEC) != 0) {
        die("pipe");
    }
    const int slave = pty.slave();
    const int master = pty.master();
    const bool jobControl = options.jobControl;
    const bool stderrOnPty = options.stderrOnPty;
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid_ = ::fork();
    if (pid_ < 0) {
        die("fork");
    }
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(in >= 0 ? in : slave, 0);
        ::dup2(slave, 1);
        ::dup2(stderrOnPty ? slave : errPipe[1], 2);
        ::close(master);
        if (cwd != nullptr && ::chdir(cwd) != 0) {
            ::_exit(127);
        }
        // The default dispositions and an empty mask, as from a shell.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGPIPE, SIGTTOU, SIGTTIN}) {
            ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (jobControl) {
            // Moving the job to the foreground from here, in the background
            // afterwards, must not stop us.
            ::signal(SIGTTOU, SIG_IGN);
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                ::tcsetpgrp(slave, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ::setpgid(job, job);
            ::tcsetpgrp(slave, job);
            [[maybe_unused]] ssize_t n = ::write(jobPipe[1], &job, sizeof job);
            for (;;) {
                int st = 0;
                if (::waitpid(job, &st, WUNTRACED | WCONTINUED) < 0) {
                    ::_exit(126);
                }
                if (WIFSTOPPED(st)) {
                    n = ::write(jobPipe[1], "T", 1);
                } else if (WIFCONTINUED(st)) {
                    n = ::write(jobPipe[1], "C", 1);
                } else if (WIFEXITED(st)) {
                    ::_exit(WEXITSTATUS(st));
                } else {
                    // Die of the job's signal, so the test sees it.
                    ::signal(WTERMSIG(st), SIG_DFL);
                    ::kill(::getpid(), WTERMSIG(st));
                    ::_exit(125);
                }
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (in >= 0) {
        ::close(in);
    }
    ::close(errPipe[1]);
    ::close(jobPipe[1]);
    err_ = errPipe[0];
    jobEvents_ = jobPipe[0];
    target_ = pid_;
    if (jobControl) {
        pollfd p{jobEvents_, POLLIN, 0};
        pid_t job = -1;
        if (::poll(&p, 1, 10000) != 1 || ::read(jobEvents_, &job, sizeof job) != sizeof job) {
            die("job start");
        }
        target_ = job;
    }
}

bool Child::waitJob(char event, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{jobEvents_, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(end)) != 1) {
            return false;
        }
        char c = 0;
        if (::read(jobEvents_, &c, 1) != 1) {
            return false;
        }
        if (c == event) {
            return true;
        }
    }
}

Child::~Child() {
    if (!status_) {
        if (target_ != pid_) {
            ::kill(target_, SIGKILL);
        }
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    ::close(err_);
    ::close(jobEvents_);
}

void Child::signal(int sig) const { ::kill(target_, sig); }

std::optional<int> Child::waitExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool Child::running() { return !waitExit(std::chrono::milliseconds(0)); }

std::string Child::errUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (errRead_.find(needle) == std::string::npos) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(end)) <= 0) {
            break;
        }
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        errRead_.append(buf, static_cast<std::size_t>(n));
    }
    return errRead_;
}

std::string Child::errText() {
    std::string out = std::move(errRead_);
    errRead_.clear();
    char buf[4096];
    for (;;) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            break;
        }
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool sameMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string describeMode(const termios& t) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "iflag=%#o oflag=%#o cflag=%#o lflag=%#o vmin=%d vtime=%d",
                  static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag), static_cast<unsigned>(t.c_cflag),
                  static_cast<unsigned>(t.c_lflag), t.c_cc[VMIN], t.c_cc[VTIME]);
    return buf;
}

}  // namespace vornlet::testing
