#include "internal/net/http.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/httpserver/server.h"

namespace vornlet::net {
namespace {

using testhttp::Request;
using testhttp::Response;
using testhttp::Server;
using namespace std::chrono_literals;

// Sets (or unsets) environment variables for one test and puts them back.
class EnvGuard {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every test starts without proxy variables, whatever the machine has.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                 "ALL_PROXY", "all_proxy"}) {
            env.set(name, std::nullopt);
        }
    }
    EnvGuard env;
};

base::Result<HttpResponse> get(const std::string& url, const BodyWanted& wanted = {}) {
    return httpDo(std::stop_token{}, HttpRequest{"GET", url, {}, {}}, wanted);
}

TEST_F(HttpTest, PostSendsMethodHeadersAndBodyAndReturnsReply) {
    Server server([](const Request&) { return Response{201, {{"X-Reply", "1"}}, "created"}; });
    auto res = httpDo(
        std::stop_token{},
        HttpRequest{"POST", server.url() + "/v1/things?x=1", {{"Content-Type", "application/json"}}, R"({"a":1})"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "created");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/things?x=1");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Length"), "7");
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(reqs[0].header("User-Agent").empty());
    EXPECT_NE(reqs[0].header("Accept-Encoding").find("gzip"), std::string::npos);
    // curl's own additions that are not ours to send.
    EXPECT_FALSE(reqs[0].hasHeader("Accept"));
    EXPECT_FALSE(reqs[0].hasHeader("Expect"));
    EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
}

TEST_F(HttpTest, EmptyPostSendsZeroLength) {
    Server server([](const Request&) { return Response{200, {}, ""}; });
    auto res = httpDo(std::stop_token{}, HttpRequest{"POST", server.url() + "/", {}, {}});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");
}

TEST_F(HttpTest, GzipRepliesAreDecompressed) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i % 17) + " of a compressible reply\n";
    }
    testhttp::ServerOptions options;
    options.gzip = true;
    Server server([&](const Request&) { return Response{200, {}, text}; }, options);
    auto res = get(server.url() + "/big");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, text);
    EXPECT_NE(server.requests().at(0).header("Accept-Encoding").find("gzip"), std::string::npos);
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
Response hops(const Request& req) {
    const int n = std::stoi(req.target.substr(5));
    if (n == 0) {
        return Response{200, {}, "arrived"};
    }
    return Response{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, "redirect body"};
}

TEST_F(HttpTest, FollowsTenRedirectsButNotEleven) {
    Server server(hops);
    auto ten = get(server.url() + "/hop/10");
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");  // no redirect bodies mixed in
    EXPECT_EQ(server.requestCount(), 11u);

    auto eleven = get(server.url() + "/hop/11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), base::ErrorKind::Network);
    EXPECT_EQ(server.requestCount(), 11u + 11u);
}

TEST_F(HttpTest, RedirectToAnotherSchemeIsRefused) {
    Server server([](const Request&) { return Response{302, {{"Location", "file:///etc/passwd"}}, ""}; });
    auto res = get(server.url() + "/");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), base::ErrorKind::Network);
}

TEST_F(HttpTest, UnwantedBodyIsNotRead) {
    // Headers promise a body that never comes: only not reading it lets the
    // call return.
    Server server([](const Request&) {
        Response r{500, {{"Content-Length", "100"}}, ""};
        r.hangAfterHeaders = true;
        return r;
    });
    auto res = get(server.url() + "/", [](int status) { return status == 200; });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
}

TEST_F(HttpTest, WantedBodyIsReadAndPredicateSeesFinalStatus) {
    Server server([](const Request& req) {
        if (req.target == "/old") {
            return Response{301, {{"Location", "/new"}}, "moved"};
        }
        return Response{200, {}, "fresh"};
    });
    int seen = 0;
    auto res = get(server.url() + "/old", [&](int status) {
        seen = status;
        return status == 200;
    });
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(seen, 200);
    EXPECT_EQ(res->body, "fresh");
}

TEST_F(HttpTest, ConnectionsAreReused) {
    Server server([](const Request&) { return Response{200, {}, "ok"}; });
    for (int i = 0; i < 3; ++i) {
        auto res = get(server.url() + "/" + std::to_string(i));
        ASSERT_TRUE(res) << res.error().message();
    }
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HttpTest, ConcurrentCallersDoNotWaitForEachOther) {
    Server server([](const Request& req) {
        Response r{200, {}, req.target};
        if (req.target == "/slow") {
            r.delay = 300ms;
        }
        return r;
    });
    std::optional<base::Result<HttpResponse>> slow;
    std::thread other([&] { slow = get(server.url() + "/slow"); });
    for (int i = 0; i < 5; ++i) {
        auto fast = get(server.url() + "/fast");
        ASSERT_TRUE(fast) << fast.error().message();
        EXPECT_EQ(fast->body, "/fast");
    }
    other.join();
    ASSERT_TRUE(slow.has_value());
    ASSERT_TRUE(*slow) << (*slow).error().message();
    EXPECT_EQ((**slow).body, "/slow");
}

TEST_F(HttpTest, StopEndsAHangingRequest) {
    Server server([](const Request&) {
        Response r;
        r.hang = true;
        return r;
    });
    std::stop_source source;
    std::thread stopper([&] {
        while (server.requestCount() == 0) {
            std::this_thread::sleep_for(5ms);
        }
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto res = httpDo(source.get_token(), HttpRequest{"GET", server.url() + "/", {}, {}});
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), base::ErrorKind::Canceled);
    EXPECT_EQ(res.error().message(), "context canceled");
    // The server never answers, so returning at all shows the stop worked;
    // the bound only guards against a wait for some long internal timer.
    EXPECT_LT(took, 10s);
}

TEST_F(HttpTest, StopBeforeStartSendsNothing) {
    Server server([](const Request&) { return Response{}; });
    std::stop_source source;
    source.request_stop();
    auto res = httpDo(source.get_token(), HttpRequest{"GET", server.url() + "/", {}, {}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), base::ErrorKind::Canceled);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpTest, NoReplyIsANetworkError) {
    Server server([](const Request&) {
        Response r;
        r.drop = true;
        return r;
    });
    auto dropped = get(server.url() + "/");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), base::ErrorKind::Network);

    // The message names the address, never its user information or query.
    const std::string port = std::to_string(testhttp::unusedPort());
    auto refused = get("http://user:hunter2@127.0.0.1:" + port + "/v1/x?token=secret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::Network);
    const std::string& message = refused.error().message();
    EXPECT_NE(message.find("127.0.0.1:" + port + "/v1/x"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

TEST_F(HttpTest, UnusableAddressesAndFieldsAreInvalid) {
    const char* urls[] = {"",
                          "::",
                          "/v1/connection",
                          "ftp://127.0.0.1/x",
                          "ws://127.0.0.1/x",
                          "http://",
                          "http://exa mple.com/",
                          "http://127.0.0.1:99999/"};
    for (const char* url : urls) {
        auto checked = checkRequestUrl(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error().kind(), base::ErrorKind::Invalid) << url;
        auto res = get(url);
        ASSERT_FALSE(res) << url;
        EXPECT_EQ(res.error().kind(), base::ErrorKind::Invalid) << url;
    }
    EXPECT_EQ(checkRequestUrl("ftp://127.0.0.1/x").error().message(), "unsupported protocol scheme \"ftp\"");
    EXPECT_TRUE(checkRequestUrl("HTTPS://example.com/v1"));

    Server server([](const Request&) { return Response{}; });
    auto injected =
        httpDo(std::stop_token{}, HttpRequest{"GET", server.url() + "/", {{"Authorization", "Bearer a\r\nX: y"}}, {}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().kind(), base::ErrorKind::Invalid);
    auto badMethod = httpDo(std::stop_token{}, HttpRequest{"GE T", server.url() + "/", {}, {}});
    ASSERT_FALSE(badMethod);
    EXPECT_EQ(badMethod.error().kind(), base::ErrorKind::Invalid);
    EXPECT_EQ(server.requestCount(), 0u);
}

class HttpTlsTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        dir =
            std::filesystem::temp_directory_path() / ("vornlet-http-tls-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        certs = testhttp::makeTestCertificates();
        write(dir / "ca.pem", certs.caCertPem);
        write(dir / "other-ca.pem", testhttp::makeTestCertificates().caCertPem);
        env.set("SSL_CERT_FILE", std::nullopt);
        env.set("SSL_CERT_DIR", std::nullopt);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

    std::filesystem::path dir;
    testhttp::TestCertificates certs;
};

TEST_F(HttpTlsTest, VerifiesAgainstSslCertFile) {
    testhttp::ServerOptions options{certs.serverCertPem, certs.serverKeyPem, false};
    Server server([](const Request&) { return Response{200, {}, "secure"}; }, options);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";

    // Failures first, so no verified connection is around to be reused.
    auto untrusted = get(url);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), base::ErrorKind::Network);

    env.set("SSL_CERT_FILE", (dir / "other-ca.pem").string());
    auto wrongCa = get(url);
    ASSERT_FALSE(wrongCa);
    EXPECT_EQ(wrongCa.error().kind(), base::ErrorKind::Network);

    env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
    auto trusted = get(url);
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(trusted->body, "secure");
    auto byAddress = get(server.url() + "/");
    ASSERT_TRUE(byAddress) << byAddress.error().message();
}

TEST_F(HttpTlsTest, NeverFollowsARedirectFromHttpsToHttp) {
    // What a request carries (the access key, in an exchange) must not leave
    // TLS: a redirect to plain http is refused, one to https is followed.
    Server plain([](const Request&) { return Response{200, {}, "in the clear"}; });
    testhttp::ServerOptions options{certs.serverCertPem, certs.serverKeyPem, false};
    Server secure(
        [&plain](const Request& req) {
            if (req.target == "/down") {
                return Response{307, {{"Location", plain.url() + "/got"}}, ""};
            }
            if (req.target == "/across") {
                return Response{307, {{"Location", "/arrived"}}, ""};
            }
            return Response{200, {}, "secure " + req.body};
        },
        options);
    env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
    const std::string base = "https://localhost:" + std::to_string(secure.port());

    HttpRequest down{"POST", base + "/down", {}, R"({"cdk":"secret"})"};
    auto refused = httpDo({}, down);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::Network);
    EXPECT_NE(refused.error().message().find("redirect"), std::string::npos) << refused.error().message();
    EXPECT_EQ(plain.requestCount(), 0u);

    HttpRequest across{"POST", base + "/across", {}, "body"};
    auto followed = httpDo({}, across);
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->body, "secure body");
}

TEST_F(HttpTlsTest, ChecksTheHostName) {
    // A certificate for another name, signed by a trusted CA.
    auto other = testhttp::makeTestCertificates({"elsewhere.test"}, {});
    write(dir / "ca.pem", other.caCertPem);
    env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
    testhttp::ServerOptions options{other.serverCertPem, other.serverKeyPem, false};
    Server server([](const Request&) { return Response{200, {}, "secure"}; }, options);
    auto res = get("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), base::ErrorKind::Network);
}

TEST_F(HttpTlsTest, VerifiesAgainstSslCertDir) {
    // A hashed directory, as c_rehash lays it out.
    BIO* bio = BIO_new_mem_buf(certs.caCertPem.data(), static_cast<int>(certs.caCertPem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    char hashName[32];
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::create_directories(dir / "certs");
    write(dir / "certs" / hashName, certs.caCertPem);

    testhttp::ServerOptions options{certs.serverCertPem, certs.serverKeyPem, false};
    Server server([](const Request&) { return Response{200, {}, "secure"}; }, options);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    env.set("SSL_CERT_FILE", (dir / "other-ca.pem").string());
    env.set("SSL_CERT_DIR", (dir / "certs").string());
    auto res = get(url);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "secure");
}

TEST_F(HttpTest, UsesTheProxyOurRulesChoose) {
    Server proxy([](const Request& req) { return Response{200, {}, "via proxy " + req.target}; });
    Server target([](const Request&) { return Response{200, {}, "direct"}; });

    // Upper-case HTTP_PROXY, which curl itself ignores for http.
    env.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    auto proxied = get("http://proxied.invalid/path?q=1");
    ASSERT_TRUE(proxied) << proxied.error().message();
    EXPECT_EQ(proxied->body, "via proxy http://proxied.invalid/path?q=1");
    EXPECT_EQ(proxy.requests().at(0).header("Host"), "proxied.invalid");

    // Loopback goes direct even though curl's own rules would use http_proxy.
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto direct = get(target.url() + "/x");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->body, "direct");
    EXPECT_EQ(proxy.requestCount(), 1u);
}

}  // namespace
}  // namespace vornlet::net
