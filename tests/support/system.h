// What tests need from the system beyond std::filesystem: files held open as
// other programs hold them, links and junctions, environment variables.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace vornlet::testing {

[[nodiscard]] bool onWindowsHost();

// What a program that holds a file open lets others do with it meanwhile
// (Windows sharing; POSIX has none, and there the file is merely open).
enum class Share {
    Nothing,        // no one may read, write, rename or remove it
    Read,           // others may read it, not rename or remove it
    ReadAndDelete,  // others may also rename and remove it (as editors allow)
};

// A file another program keeps open for reading while the test runs.
class HeldOpen {
public:
    HeldOpen(const std::string& path, Share share);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    // Empty when the file is held, else why not.
    [[nodiscard]] const std::string& failure() const { return failure_; }
    void release();

private:
    std::intptr_t handle_ = -1;
    std::string failure_;
};

// Makes `at` a directory junction to `target` (Windows), a symbolic link to
// it elsewhere. Empty on success, else why it cannot be made here.
[[nodiscard]] std::string makeDirectoryJunction(const std::string& target, const std::string& at);

// Makes the existing file or empty folder `at` a reparse point with `tag`
// and no data (a name surrogate such as a Linux-subsystem link, or that
// subsystem's socket or FIFO). Windows only: elsewhere, and where the system
// refuses, gives why.
[[nodiscard]] std::string makeReparsePoint(const std::string& at, std::uint32_t tag);

// Marks a file so that not even the administrator may remove or rename it
// (Linux's immutable flag), or clears that. False where the system or the
// file system has no such flag.
[[nodiscard]] bool setImmutable(const std::string& path, bool on);

// Runs `body` in a child process whose files may not grow past `limit`
// bytes: a write beyond fails with EFBIG instead of ending the process.
// Gives the status `body` returned, or why the child could not run or did
// not end by itself. POSIX only: Windows has no such limit, and there it
// gives why.
[[nodiscard]] std::expected<int, std::string> runWithFileSizeLimit(std::uint64_t limit,
                                                                   const std::function<int()>& body);

// What a child process of runInChild runs under.
struct ChildLimits {
    // Runs as the unprivileged user and group 65534, without supplementary
    // groups: permission bits then stop it as they stop any user, where
    // they do not stop root.
    bool unprivileged = false;
    // Files may not grow past this many bytes: a write beyond fails with
    // EFBIG instead of ending the process. 0: no limit.
    std::uint64_t fileSizeLimit = 0;
    // These system calls (numbers as <sys/syscall.h> names them, SYS_...)
    // fail with EIO without doing anything: a disk that refuses a flush.
    std::vector<long> failingCalls{};
};

// Runs `body` in a child process under `limits` and gives the text it
// returned, or why the child could not run or did not end by itself. The
// child reports through that text only (test assertions made in it reach no
// one). POSIX only: Windows has neither, and there it gives why.
[[nodiscard]] std::expected<std::string, std::string> runInChild(const ChildLimits& limits,
                                                                 const std::function<std::string()>& body);

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

}  // namespace vornlet::testing
