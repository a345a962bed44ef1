#include "internal/platform/console_keys.h"

#include <string>
#include <string_view>

namespace vornlet::platform {

namespace {

// The control-key state bits of a KEY_EVENT_RECORD.
constexpr std::uint32_t kRightAlt = 0x01;
constexpr std::uint32_t kLeftAlt = 0x02;
constexpr std::uint32_t kRightCtrl = 0x04;
constexpr std::uint32_t kLeftCtrl = 0x08;
constexpr std::uint32_t kShift = 0x10;

// xterm's modifier parameter: 1 plus Shift 1, Alt 2, Ctrl 4; 1 for none.
int modifierParameter(std::uint32_t state) {
    int m = 1;
    if ((state & kShift) != 0) {
        m += 1;
    }
    if ((state & (kLeftAlt | kRightAlt)) != 0) {
        m += 2;
    }
    if ((state & (kLeftCtrl | kRightCtrl)) != 0) {
        m += 4;
    }
    return m;
}

// The sequences are appended piece by piece: GCC 12 at -O3 takes a literal
// joined to a temporary string for an overlapping copy (a false warning).

// <intro> <final>, or ESC [ 1 ; <m> <final> with modifiers.
std::string modifiedKey(std::string_view intro, char final, int m) {
    std::string out(m == 1 ? intro : std::string_view("\x1b[1;"));
    if (m != 1) {
        out += std::to_string(m);
    }
    out += final;
    return out;
}

// ESC [ <final>, or ESC [ 1 ; <m> <final> with modifiers.
std::string cursorKey(char final, int m) { return modifiedKey("\x1b[", final, m); }

// ESC [ <n> ~, or ESC [ <n> ; <m> ~ with modifiers.
std::string tildeKey(int n, int m) {
    std::string out("\x1b[");
    out += std::to_string(n);
    if (m != 1) {
        out += ';';
        out += std::to_string(m);
    }
    out += '~';
    return out;
}

std::string specialKey(std::uint16_t vk, std::uint32_t state) {
    const int m = modifierParameter(state);
    switch (vk) {
        case 0x26:  // VK_UP
            return cursorKey('A', m);
        case 0x28:  // VK_DOWN
            return cursorKey('B', m);
        case 0x27:  // VK_RIGHT
            return cursorKey('C', m);
        case 0x25:  // VK_LEFT
            return cursorKey('D', m);
        case 0x24:  // VK_HOME
            return cursorKey('H', m);
        case 0x23:  // VK_END
            return cursorKey('F', m);
        case 0x2D:  // VK_INSERT
            return tildeKey(2, m);
        case 0x2E:  // VK_DELETE
            return tildeKey(3, m);
        case 0x21:  // VK_PRIOR (page up)
            return tildeKey(5, m);
        case 0x22:  // VK_NEXT (page down)
            return tildeKey(6, m);
        default:
            break;
    }
    if (vk >= 0x70 && vk <= 0x73) {  // VK_F1..VK_F4: SS3 P..S
        const char final = static_cast<char>('P' + (vk - 0x70));
        return modifiedKey("\x1bO", final, m);
    }
    if (vk >= 0x74 && vk <= 0x7B) {  // VK_F5..VK_F12
        static constexpr int kCodes[] = {15, 17, 18, 19, 20, 21, 23, 24};
        return tildeKey(kCodes[vk - 0x74], m);
    }
    return {};
}

}  // namespace

std::string ConsoleKeyDecoder::decode(const ConsoleKey& key) {
    if (!key.down) {
        return {};
    }
    const int times = key.repeat == 0 ? 1 : key.repeat;
    std::string one;
    if (key.unit != 0) {
        // A pair's high half gives nothing until its low half arrives; a
        // repeated key repeats only whole characters.
        one = text_.decode(std::u16string_view(&key.unit, 1));
    } else {
        one = specialKey(key.virtualKey, key.modifiers);
    }
    std::string out;
    out.reserve(one.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += one;
    }
    return out;
}

}  // namespace vornlet::platform
