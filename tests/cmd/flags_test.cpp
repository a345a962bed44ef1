#include "cmd/vornlet/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornlet::cmd {
namespace {

const std::string kUsage =
    "Usage of ./vornlet:\n"
    "  -api string\n"
    "    \t服务端API地址（如 https://vornlet.example.com）；显式指定时写入本地配置\n"
    "  -version\n"
    "    \t输出版本号后退出\n";

TEST(FlagUsage, NamesProgramAndListsFlagsInNameOrder) { EXPECT_EQ(flagUsage("./vornlet"), kUsage); }

struct Accepted {
    const char* what;
    std::vector<std::string> args;
    std::string api;
    bool version;
    std::vector<std::string> rest;
};

TEST(ParseFlags, Accepted) {
    const std::vector<Accepted> cases = {
        {"nothing", {}, "", false, {}},
        {"api as next argument", {"-api", "http://h"}, "http://h", false, {}},
        {"api attached", {"-api=http://h"}, "http://h", false, {}},
        {"two dashes", {"--api", "http://h", "--version"}, "http://h", true, {}},
        {"attached value may hold '='", {"-api=http://h/?a=b"}, "http://h/?a=b", false, {}},
        {"explicitly empty api", {"-api="}, "", false, {}},
        {"api value that looks like a flag", {"-api", "-version"}, "-version", false, {}},
        {"last api wins", {"-api", "a", "-api", "b"}, "b", false, {}},
        {"version", {"-version"}, "", true, {}},
        {"version=true", {"-version=true"}, "", true, {}},
        {"version=T", {"-version=T"}, "", true, {}},
        {"version=1", {"-version=1"}, "", true, {}},
        {"version=False", {"-version=False"}, "", false, {}},
        {"version=0 after version", {"-version", "-version=0"}, "", false, {}},
        {"stops at first positional", {"logout", "-version"}, "", false, {"logout", "-version"}},
        {"flags before positional", {"-version", "logout"}, "", true, {"logout"}},
        {"double dash ends flags and is consumed", {"--", "-version"}, "", false, {"-version"}},
        {"lone dash is positional", {"-", "-version"}, "", false, {"-", "-version"}},
        {"empty argument is positional", {"", "-version"}, "", false, {"", "-version"}},
        {"extra positionals kept", {"Logout", "x", "y"}, "", false, {"Logout", "x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = parseFlags("./vornlet", c.args);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(got->api, c.api);
        EXPECT_EQ(got->version, c.version);
        EXPECT_EQ(got->args, c.rest);
    }
}

struct Refused {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: usage text only
};

TEST(ParseFlags, RefusedWithMessageUsageAndStatus) {
    const std::vector<Refused> cases = {
        {"-h", {"-h"}, 0, ""},
        {"-help", {"-help"}, 0, ""},
        {"--help with value", {"--help=1"}, 0, ""},
        {"help after a flag", {"-version", "-h"}, 0, ""},
        {"undefined flag", {"-x"}, 2, "flag provided but not defined: -x"},
        {"undefined with value", {"--verbose=3"}, 2, "flag provided but not defined: -verbose"},
        {"case matters", {"-API", "http://h"}, 2, "flag provided but not defined: -API"},
        {"api last", {"-api"}, 2, "flag needs an argument: -api"},
        {"api last after others", {"-version", "--api"}, 2, "flag needs an argument: -api"},
        {"three dashes", {"---api"}, 2, "bad flag syntax: ---api"},
        {"name starting with '='", {"-=x"}, 2, "bad flag syntax: -=x"},
        {"two dashes and '='", {"--=x"}, 2, "bad flag syntax: --=x"},
        {"bad boolean", {"-version=yes"}, 2, "invalid boolean value \"yes\" for -version: parse error"},
        {"empty boolean", {"-version="}, 2, "invalid boolean value \"\" for -version: parse error"},
        {"boolean quoted with escapes",
         {"-version=a\"b\\"},
         2,
         "invalid boolean value \"a\\\"b\\\\\" for -version: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = parseFlags("./vornlet", c.args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, c.status);
        const std::string expected = c.firstLine.empty() ? kUsage : c.firstLine + "\n" + kUsage;
        EXPECT_EQ(got.error().text, expected);
    }
}

}  // namespace
}  // namespace vornlet::cmd
