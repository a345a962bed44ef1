#include "cmd/vornlet/flags.h"

#include <optional>

#include "cmd/vornlet/config.h"
#include "internal/base/strings.h"

namespace vornlet::cmd {

namespace {

std::optional<bool> parseBool(std::string_view v) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (v == t) {
            return true;
        }
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (v == f) {
            return false;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string flagUsage(std::string_view program) {
    std::string u = "Usage of " + std::string(program) + ":\n";
    // In name order; the kind word follows flags that take a value.
    u += "  -api string\n    \t服务端API地址（如 " + std::string(kExampleAPI) + "）；显式指定时写入本地配置\n";
    u += "  -version\n    \t输出版本号后退出\n";
    return u;
}

std::expected<Flags, FlagExit> parseFlags(std::string_view program, std::span<const std::string> args) {
    Flags flags;
    auto malformed = [&](std::string line) {
        return std::unexpected(FlagExit{.status = 2, .text = line + "\n" + flagUsage(program)});
    };
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view s = args[i];
        if (s.size() < 2 || s[0] != '-') {
            break;  // the first positional argument ends the flags
        }
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {
                ++i;  // "--" ends the flags and is consumed
                break;
            }
        }
        std::string_view name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return malformed("bad flag syntax: " + std::string(s));
        }
        ++i;
        std::optional<std::string_view> value;
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "api") {
            if (!value) {
                if (i >= args.size()) {
                    return malformed("flag needs an argument: -api");
                }
                value = args[i++];
            }
            flags.api = std::string(*value);
        } else if (name == "version") {
            if (!value) {
                flags.version = true;
            } else if (auto b = parseBool(*value)) {
                flags.version = *b;
            } else {
                return malformed("invalid boolean value " + base::quote(*value) + " for -version: parse error");
            }
        } else if (name == "h" || name == "help") {
            return std::unexpected(FlagExit{.status = 0, .text = flagUsage(program)});
        } else {
            return malformed("flag provided but not defined: -" + std::string(name));
        }
    }
    flags.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return flags;
}

}  // namespace vornlet::cmd
