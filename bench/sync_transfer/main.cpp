// One sync round of the real engine against a running service, timed.
//
//   bench_sync_transfer round API CDK ROOT
//       logs in with CDK at API, runs one round (dial, SyncOnce, close, save
//       the index) on ROOT and prints "round_s=<seconds> files=<index
//       entries> peak_rss_kib=<VmHWM> cpu_s=<user+system CPU of the round>
//       user_s=<user> sys_s=<system>".
//   bench_sync_transfer gen DIR COUNT SIZE
//       writes COUNT files of SIZE pseudo-random bytes under DIR, 100 per
//       directory.
//   bench_sync_transfer floor DIR COUNT SIZE
//       the bare system cost, in client CPU per file, of what a round of
//       small files cannot do without, with none of our code: one request
//       of SIZE bytes and its short reply over loopback TCP, one at a time,
//       against a peer in another process ("exchange_us"); creating a file
//       of SIZE bytes in an empty DIR and renaming it into place, flushed
//       with one syncfs per 64 files ("create_us"); opening and reading such
//       a file once more ("reread_us").
//   bench_sync_transfer puts API CDK COUNT SIZE WINDOW SERVER_PID
//       what a small upload costs the service: logs in, then sends COUNT
//       puts of SIZE bytes each (new paths under "puts-<time>/") through
//       the transport's pipelined form, at most WINDOW in flight, and
//       awaits them all; prints per put the wall time ("wall_us"), the CPU
//       time of the service process SERVER_PID ("server_cpu_us", from
//       /proc) and of this client ("client_cpu_us").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/control/client.h"
#include "internal/platform/process.h"
#include "internal/platform/sha256.h"
#include "internal/sync/execute.h"
#include "internal/sync/execute_seam.h"
#include "internal/sync/index.h"
#include "internal/sync/status_board.h"
#include "internal/sync/transport.h"

namespace {

using namespace vornlet;

long peakRssKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// User and system CPU time of this process so far, in seconds.
std::pair<double, double> cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

int gen(const std::string& dir, long count, long size) {
    std::mt19937_64 rng(42);
    std::vector<char> buf(static_cast<std::size_t>(std::min<long>(size, 1 << 20)));
    for (long i = 0; i < count; ++i) {
        // Names made by snprintf: GCC 12 at -O3 mistakes `"d" + std::to_string(n)` for an
        // overlapping copy (-Werror=restrict, a known false positive in its string inlining).
        char name[40];
        std::snprintf(name, sizeof name, "d%ld", i / 100);
        const auto sub = std::filesystem::path(dir) / name;
        std::filesystem::create_directories(sub);
        std::snprintf(name, sizeof name, "f%ld.bin", i);
        std::ofstream out(sub / name, std::ios::binary);
        for (long left = size; left > 0;) {
            const long n = std::min<long>(left, static_cast<long>(buf.size()));
            for (long j = 0; j < n; j += 8) {
                const std::uint64_t v = rng();
                for (long k = 0; k < 8 && j + k < n; ++k) {
                    buf[static_cast<std::size_t>(j + k)] = static_cast<char>(v >> (8 * k));
                }
            }
            out.write(buf.data(), n);
            left -= n;
        }
    }
    return 0;
}

int round(const std::string& api, const std::string& cdk, const std::string& root) {
    const control::Client client{api, {}};
    auto ex = client.Exchange({}, cdk);
    if (!ex) {
        std::fprintf(stderr, "exchange: %s\n", ex.error().message().c_str());
        return 1;
    }
    auto conn = client.Connection({}, ex->SessionToken);
    if (!conn) {
        std::fprintf(stderr, "connection: %s\n", conn.error().message().c_str());
        return 1;
    }
    sync::SyncClient engine;
    engine.Root = root;
    engine.Device = "bench";
    engine.Log = [](std::string_view m) {
        std::fprintf(stderr, "[sync] %.*s\n", static_cast<int>(m.size()), m.data());
    };
    // BENCH_STATUS=1: with the status board the client keeps, to see what
    // it costs a round.
    std::optional<sync::StatusBoard> board;
    if (const char* v = std::getenv("BENCH_STATUS"); v != nullptr && std::string_view(v) != "0") {
        board.emplace(sync::StatusBoardOptions{.Root = root, .Pid = 1, .Heartbeat = std::string_view(v) == "1"});
        engine.Observer = &*board;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto [user0, sys0] = cpuSeconds();
    if (board) {
        board->roundBegan();
    }
    auto t = sync::DialSync({}, conn->SyncURL, conn->SyncToken);
    if (!t) {
        std::fprintf(stderr, "dial: %s\n", t.error().message().c_str());
        return 1;
    }
    auto entries = sync::ExecuteSeam::SyncOnce(engine, {}, **t);
    (void)(*t)->Close();
    if (!entries) {
        std::fprintf(stderr, "round: %s\n", entries.error().message().c_str());
        return 1;
    }
    if (auto st = sync::LocalIndex{root}.Save(*entries); !st) {
        std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
        return 1;
    }
    if (board) {
        board->roundEnded("");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto [user1, sys1] = cpuSeconds();
    std::printf("round_s=%.3f files=%zu peak_rss_kib=%ld cpu_s=%.3f user_s=%.3f sys_s=%.3f\n", secs, entries->size(),
                peakRssKib(), (user1 - user0) + (sys1 - sys0), user1 - user0, sys1 - sys0);
    return 0;
}

// Writes or reads exactly `n` bytes; false on any failure.
bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool recvAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

double cpuNow() {
    const auto [u, s] = cpuSeconds();
    return u + s;
}

// One request (a 200-byte header and `size` bytes) and a 40-byte reply per
// file, strictly one at a time, as the sync protocol has it.
double exchangeFloor(long count, long size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return -1;
    }
    const std::size_t request = 200 + static_cast<std::size_t>(size);
    const pid_t peer = ::fork();
    if (peer == 0) {
        const int c = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(request);
        const char reply[40] = {};
        for (long i = 0; i < count; ++i) {
            if (!recvAll(c, in.data(), in.size()) || !sendAll(c, reply, sizeof reply)) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    ::close(listener);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return -1;
    }
    std::vector<char> out(request, 'x');
    char reply[40];
    const double c0 = cpuNow();
    for (long i = 0; i < count; ++i) {
        if (!sendAll(c, out.data(), out.size()) || !recvAll(c, reply, sizeof reply)) {
            std::fprintf(stderr, "exchange failed\n");
            return -1;
        }
    }
    const double used = cpuNow() - c0;
    ::close(c);
    int status = 0;
    ::waitpid(peer, &status, 0);
    return used;
}

// Creating each file under a temporary name beside its target, writing it,
// one syncfs per 64 files, renaming them into place; then reading each once.
std::pair<double, double> fileFloors(const std::string& dir, long count, long size) {
    std::vector<char> data(static_cast<std::size_t>(size), 'y');
    std::vector<std::pair<std::string, std::string>> batch;
    const double c0 = cpuNow();
    int rootFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (long i = 0; i < count; ++i) {
        char sub[64];
        std::snprintf(sub, sizeof sub, "%s/d%ld", dir.c_str(), i / 100);
        if (i % 100 == 0) {
            ::mkdir(sub, 0755);
        }
        char temp[96];
        char name[96];
        std::snprintf(temp, sizeof temp, "%s/.t%ld", sub, i);
        std::snprintf(name, sizeof name, "%s/f%ld.bin", sub, i);
        const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            std::perror("create");
            return {-1, -1};
        }
        ::close(fd);
        batch.emplace_back(temp, name);
        if (batch.size() == 64 || i + 1 == count) {
            ::syncfs(rootFd);
            for (const auto& [from, to] : batch) {
                ::rename(from.c_str(), to.c_str());
            }
            batch.clear();
        }
    }
    ::syncfs(rootFd);
    ::close(rootFd);
    const double c1 = cpuNow();
    for (long i = 0; i < count; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "%s/d%ld/f%ld.bin", dir.c_str(), i / 100, i);
        const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && ::read(fd, data.data(), data.size()) > 0) {
        }
        ::close(fd);
    }
    return {c1 - c0, cpuNow() - c1};
}

int floors(const std::string& dir, long count, long size) {
    const double exchange = exchangeFloor(count, size);
    const auto [create, reread] = fileFloors(dir, count, size);
    if (exchange < 0 || create < 0) {
        return 1;
    }
    const double per = 1e6 / static_cast<double>(count);
    std::printf("exchange_us=%.1f create_us=%.1f reread_us=%.1f\n", exchange * per, create * per, reread * per);
    return 0;
}

// User and system CPU time of another process so far, in seconds.
double processCpu(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The fields after the command name, which may hold spaces, in brackets.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class MemorySource final : public sync::ContentSource {
public:
    explicit MemorySource(const std::string& data) : data_(data) {}
    base::Result<std::size_t> read(std::span<char> buffer) override {
        const std::size_t n = std::min(buffer.size(), data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buffer.data());
        pos_ += n;
        return n;
    }

private:
    const std::string& data_;
    std::size_t pos_ = 0;
};

int puts(const std::string& api, const std::string& cdk, long count, long size, long window, long serverPid) {
    const control::Client client{api, {}};
    auto ex = client.Exchange({}, cdk);
    if (!ex) {
        std::fprintf(stderr, "exchange: %s\n", ex.error().message().c_str());
        return 1;
    }
    auto conn = client.Connection({}, ex->SessionToken);
    if (!conn) {
        std::fprintf(stderr, "connection: %s\n", conn.error().message().c_str());
        return 1;
    }
    auto t = sync::DialSync({}, conn->SyncURL, conn->SyncToken);
    if (!t) {
        std::fprintf(stderr, "dial: %s\n", t.error().message().c_str());
        return 1;
    }
    (*t)->setWindow({.requests = static_cast<std::size_t>(std::max<long>(window, 1))});
    if (auto h = (*t)->Hello("bench"); !h) {
        std::fprintf(stderr, "hello: %s\n", h.error().message().c_str());
        return 1;
    }
    if (auto m = (*t)->Manifest(); !m) {
        std::fprintf(stderr, "manifest: %s\n", m.error().message().c_str());
        return 1;
    }
    std::string content(static_cast<std::size_t>(size), 'p');
    platform::Sha256 md;
    md.update(content);
    auto digest = md.finish();
    if (!digest) {
        return 1;
    }
    const std::string prefix = "puts-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    std::vector<sync::Pending<sync::WriteReply>> pending;
    long failed = 0;
    auto settle = [&](sync::Pending<sync::WriteReply>& p) {
        auto r = p.await();
        if (!r || !r->Reason.empty()) {
            if (failed++ == 0) {
                std::fprintf(stderr, "put: %s\n", r ? r->Reason.c_str() : r.error().message().c_str());
            }
        }
    };
    const double server0 = processCpu(serverPid);
    const double client0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t next = 0;
    for (long i = 0; i < count; ++i) {
        sync::LocalEntry e;
        char name[64];
        std::snprintf(name, sizeof name, "/d%ld/f%ld", i / 100, i);
        e.Path = prefix + name;
        e.Size = size;
        e.CurrentSHA256 = *digest;
        MemorySource source(content);
        if (pending.size() - next >= static_cast<std::size_t>(std::max<long>(window, 1))) {
            settle(pending[next++]);
        }
        pending.push_back((*t)->SubmitPut(e, source));
    }
    while (next < pending.size()) {
        settle(pending[next++]);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double server = processCpu(serverPid) - server0;
    const double used = cpuNow() - client0;
    (void)(*t)->Close();
    const double per = 1e6 / static_cast<double>(count);
    std::printf("puts=%ld window=%ld failed=%ld wall_us=%.1f server_cpu_us=%.1f client_cpu_us=%.1f\n", count, window,
                failed, wall * per, server * per, used * per);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start, so that a round's memory is the same.
    vornlet::platform::giveBackLargeBlocks();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "round") {
        return round(args[1], args[2], args[3]);
    }
    if (args.size() == 4 && args[0] == "gen") {
        return gen(args[1], std::stol(args[2]), std::stol(args[3]));
    }
    if (args.size() == 4 && args[0] == "floor") {
        return floors(args[1], std::stol(args[2]), std::stol(args[3]));
    }
    if (args.size() == 7 && args[0] == "puts") {
        return puts(args[1], args[2], std::stol(args[3]), std::stol(args[4]), std::stol(args[5]), std::stol(args[6]));
    }
    std::fprintf(stderr,
                 "usage: bench_sync_transfer round API CDK ROOT | gen DIR COUNT SIZE | floor DIR COUNT SIZE"
                 " | puts API CDK COUNT SIZE WINDOW SERVER_PID\n");
    return 2;
}
