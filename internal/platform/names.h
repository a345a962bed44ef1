// What file names the system's file systems can hold, and how they compare.
//
// The rules are pure and the same on every system; hostNameRules() says
// which apply where the program runs, so that the rules of another system
// can be tried anywhere.
#pragma once

#include <string>
#include <string_view>

namespace vornlet::platform {

struct NameRules {
    // Names that differ only in ASCII letter case name the same file.
    bool foldCase = false;
    // Device names (CON, NUL, COM1 ...), names ending in a dot or a space,
    // the characters < > : " | ? * \ and control characters cannot be names.
    bool windowsNames = false;
};

// The rules of the system the program runs on.
[[nodiscard]] NameRules hostNameRules() noexcept;

// Why `name` (one path element, UTF-8) cannot be a file or folder name under
// `rules`, as a phrase for a message; empty when it can.
[[nodiscard]] std::string_view whyNotAName(std::string_view name, const NameRules& rules) noexcept;

// The form under which `name` is looked up: ASCII letters lower-cased where
// the rules fold case, `name` itself elsewhere.
[[nodiscard]] std::string nameKey(std::string_view name, const NameRules& rules);

}  // namespace vornlet::platform
