// The dial's plan: which addresses both systems accept, what they connect to,
// and the exact refusal for the others. Built and run on both systems.
#include "internal/net/wsdial.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vornlet::net {
namespace {

using base::ErrorKind;
using namespace std::string_literals;
using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
    return [&env](std::string_view name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
}

// What a plan must hold; the proxy fields only where a proxy is expected.
struct Want {
    bool secure;
    std::string host, port, hostHeader, target, shown;
    std::string proxyHost = {}, proxyPort = {};
    std::optional<std::pair<std::string, std::string>> credentials = {};
};

TEST(PlanDial, AcceptedAddressesAndWhereTheyLead) {
    struct Case {
        const char* description;
        std::string url;
        Env env;
        Want want;
    };
    const Case cases[] = {
        {"ws with path and query; the query is never shown",
         "ws://example.com/term?token=secret",
         {},
         {false, "example.com", "80", "example.com", "/term?token=secret", "ws://example.com/term"}},
        {"scheme in any case; default target; host's case kept",
         "WSS://Example.COM:8443",
         {},
         {true, "Example.COM", "8443", "Example.COM:8443", "/", "wss://Example.COM:8443"}},
        {"IPv6 literal: brackets in the Host header, not in the host",
         "ws://[::1]:9/x",
         {},
         {false, "::1", "9", "[::1]:9", "/x", "ws://[::1]:9/x"}},
        {"a host beyond ASCII is the resolver's to judge",
         "wss://b\xc3\xbc"
         "cher.example/",
         {},
         {true,
          "b\xc3\xbc"
          "cher.example",
          "443",
          "b\xc3\xbc"
          "cher.example",
          "/",
          "wss://b\xc3\xbc"
          "cher.example/"}},
        {"bytes beyond ASCII in the path are kept as written",
         "ws://h/\xff",
         {},
         {false, "h", "80", "h", "/\xff", "ws://h/\xff"}},
        {"wss through the https proxy, credentials decoded",
         "wss://h/s",
         {{"HTTPS_PROXY", "http://u:p%40ss@proxy.corp:3128"}, {"HTTP_PROXY", "http://other:1"}},
         {true, "h", "443", "h", "/s", "wss://h/s", "proxy.corp", "3128", std::pair{"u", "p@ss"}}},
        {"ws through the http proxy, its port 80 by default",
         "ws://h/",
         {{"HTTP_PROXY", "proxy.corp"}},
         {false, "h", "80", "h", "/", "ws://h/", "proxy.corp", "80"}},
        {"loopback goes direct whatever the variables say",
         "ws://localhost:7/",
         {{"HTTP_PROXY", "http://proxy.corp:1"}},
         {false, "localhost", "7", "localhost:7", "/", "ws://localhost:7/"}},
        {"NO_PROXY names the host",
         "ws://h.corp/",
         {{"HTTP_PROXY", "http://proxy.corp:1"}, {"NO_PROXY", ".corp"}},
         {false, "h.corp", "80", "h.corp", "/", "ws://h.corp/"}},
    };
    for (const Case& c : cases) {
        const Env env = c.env;
        auto plan = planDial(c.url, {{"Authorization", "Bearer x"}}, lookupIn(env));
        ASSERT_TRUE(plan.has_value()) << c.description << ": " << plan.error().message();
        const Want& w = c.want;
        EXPECT_EQ(plan->secure, w.secure) << c.description;
        EXPECT_EQ(plan->host, w.host) << c.description;
        EXPECT_EQ(plan->port, w.port) << c.description;
        EXPECT_EQ(plan->hostHeader, w.hostHeader) << c.description;
        EXPECT_EQ(plan->target, w.target) << c.description;
        EXPECT_EQ(plan->shown, w.shown) << c.description;
        EXPECT_EQ(plan->proxy.host, w.proxyHost) << c.description;
        EXPECT_EQ(plan->proxy.port, w.proxyPort) << c.description;
        EXPECT_EQ(plan->proxy.hasCredentials, w.credentials.has_value()) << c.description;
        if (w.credentials) {
            EXPECT_EQ(plan->proxy.user, w.credentials->first) << c.description;
            EXPECT_EQ(plan->proxy.password, w.credentials->second) << c.description;
        }
    }
}

TEST(PlanDial, RefusalsAreInvalidWithTheirReason) {
    struct Case {
        std::string url;
        Headers headers;
        Env env;
        std::string message;
    };
    const Case cases[] = {
        {"ws://h/%zz", {}, {}, "websocket: dial: parse \"ws://h/%zz\": invalid URL escape \"%zz\""},
        {"http://127.0.0.1:1/x",
         {},
         {},
         "websocket: dial http://127.0.0.1:1/x: unsupported scheme \"http\" (want ws or wss)"},
        {"ftp://h/", {}, {}, "websocket: dial ftp://h/: unsupported scheme \"ftp\" (want ws or wss)"},
        {"ws://user:hunter2@127.0.0.1:1/x",
         {},
         {},
         "websocket: dial ws://127.0.0.1:1/x: user information in the address is not allowed"},
        {"wss://tok@example.test/",
         {},
         {},
         "websocket: dial wss://example.test/: user information in the address is not allowed"},
        {"ws:///path", {}, {}, "websocket: dial ws:///path: missing host"},
        {"ws://h:0/", {}, {}, "websocket: dial ws://h:0/: invalid port \"0\""},
        {"ws://h:65536/", {}, {}, "websocket: dial ws://h:65536/: invalid port \"65536\""},
        {"wss://h:1234567/", {}, {}, "websocket: dial wss://h:1234567/: invalid port \"1234567\""},
        // Escapes are decoded in the host: a NUL would cut the name short
        // for the resolver, a slash or a blank would go into the Host header.
        {"ws://a%00b/", {}, {}, "websocket: dial ws://a\0b/: invalid host \"a\\x00b\""s},
        {"ws://a%2Fb/", {}, {}, "websocket: dial ws://a/b/: invalid host \"a/b\""},
        {"ws://exa mple.com/", {}, {}, "websocket: dial ws://exa mple.com/: invalid host \"exa mple.com\""},
        {"ws://%ff/", {}, {}, "websocket: dial ws://\xff/: invalid host \"\\xff\""},
        {"ws://h/a b", {}, {}, "websocket: dial ws://h/a b: a space in the address is not allowed"},
        {"ws://h/?q=a b", {}, {}, "websocket: dial ws://h/: a space in the address is not allowed"},
        {"ws://h/", {{"Bad Name", "x"}}, {}, "websocket: dial ws://h/: invalid header field name \"Bad Name\""},
        {"ws://h/",
         {{"Authorization", "Bearer a\r\nX: y"}},
         {},
         "websocket: dial ws://h/: invalid header field value for \"Authorization\""},
        {"ws://h/",
         {},
         {{"HTTP_PROXY", "socks5://p:1"}},
         "websocket: dial ws://h/: proxy: unsupported scheme \"socks5\" (want http)"},
        {"ws://h/",
         {},
         {{"HTTP_PROXY", "http://u:secret@p:99999"}},
         "websocket: dial ws://h/: proxy: invalid port \"99999\""},
        {"wss://h/", {}, {{"HTTPS_PROXY", "http://u:secret@:1"}}, "websocket: dial wss://h/: proxy: missing host"},
        // The parser quotes the proxy's address, password and all: only the
        // cause may hold that text.
        {"ws://h/",
         {},
         {{"HTTP_PROXY", "http://u:se%zzcret@p"}},
         "websocket: dial ws://h/: proxy: malformed proxy address"},
    };
    for (const Case& c : cases) {
        const Env env = c.env;
        auto plan = planDial(c.url, c.headers, lookupIn(env));
        ASSERT_FALSE(plan.has_value()) << c.url;
        EXPECT_EQ(plan.error().kind(), ErrorKind::Invalid) << c.url;
        EXPECT_EQ(plan.error().message(), c.message) << c.url;
    }
}

}  // namespace
}  // namespace vornlet::net
