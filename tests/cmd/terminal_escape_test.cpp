#include "cmd/vornlet/terminal_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornlet::cmd {
namespace {

struct EscapeCase {
    const char* description;
    // The keys of successive reads.
    std::vector<std::string> reads;
    // What each read sends; a read after the escape is not fed.
    std::vector<std::string> sent;
    // The read that held the escape, or -1.
    int endsAt = -1;
};

TEST(EscapeDetector, Cases) {
    const std::vector<EscapeCase> cases = {
        {.description = "the escape at the start of the session", .reads = {"~."}, .sent = {""}, .endsAt = 0},
        {.description = "the escape after Enter, the line before it sent",
         .reads = {"ls\r~.rest"},
         .sent = {"ls\r"},
         .endsAt = 0},
        {.description = "after a line feed", .reads = {"a\n~."}, .sent = {"a\n"}, .endsAt = 0},
        {.description = "a double tilde sends one", .reads = {"\r~~"}, .sent = {"\r~"}},
        {.description = "after a double tilde the line has begun: no escape",
         .reads = {"~~.", "~."},
         .sent = {"~.", "~."}},
        {.description = "a tilde inside a line goes out as typed", .reads = {"cd a~.b ~~"}, .sent = {"cd a~.b ~~"}},
        {.description = "a tilde at a line start before another key goes out with it",
         .reads = {"~/bin\r"},
         .sent = {"~/bin\r"}},
        {.description = "a tilde before Enter: both go out and the next line starts",
         .reads = {"~\r~."},
         .sent = {"~\r"},
         .endsAt = 0},
        {.description = "a read that ends after the tilde holds it for the next key",
         .reads = {"x\r~", "/"},
         .sent = {"x\r", "~/"}},
        {.description = "a held tilde and a dot in the next read end the session",
         .reads = {"~", "."},
         .sent = {"", ""},
         .endsAt = 1},
        {.description = "a held tilde and a tilde in the next read send one",
         .reads = {"\r~", "~x"},
         .sent = {"\r", "~x"}},
        {.description = "a paste of many lines ends at the first escape",
         .reads = {"one\rtwo\r~~three\r~.four\r"},
         .sent = {"one\rtwo\r~three\r"},
         .endsAt = 0},
        {.description = "other keys and bytes pass unchanged, Ctrl-C included",
         .reads = {std::string("\x03\x1b[A\xc3\xa9\0", 7)},
         .sent = {std::string("\x03\x1b[A\xc3\xa9\0", 7)}},
        {.description = "an escape sequence after Enter is not an escape", .reads = {"\r\x1b."}, .sent = {"\r\x1b."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EscapeDetector detector;
        std::vector<std::string> sent;
        int endsAt = -1;
        for (std::size_t i = 0; i < c.reads.size() && endsAt < 0; ++i) {
            std::string send = "left from before";
            if (detector.feed(c.reads[i], send)) {
                endsAt = static_cast<int>(i);
            }
            sent.push_back(send);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(endsAt, c.endsAt);
    }
}

}  // namespace
}  // namespace vornlet::cmd
