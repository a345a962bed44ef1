// Runs a program as a child process with its own environment and working
// directory, feeding its standard input through a pipe and capturing its
// standard output and standard error. POSIX only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornlet::testing {

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The child's whole environment (nothing is inherited but PATH and the
    // sanitizers' settings).
    std::map<std::string, std::string> env;
    std::string cwd;  // empty: the test's own
};

class Process {
public:
    // Starts the program; aborts the test on failure to fork or exec.
    explicit Process(const SpawnOptions& options);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void writeStdin(std::string_view data);
    void closeStdin();
    void signal(int sig);

    // Waits for the exit at most `timeout`. The exit status, 128 + the
    // signal for a child killed by a signal, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // What the child wrote so far.
    std::string out();
    std::string err();

    // Waits until `pred` holds for the captured standard output (or error),
    // at most `timeout`; gives whether it held.
    bool waitOut(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
    bool waitErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);

    // After the exit: waits until everything the child wrote has been read.
    void collect();

    [[nodiscard]] int pid() const { return pid_; }

private:
    bool waitFor(const std::string& stream, const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout);
    void reap(int rawStatus);

    int pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Runs a program to its end with standard input closed at once.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};
Finished runToEnd(const SpawnOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vornlet::testing
