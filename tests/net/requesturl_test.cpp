// The address of an HTTP request: which ones both systems' clients accept,
// what goes to the transport, and the exact refusal for the others. Built
// and run on both systems.
#include "internal/net/requesturl.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/net/http.h"

namespace vornlet::net {
namespace {

using base::ErrorKind;
using namespace std::string_literals;

TEST(RequestUrl, AcceptedAddressesAndWhatTheTransportGets) {
    struct Case {
        const char* description;
        std::string url;
        std::string scheme, host, port, target, shown;
    };
    const Case cases[] = {
        {"scheme in any case; the default port and target", "HTTPS://Example.com", "https", "Example.com", "443", "/",
         "https://Example.com"},
        {"http's own port; the query goes to the server but is never shown", "http://h/v1/connection?token=secret",
         "http", "h", "80", "/v1/connection?token=secret", "http://h/v1/connection"},
        {"user information is neither sent nor shown", "https://u:hunter2@h:8443/x", "https", "h", "8443", "/x",
         "https://h:8443/x"},
        {"IPv6 literal: brackets only where the address is written out", "http://[::1]:9/x", "http", "::1", "9", "/x",
         "http://[::1]:9/x"},
        {"bytes beyond ASCII in the path escaped for the request line", "http://h/\xc3\xbc?q=\xff", "http", "h", "80",
         "/%C3%BC?q=%FF", "http://h/\xc3\xbc"},
        {"escapes in the host are decoded", "http://a%2Eb/", "http", "a.b", "80", "/", "http://a.b/"},
        {"the highest port", "http://h:65535", "http", "h", "65535", "/", "http://h:65535"},
    };
    for (const Case& c : cases) {
        auto got = parseRequestUrl(c.url);
        ASSERT_TRUE(got.has_value()) << c.description << ": " << got.error().message();
        EXPECT_EQ(got->scheme, c.scheme) << c.description;
        EXPECT_EQ(got->host, c.host) << c.description;
        EXPECT_EQ(got->port, c.port) << c.description;
        EXPECT_EQ(got->target, c.target) << c.description;
        EXPECT_EQ(got->shown, c.shown) << c.description;
        EXPECT_TRUE(checkRequestUrl(c.url)) << c.description;
    }
}

TEST(RequestUrl, RefusalsAreInvalidWithTheirReason) {
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"", "unsupported protocol scheme \"\""},
        {"::", "parse \"::\": missing protocol scheme"},
        {"/v1/connection", "unsupported protocol scheme \"\""},
        {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
        {"ws://127.0.0.1/x", "unsupported protocol scheme \"ws\""},
        {"http://", "parse \"http://\": no host in URL"},
        {"http:///path", "parse \"http:///path\": no host in URL"},
        {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
        {"http://h\x01/", "parse \"http://h\\x01/\": invalid control character in URL"},
        {"http://exa mple.com/", "parse \"http://exa mple.com/\": invalid character in host name"},
        {"http://a%2Fb/", "parse \"http://a%2Fb/\": invalid character in host name"},
        {"http://a%00b/", "parse \"http://a%00b/\": invalid character in host name"},
        {"http://b\xc3\xbc"
         "cher.example/",
         "parse \"http://b\xc3\xbc"
         "cher.example/\": invalid character in host name"},
        {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
        {"http://127.0.0.1:0/", "parse \"http://127.0.0.1:0/\": invalid port \"0\""},
        {"http://127.0.0.1:99999/", "parse \"http://127.0.0.1:99999/\": invalid port \"99999\""},
        {"https://h:1234567/", "parse \"https://h:1234567/\": invalid port \"1234567\""},
        {"http://h/a b", "parse \"http://h/a b\": invalid character \" \" in URL"},
        {"http://h/?q=a b", "parse \"http://h/?q=a b\": invalid character \" \" in URL"},
    };
    for (const Case& c : cases) {
        auto got = parseRequestUrl(c.url);
        ASSERT_FALSE(got.has_value()) << c.url;
        EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << c.url;
        EXPECT_EQ(got.error().message(), c.message) << c.url;
        auto checked = checkRequestUrl(c.url);
        ASSERT_FALSE(checked) << c.url;
        EXPECT_EQ(checked.error().message(), c.message) << c.url;
    }
}

}  // namespace
}  // namespace vornlet::net
