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
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/control/client.h"
#include "internal/sync/client.h"
#include "internal/sync/syncclient.h"
#include "internal/sync/syncclient_ws.h"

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
    const auto t0 = std::chrono::steady_clock::now();
    const auto [user0, sys0] = cpuSeconds();
    auto t = sync::DialSync({}, conn->SyncURL, conn->SyncToken);
    if (!t) {
        std::fprintf(stderr, "dial: %s\n", t.error().message().c_str());
        return 1;
    }
    auto entries = engine.SyncOnce({}, **t);
    (void)(*t)->Close();
    if (!entries) {
        std::fprintf(stderr, "round: %s\n", entries.error().message().c_str());
        return 1;
    }
    if (auto st = sync::LocalIndex{root}.Save(*entries); !st) {
        std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto [user1, sys1] = cpuSeconds();
    std::printf("round_s=%.3f files=%zu peak_rss_kib=%ld cpu_s=%.3f user_s=%.3f sys_s=%.3f\n", secs, entries->size(),
                peakRssKib(), (user1 - user0) + (sys1 - sys0), user1 - user0, sys1 - sys0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "round") {
        return round(args[1], args[2], args[3]);
    }
    if (args.size() == 4 && args[0] == "gen") {
        return gen(args[1], std::stol(args[2]), std::stol(args[3]));
    }
    std::fprintf(stderr, "usage: bench_sync_transfer round API CDK ROOT | gen DIR COUNT SIZE\n");
    return 2;
}
