// A pseudo-terminal made by the test and a program run on it, the way a
// user's shell would run it: the pty is its controlling terminal and it is
// in the foreground.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornlet::testing {

class Pty {
public:
    Pty(int cols, int rows);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    [[nodiscard]] int master() const { return master_; }
    [[nodiscard]] int slave() const { return slave_; }

    [[nodiscard]] termios mode() const;
    void setMode(const termios& t);
    void resize(int cols, int rows);

    // Writes to the master side, as if typed.
    void type(std::string_view bytes);

    // Reads the master side until `want` bytes arrived or `timeout` passed;
    // returns what arrived.
    std::string read(std::size_t want, std::chrono::milliseconds timeout);
    // Reads until `needle` appears (returns everything read, needle included)
    // or `timeout` passed (returns what came, without the needle).
    std::string readUntil(std::string_view needle, std::chrono::milliseconds timeout);

    // Waits until `pred` holds for the terminal's mode.
    template <class Pred>
    bool waitMode(Pred pred, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(mode())) {
                return true;
            }
            pause();
        }
        return pred(mode());
    }

private:
    static void pause();
    int master_ = -1;
    int slave_ = -1;
};

struct ChildOptions {
    std::vector<std::string> argv;
    // Standard input from this file instead of the pty.
    std::optional<std::string> stdinFile;
    // Standard error on the pty too, as from a shell, instead of a pipe.
    bool stderrOnPty = false;
    // The working directory; empty: the test's own.
    std::string cwd;
    // Run the program as a job of a minimal shell: the child (session
    // leader) runs it in a process group of its own in the foreground and
    // watches it, so a stop signal stops it (a process group without such a
    // parent is orphaned, and the kernel drops stop signals sent to it).
    bool jobControl = false;
};

// A child on the pty: standard input and output on the pty (unless
// redirected), standard error to a pipe the test reads. Killed on
// destruction if still running.
class Child {
public:
    Child(const Pty& pty, const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The program's process (the job, under job control).
    [[nodiscard]] pid_t pid() const { return target_; }
    void signal(int sig) const;

    // Job control only: waits until the shell saw the job stop ('T') or
    // continue ('C'); false after `timeout`.
    bool waitJob(char event, std::chrono::milliseconds timeout);

    // The wait status once the child ended, or nullopt after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    [[nodiscard]] bool running();

    // Everything the child wrote to standard error (call after it ended).
    std::string errText();
    // Reads standard error until `needle` has appeared or `timeout` passed
    // and gives all of it read so far, while the child may still run. What
    // was read is part of errText() too.
    std::string errUntil(std::string_view needle, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    pid_t target_ = -1;
    int err_ = -1;
    int jobEvents_ = -1;
    std::optional<int> status_;
    std::string errRead_;
};

// Field-by-field equality of the parts of a terminal mode that matter.
bool sameMode(const termios& a, const termios& b);
std::string describeMode(const termios& t);

}  // namespace vornlet::testing
