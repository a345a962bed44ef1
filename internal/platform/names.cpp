#include "internal/platform/names.h"

#include <array>

#include "internal/base/strings.h"

namespace vornlet::platform {

namespace {

// A device name stands for the device whatever the extension after it
// ("nul.txt" is NUL), and trailing spaces before the extension do not count.
bool isDeviceName(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (std::string_view d : kPlain) {
        if (base::equalFold(stem, d)) {
            return true;
        }
    }
    // COM1..COM9 and LPT1..LPT9, and the superscript digits one to three,
    // which the system reads as digits there.
    if (stem.size() < 4 || (!base::equalFold(stem.substr(0, 3), "com") && !base::equalFold(stem.substr(0, 3), "lpt"))) {
        return false;
    }
    const std::string_view digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

}  // namespace

std::string_view whyNotAName(std::string_view name, const NameRules& rules) noexcept {
    if (!rules.windowsNames) {
        return {};
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return "名称含有控制字符";
        }
        if (std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos) {
            return "名称含有 Windows 文件名不允许的字符（< > : \" | ? * \\）";
        }
    }
    if (name.ends_with('.') || name.ends_with(' ')) {
        return "名称以点或空格结尾，Windows 无法保存";
    }
    if (isDeviceName(name)) {
        return "名称是 Windows 保留的设备名";
    }
    return {};
}

std::string nameKey(std::string_view name, const NameRules& rules) {
    return rules.foldCase ? base::toLowerAscii(name) : std::string(name);
}

}  // namespace vornlet::platform
