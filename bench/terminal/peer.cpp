// The remote side for the terminal benchmark, on 127.0.0.1:
//   bench_terminal_peer echo        every binary message sent back unchanged
//   bench_terminal_peer bulk BYTES  BYTES of output in 32 KiB binary messages
// Prints its ws:// address on the first line, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tests/wspeer/ws_peer.h"

using namespace vornlet::testing;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s echo | bulk BYTES\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    WsPeerOptions opt;
    if (mode == "echo") {
        opt.handler = [](WsPeerSession& s) {
            while (auto m = s.receive()) {
                if (m->binary && !s.sendBinary(m->data)) {
                    return;
                }
            }
        };
    } else if (mode == "bulk" && argc == 3) {
        const long long total = std::atoll(argv[2]);
        opt.handler = [total](WsPeerSession& s) {
            const std::string chunk(32768, 'x');
            for (long long left = total; left > 0;) {
                const auto n = static_cast<std::size_t>(left < 32768 ? left : 32768);
                if (!s.sendBinary(std::string_view(chunk).substr(0, n))) {
                    return;
                }
                left -= static_cast<long long>(n);
            }
            while (s.receive()) {
            }
        };
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    WsPeer peer(std::move(opt));
    std::printf("%s\n", peer.url("/term").c_str());
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
