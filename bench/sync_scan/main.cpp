// Local scan and planning benchmark (see bench/README.md, "sync_scan").
//
//   bench_sync_scan gen DIR COUNT SIZE   write COUNT files of SIZE bytes
//   bench_sync_scan scan DIR             one full ScanDir of DIR
//   bench_sync_scan plan N...            BuildLocal + Diff on N entries
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "internal/sync/plan.h"
#include "internal/sync/scan.h"
#include "internal/sync/view.h"

// ---- heap accounting: live and peak bytes of every operator new ------------

namespace {
std::size_t g_live = 0;
std::size_t g_peak = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(p) = n;
    g_live += n;
    if (g_live > g_peak) {
        g_peak = g_live;
    }
    return p + kHeader;
}
void* operator new[](std::size_t n) { return operator new(n); }
// Not inlined: GCC 12 at -O2 takes the header read below, inlined into a
// vector's growth, for an access before the array (a false warning).
[[gnu::noinline]] void operator delete(void* q) noexcept {
    if (q == nullptr) {
        return;
    }
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    g_live -= *reinterpret_cast<std::size_t*>(p);
    std::free(p);
}
void operator delete[](void* q) noexcept { operator delete(q); }
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }
void operator delete[](void* q, std::size_t) noexcept { operator delete(q); }

namespace {

using namespace vornlet;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int gen(const std::string& dir, long count, long size) {
    // 100 files per directory, two levels, bytes that do not compress.
    std::vector<char> buf(static_cast<std::size_t>(size));
    unsigned long long x = 0x9E3779B97F4A7C15ULL;
    for (long i = 0; i < count; ++i) {
        for (auto& c : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        char rel[64];
        std::snprintf(rel, sizeof rel, "d%03ld/e%02ld/f%07ld.bin", i / 1000, (i / 100) % 10, i);
        const std::filesystem::path p = std::filesystem::path(dir) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (!out) {
            std::fprintf(stderr, "gen: cannot write %s\n", p.c_str());
            return 1;
        }
    }
    return 0;
}

int scan(const std::string& dir) {
    const auto t0 = Clock::now();
    auto got = sync::ScanDir(dir);
    const double s = secondsSince(t0);
    if (!got) {
        std::fprintf(stderr, "scan: %s\n", got.error().message().c_str());
        return 1;
    }
    std::int64_t bytes = 0;
    for (const auto& e : *got) {
        bytes += e.Size;
    }
    std::printf("scan files=%zu bytes=%lld seconds=%.4f MiB/s=%.1f\n", got->size(), static_cast<long long>(bytes), s,
                static_cast<double>(bytes) / (1 << 20) / s);
    return 0;
}

std::string digest(long i, int variant) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%056lx%08x", static_cast<unsigned long>(i), static_cast<unsigned>(variant));
    return buf;
}

// A round as it looks in a large tree: most paths clean and unchanged, some
// edited locally or remotely, some deleted on either side, some new remotely.
struct Inputs {
    sync::Scan scan;  // Files: what the scan found
    std::vector<sync::LocalEntry> stored;
    std::vector<sync::FileEntry> remote;
};

Inputs makeInputs(long n) {
    Inputs in;
    in.scan.Files.reserve(static_cast<std::size_t>(n));
    in.stored.reserve(static_cast<std::size_t>(n));
    in.remote.reserve(static_cast<std::size_t>(n));
    in.scan.Dirs.emplace_back("src");
    for (long i = 0; i < n; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "src/module%04ld/file%07ld.cpp", i / 100, i);
        const long kind = i % 20;
        const std::int64_t rev = 100 + i;
        // kind 1: deleted locally; 2: edited locally; 3: new locally.
        if (kind != 1) {
            in.scan.Files.push_back({path, 4096, digest(i, kind == 2 ? 1 : 0), 0, false});
        }
        if (kind != 3) {
            in.stored.push_back(sync::clean(path, rev, digest(i, 0)));
        }
        if (kind == 4) {
            in.remote.push_back({path, 4096, digest(i, 2), rev + 1, false});  // edited remotely
        } else if (kind == 5) {
            in.remote.push_back({path, 0, "", rev + 1, true});  // deleted remotely
        } else if (kind != 3) {
            in.remote.push_back({path, 4096, digest(i, 0), rev, false});
        }
        if (i % 100 == 0) {
            char dir[64];
            std::snprintf(dir, sizeof dir, "src/module%04ld", i / 100);
            in.scan.Dirs.emplace_back(dir);
        }
        if (kind == 6) {
            char other[64];
            std::snprintf(other, sizeof other, "remote/new%07ld.txt", i);
            in.remote.push_back({other, 10, digest(i, 3), 1, false});
        }
    }
    return in;
}

// CPU time of this process, in seconds (nanosecond clock: a round of 1,000
// entries takes well under a millisecond).
double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int plan(const std::vector<long>& sizes) {
    std::printf("%10s %6s %10s %10s %10s %10s %12s %12s %12s %12s\n", "entries", "reps", "view_ms", "build_ms",
                "diff_ms", "ns/entry", "cpu_ns/entry", "med_cpu_ns", "peak_B/entry", "plan_items");
    for (long n : sizes) {
        const Inputs in = makeInputs(n);
        double best = 1e9, bestView = 0, bestBuild = 0, bestDiff = 0;
        std::vector<double> cpus;
        std::size_t peak = 0, items = 0;
        // Small sizes take many repetitions, so that each size is measured
        // for about as long and a moment of other work on the machine
        // cannot decide its figures.
        const long reps = std::clamp(2'000'000 / std::max(n, 1L), 5L, 2000L);
        for (long rep = 0; rep < reps; ++rep) {
            // The round hands its lists on (never copies them), so each
            // repetition plans from a fresh copy of its own, made before
            // the clock starts.
            sync::Scan scan = in.scan;
            std::vector<sync::LocalEntry> stored = in.stored;
            std::vector<sync::FileEntry> remote = in.remote;
            const std::size_t base = g_live;
            g_peak = g_live;
            const double c0 = cpuSeconds();
            // The whole planning of a round, as the round calls it: what it
            // may judge (every name the service gives is checked there),
            // then the reconciliation.
            const auto tv0 = Clock::now();
            sync::RoundView view = sync::viewRound(scan, std::move(stored), std::move(remote));
            const double tv = secondsSince(tv0);
            const auto t0 = Clock::now();
            auto local = sync::BuildLocal(std::move(scan.Files), std::move(view.Stored));
            const double tb = secondsSince(t0);
            const auto t1 = Clock::now();
            auto p = sync::Diff(local, view.Remote);
            auto agreed = sync::Agreements(local, view.Remote);
            const double td = secondsSince(t1);
            cpus.push_back(cpuSeconds() - c0);
            peak = g_peak - base;
            items = p.Uploads.size() + p.Downloads.size() + p.Conflicts.size() + p.RemoteDeletes.size() +
                    p.LocalDeletes.size() + agreed.size();
            if (tv + tb + td < best) {
                best = tv + tb + td;
                bestView = tv;
                bestBuild = tb;
                bestDiff = td;
            }
        }
        std::sort(cpus.begin(), cpus.end());
        const double perEntry = 1e9 / static_cast<double>(n);
        std::printf("%10ld %6ld %10.2f %10.2f %10.2f %10.1f %12.1f %12.1f %12.1f %12zu\n", n, reps, bestView * 1e3,
                    bestBuild * 1e3, bestDiff * 1e3, best * perEntry, cpus.front() * perEntry,
                    cpus[cpus.size() / 2] * perEntry, static_cast<double>(peak) / static_cast<double>(n), items);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "gen") {
        return gen(args[1], std::stol(args[2]), std::stol(args[3]));
    }
    if (args.size() == 2 && args[0] == "scan") {
        return scan(args[1]);
    }
    if (args.size() >= 2 && args[0] == "plan") {
        std::vector<long> sizes;
        for (std::size_t i = 1; i < args.size(); ++i) {
            sizes.push_back(std::stol(args[i]));
        }
        return plan(sizes);
    }
    std::fprintf(stderr, "usage: bench_sync_scan gen DIR COUNT SIZE | scan DIR | plan N...\n");
    return 2;
}
