// The POSIX HTTP client's own cases: trust stores named by SSL_CERT_FILE
// and SSL_CERT_DIR, redirects out of TLS, callers in parallel. What both
// systems' clients must do alike is the network behaviour suite
// (tests/netsuite).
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

}  // namespace
}  // namespace vornlet::net
