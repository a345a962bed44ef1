#include "internal/platform/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/platform/detail.h"
#include "internal/platform/posix/errors.h"
#include "internal/platform/posix/held_mode.h"

namespace vornlet::platform {

namespace {

void writeAllTo(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A pipe that becomes readable when stop is requested, so that a poll() on
// standard input can be woken by the session context.
class StopWake {
public:
    explicit StopWake(std::stop_token stop) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        callback_.emplace(std::move(stop), Notify{fds_[1]});
    }
    ~StopWake() {
        callback_.reset();  // no callback may run after the fds are closed
        for (const int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;

    [[nodiscard]] int fd() const { return fds_[0]; }

private:
    struct Notify {
        int fd;
        void operator()() const noexcept {
            const char b = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
        }
    };
    int fds_[2] = {-1, -1};
    std::optional<std::stop_callback<Notify>> callback_;
};

// Waits until standard input is readable or stop is requested. Returns the
// cancellation error in the second case.
std::optional<base::Error> waitForInput(const StopWake& wake, const std::stop_token& stop) {
    for (;;) {
        if (stop.stop_requested()) {
            return base::Error::canceled();
        }
        struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const nfds_t count = wake.fd() >= 0 ? 2 : 1;
        if (::poll(p, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return posix::errnoError("read standard input", errno);
        }
        if (count == 2 && (p[1].revents & POLLIN) != 0) {
            return base::Error::canceled();
        }
        if (p[0].revents != 0) {
            return std::nullopt;
        }
    }
}

base::Error endOfInput() { return base::Error(base::ErrorKind::EndOfInput, "EOF"); }

}  // namespace

void writeStdout(std::string_view text) { writeAllTo(STDOUT_FILENO, text); }
bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
void writeStderr(std::string_view text) { writeAllTo(STDERR_FILENO, text); }

LineRead readStdinLine(std::size_t bufferSize, std::stop_token stop) {
    LineRead result;
    const StopWake wake(stop);
    std::vector<char> buf(bufferSize > 0 ? bufferSize : 1);
    for (;;) {
        if (auto err = waitForInput(wake, stop)) {
            result.error = std::move(err);
            return result;
        }
        const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            result.error = posix::errnoError("read standard input", errno);
            return result;
        }
        if (n == 0) {
            result.error = endOfInput();
            return result;
        }
        const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
            // The rest of this chunk goes with the buffer.
            result.text.append(chunk.substr(0, lf + 1));
            return result;
        }
        result.text.append(chunk);
    }
}

base::Result<std::string> readSecretLine(std::stop_token stop) {
    struct termios saved {};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        const int err = errno;
        if (err == ENOTTY || err == EINVAL) {
            return base::fail(
                base::Error(base::ErrorKind::NoTerminal, "read password: standard input is not a terminal", err));
        }
        return base::fail(posix::errnoError("read password", err));
    }
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    // Held as the raw console holds its mode, so that echo comes back also
    // when SIGTERM or SIGHUP ends the process at the prompt.
    if (auto st = posix::holdTerminalMode(saved, quiet); !st) {
        return base::fail(base::Error::wrap("read password: " + st.error().message(), st.error()));
    }
    struct Restore {
        ~Restore() { posix::releaseTerminalMode(); }
    } restore;

    const StopWake wake(stop);
    std::string line;
    for (;;) {
        if (auto err = waitForInput(wake, stop)) {
            return base::fail(std::move(*err));
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return base::fail(posix::errnoError("read password", errno));
        }
        if (n == 0) {
            if (line.empty()) {
                return base::fail(endOfInput());
            }
            return line;
        }
        if (detail::takeSecretKey(line, c)) {
            return line;
        }
    }
}

}  // namespace vornlet::platform
