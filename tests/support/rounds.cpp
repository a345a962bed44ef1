#include "tests/support/rounds.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/sync/status.h"

namespace vornlet::testing {

namespace {

std::string readWhole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

::testing::AssertionResult waitForRounds(const std::filesystem::path& root, int n, std::chrono::milliseconds deadline) {
    const std::filesystem::path status = root / ".vornlet" / "status.json";
    // Milliseconds on the system clock, as the record keeps them; a round
    // begun within the same millisecond as the call is not counted (a round
    // more is waited for instead).
    const std::int64_t since = sync::unixMillis(std::chrono::system_clock::now());
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::int64_t lastEnd = 0;
    int seen = 0;
    std::string lastText;
    for (;;) {
        // The record is replaced whole by a rename: a read sees all of one.
        lastText = readWhole(status);
        if (auto r = sync::decodeStatus(lastText)) {
            if (!r->RoundUnderWay && r->RoundStartedMs > since && r->LastRoundEndedMs >= r->RoundStartedMs &&
                r->LastRoundEndedMs != lastEnd) {
                lastEnd = r->LastRoundEndedMs;
                if (++seen >= n) {
                    return ::testing::AssertionSuccess();
                }
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return ::testing::AssertionFailure()
                   << "waited " << deadline.count() << " ms for " << n << " round(s) of the client in " << root
                   << " to end, saw " << seen
                   << "; its last status record: " << (lastText.empty() ? std::string("(none)") : lastText);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vornlet::testing
