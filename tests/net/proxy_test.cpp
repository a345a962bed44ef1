#include "internal/net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vornlet::net {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
    return [&env](std::string_view name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
}

struct Case {
    const char* description;
    Env env;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
};

TEST(ProxyFor, Table) {
    const Env https{{"HTTPS_PROXY", "http://p:3128"}};
    const Env http{{"HTTP_PROXY", "http://p:8080"}};
    const auto withNo = [](Env env, const char* noProxy) {
        env["NO_PROXY"] = noProxy;
        return env;
    };
    const Case cases[] = {
        {"no variables: direct", {}, "https", "example.com", "", ""},
        {"https uses HTTPS_PROXY", https, "https", "example.com", "", "http://p:3128"},
        {"wss counts as https", https, "wss", "example.com", "", "http://p:3128"},
        {"http does not use HTTPS_PROXY", https, "http", "example.com", "", ""},
        {"http uses HTTP_PROXY", http, "http", "example.com", "", "http://p:8080"},
        {"ws counts as http", http, "ws", "example.com", "", "http://p:8080"},
        {"https does not use HTTP_PROXY", http, "https", "example.com", "", ""},
        {"scheme letter case ignored", https, "HTTPS", "example.com", "", "http://p:3128"},
        {"unknown scheme: direct", https, "ftp", "example.com", "", ""},
        {"lower-case spelling", {{"https_proxy", "http://low:1"}}, "https", "example.com", "", "http://low:1"},
        {"upper-case spelling wins",
         {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
         "https",
         "example.com",
         "",
         "http://up:1"},
        {"empty upper falls back to lower",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
         "https",
         "example.com",
         "",
         "http://low:1"},
        {"value without scheme is http",
         {{"HTTPS_PROXY", "p.corp:3128"}},
         "https",
         "example.com",
         "",
         "http://p.corp:3128"},
        {"https proxy scheme kept", {{"HTTPS_PROXY", "https://p.corp"}}, "https", "example.com", "", "https://p.corp"},
        {"user info kept", {{"HTTP_PROXY", "u:pw@p:1"}}, "http", "example.com", "", "http://u:pw@p:1"},
        {"localhost never proxied", https, "https", "localhost", "", ""},
        {"localhost any case", https, "https", "LocalHost", "", ""},
        {"127.0.0.1 never proxied", https, "https", "127.0.0.1", "", ""},
        {"all of 127/8 is loopback", https, "https", "127.200.3.4", "", ""},
        {"::1 never proxied", https, "https", "::1", "", ""},
        {"[::1] never proxied", https, "https", "[::1]", "", ""},
        {"mapped loopback never proxied", https, "https", "::ffff:127.0.0.1", "", ""},
        {"128.0.0.1 is not loopback", https, "https", "128.0.0.1", "", "http://p:3128"},
        {"sub.localhost is not localhost", https, "https", "localhost.example.com", "", "http://p:3128"},
        {"NO_PROXY star", withNo(https, "*"), "https", "example.com", "", ""},
        {"no_proxy lower case",
         [&] {
             Env e = https;
             e["no_proxy"] = "example.com";
             return e;
         }(),
         "https", "example.com", "", ""},
        {"exact host", withNo(https, "example.com"), "https", "example.com", "", ""},
        {"domain suffix", withNo(https, "example.com"), "https", "api.example.com", "", ""},
        {"leading dot suffix", withNo(https, ".example.com"), "https", "api.example.com", "", ""},
        {"leading dot matches domain itself", withNo(https, ".example.com"), "https", "example.com", "", ""},
        {"star dot suffix", withNo(https, "*.example.com"), "https", "a.b.example.com", "", ""},
        {"suffix only at a label boundary", withNo(https, "example.com"), "https", "badexample.com", "",
         "http://p:3128"},
        {"entry letter case ignored", withNo(https, "EXAMPLE.com"), "https", "Api.Example.COM", "", ""},
        {"comma list, spaces around", withNo(https, "a.org , example.com"), "https", "example.com", "", ""},
        {"space separated list", withNo(https, "a.org example.com"), "https", "example.com", "", ""},
        {"star inside list", withNo(https, "a.org,*"), "https", "example.com", "", ""},
        {"other host not excluded", withNo(https, "a.org,b.org"), "https", "example.com", "", "http://p:3128"},
        {"port must match", withNo(https, "example.com:8443"), "https", "example.com", "443", "http://p:3128"},
        {"port matches", withNo(https, "example.com:8443"), "https", "example.com", "8443", ""},
        {"default https port", withNo(https, "example.com:443"), "https", "example.com", "", ""},
        {"default http port", withNo(http, "example.com:80"), "http", "example.com", "", ""},
        {"ip entry", withNo(https, "10.1.2.3"), "https", "10.1.2.3", "", ""},
        {"ip entry other ip", withNo(https, "10.1.2.3"), "https", "10.1.2.4", "", "http://p:3128"},
        {"ip with port", withNo(https, "10.1.2.3:443"), "https", "10.1.2.3", "443", ""},
        {"cidr v4", withNo(https, "10.0.0.0/8"), "https", "10.200.0.9", "", ""},
        {"cidr v4 outside", withNo(https, "10.0.0.0/8"), "https", "11.0.0.1", "", "http://p:3128"},
        {"cidr does not match names", withNo(https, "10.0.0.0/8"), "https", "ten.example", "", "http://p:3128"},
        {"cidr v6", withNo(https, "fd00::/8"), "https", "fd12:3456::1", "", ""},
        {"cidr v6 outside", withNo(https, "fd00::/8"), "https", "fe80::1", "", "http://p:3128"},
        {"bare v6 entry", withNo(https, "2001:db8::1"), "https", "2001:db8:0:0::1", "", ""},
        {"bracketed v6 entry with port", withNo(https, "[2001:db8::1]:443"), "https", "[2001:db8::1]", "443", ""},
        {"empty entries ignored", withNo(https, ",,"), "https", "example.com", "", "http://p:3128"},
    };
    for (const Case& c : cases) {
        const Env env = c.env;
        EXPECT_EQ(proxyFor(c.scheme, c.host, c.port, lookupIn(env)), c.want) << c.description;
    }
}

TEST(ProxyFor, ReadsTheProcessEnvironment) {
    ::setenv("HTTPS_PROXY", "envproxy:9", 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    EXPECT_EQ(proxyFor("https", "example.com", ""), "http://envproxy:9");
    EXPECT_EQ(processEnv("HTTPS_PROXY"), "envproxy:9");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    EXPECT_EQ(proxyFor("https", "example.com", ""), "");
    EXPECT_EQ(processEnv("HTTPS_PROXY"), "");
}

}  // namespace
}  // namespace vornlet::net
