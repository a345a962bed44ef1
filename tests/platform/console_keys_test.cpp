// What the remote terminal receives for the keys a Windows console reports:
// pure, so tried on every system.
#include "internal/platform/console_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornlet::platform {
namespace {

constexpr std::uint32_t kShift = 0x10, kLeftCtrl = 0x08, kLeftAlt = 0x02;

ConsoleKey typed(char16_t unit, std::uint16_t vk = 0, std::uint32_t modifiers = 0) {
    return ConsoleKey{true, vk, unit, 1, modifiers};
}
ConsoleKey special(std::uint16_t vk, std::uint32_t modifiers = 0) { return ConsoleKey{true, vk, 0, 1, modifiers}; }

TEST(ConsoleKeyDecoder, KeysAsATerminalSendsThem) {
    struct Case {
        const char* what;
        std::vector<ConsoleKey> keys;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"letters", {typed(u'a', 0x41), typed(u'B', 0x42, kShift)}, "aB"},
        {"Ctrl-C is a byte", {typed(0x03, 0x43, kLeftCtrl)}, "\x03"},
        {"Enter, Tab, Backspace, Escape",
         {typed(u'\r', 0x0D), typed(u'\t', 0x09), typed(0x08, 0x08), typed(0x1B, 0x1B)},
         "\r\t\b\x1b"},
        {"releases give nothing", {ConsoleKey{false, 0x41, u'a', 1, 0}, ConsoleKey{false, 0x26, 0, 1, 0}}, ""},
        {"a held key repeats",
         {ConsoleKey{true, 0x41, u'x', 3, 0}, ConsoleKey{true, 0x26, 0, 2, 0}},
         "xxx\x1b[A\x1b[A"},
        {"arrows", {special(0x26), special(0x28), special(0x27), special(0x25)}, "\x1b[A\x1b[B\x1b[C\x1b[D"},
        {"home, end, insert, delete, page up and down",
         {special(0x24), special(0x23), special(0x2D), special(0x2E), special(0x21), special(0x22)},
         "\x1b[H\x1b[F\x1b[2~\x1b[3~\x1b[5~\x1b[6~"},
        {"function keys", {special(0x70), special(0x73), special(0x74), special(0x7B)}, "\x1bOP\x1bOS\x1b[15~\x1b[24~"},
        {"modifiers",
         {special(0x26, kLeftCtrl), special(0x25, kShift), special(0x2E, kLeftAlt), special(0x70, kShift)},
         "\x1b[1;5A\x1b[1;2D\x1b[3;3~\x1b[1;2P"},
        {"keys that make no bytes: Shift alone, Ctrl alone, Caps Lock",
         {special(0x10), special(0x11), special(0x14)},
         ""},
        {"a character beyond the first plane, in two events", {typed(0xD83D), typed(0xDE00)}, "\xF0\x9F\x98\x80"},
        {"text the console has already turned into a sequence passes as it is",
         {typed(0x1B), typed(u'['), typed(u'A')},
         "\x1b[A"},
        {"Chinese", {typed(u'中')}, "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleKeyDecoder decoder;
        std::string got;
        for (const auto& k : c.keys) {
            got += decoder.decode(k);
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace vornlet::platform
