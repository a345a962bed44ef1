#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace vornlet::testing {

namespace {

void readAllInto(int fd, std::mutex& mu, std::condition_variable& cv, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        {
            std::lock_guard lock(mu);
            into.append(buf, static_cast<std::size_t>(n));
        }
        cv.notify_all();
    }
    ::close(fd);
}

}  // namespace

Process::Process(const SpawnOptions& options) {
    // Everything the child needs is prepared before fork: after it, in a
    // threaded parent, only async-signal-safe calls are allowed.
    std::vector<std::string> envStrings;
    // The sanitizers' settings too, so that a sanitizer build of the child
    // stops at its first report just like the test does.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr && options.env.count(name) == 0) {
            envStrings.push_back(std::string(name) + "=" + value);
        }
    }
    for (const auto& [k, v] : options.env) {
        envStrings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        std::abort();
    }
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid_ = ::fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        std::abort();
    }
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (const int sig : {SIGINT, SIGPIPE, SIGTERM}) {
            ::sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Own process group: a Ctrl-C typed at the test's terminal is not
        // the child's interrupt.
        ::setpgid(0, 0);
        if (cwd != nullptr && ::chdir(cwd) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { readAllInto(fd, mu_, cv_, out_); });
    errReader_ = std::thread([this, fd = err[0]] { readAllInto(fd, mu_, cv_, err_); });
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    closeStdin();
    collect();
}

void Process::collect() {
    if (outReader_.joinable()) {
        outReader_.join();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
}

void Process::writeStdin(std::string_view data) {
    while (!data.empty() && stdin_ >= 0) {
        const ssize_t n = ::write(stdin_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Process::closeStdin() {
    if (stdin_ >= 0) {
        ::close(stdin_);
        stdin_ = -1;
    }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

void Process::reap(int raw) {
    if (WIFEXITED(raw)) {
        status_ = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status_ = 128 + WTERMSIG(raw);
    } else {
        status_ = -1;
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            reap(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Process::out() {
    std::lock_guard lock(mu_);
    return out_;
}

std::string Process::err() {
    std::lock_guard lock(mu_);
    return err_;
}

bool Process::waitFor(const std::string& stream, const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(stream); });
}

bool Process::waitOut(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    return waitFor(out_, pred, timeout);
}

bool Process::waitErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    return waitFor(err_, pred, timeout);
}

Finished runToEnd(const SpawnOptions& options, std::chrono::milliseconds timeout) {
    Process p(options);
    p.closeStdin();
    Finished f;
    const auto status = p.wait(timeout);
    EXPECT_TRUE(status.has_value()) << options.argv[0] << " did not end in time";
    f.status = status.value_or(-1);
    if (status) {
        p.collect();
    }
    f.out = p.out();
    f.err = p.err();
    return f;
}

}  // namespace vornlet::testing
