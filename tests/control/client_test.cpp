#include "internal/control/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/httpserver/server.h"

namespace vornlet::control {
namespace {

using testhttp::Request;
using testhttp::Response;
using testhttp::Server;
using namespace std::chrono_literals;

const char* const kExchangeOk = R"({"session_token":"tok-1","project_id":"p-9","project_slug":"demo"})";

// Proxy variables of the machine must not route loopback requests anywhere.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
            ::unsetenv(name);
        }
    }

    static Client clientFor(const Server& server, std::chrono::nanoseconds retryBase = 10ms) {
        return Client{server.url(), retryBase};
    }

    // Names of the headers of a request, lower-cased, in order.
    static std::vector<std::string> headerNames(const Request& req) {
        std::vector<std::string> names;
        for (const auto& [k, v] : req.headers) {
            std::string lower;
            for (char c : k) {
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            names.push_back(lower);
        }
        return names;
    }

    // Waits (bounded) until the server has seen `n` requests.
    static void awaitRequests(const Server& server, std::size_t n) {
        for (int i = 0; i < 2000 && server.requestCount() < n; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(server.requestCount(), n);
    }
};

Response hangForever() {
    Response r;
    r.hang = true;
    return r;
}

TEST(RetryWaits, DoubleWithTheCapOnDoubledValuesOnly) {
    struct Case {
        const char* description;
        std::chrono::nanoseconds base;
        std::array<std::chrono::nanoseconds, 4> want;
    };
    const Case cases[] = {
        {"zero means one second", 0ns, {1s, 2s, 4s, 8s}},
        {"negative means one second", -5s, {1s, 2s, 4s, 8s}},
        {"short base doubles", 10ms, {10ms, 20ms, 40ms, 80ms}},
        {"doubling capped at 30 s", 20s, {20s, 30s, 30s, 30s}},
        {"first wait above the cap stays", 40s, {40s, 30s, 30s, 30s}},
        {"cap reached midway", 9s, {9s, 18s, 30s, 30s}},
        {"huge base does not overflow",
         std::chrono::nanoseconds::max(),
         {std::chrono::nanoseconds::max(), 30s, 30s, 30s}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retryWaits(c.base), c.want) << c.description;
    }
}

TEST_F(ControlTest, ExchangeSendsExactRequestAndDecodesReply) {
    Server server([](const Request&) { return Response{200, {}, kExchangeOk}; });
    auto res = clientFor(server).Exchange(std::stop_token{}, "k<e>y&\"\\\x01");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->SessionToken, "tok-1");
    EXPECT_EQ(res->ProjectID, "p-9");
    EXPECT_EQ(res->ProjectSlug, "demo");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/auth/exchange");
    EXPECT_EQ(reqs[0].body, R"({"cdk":"k\u003ce\u003ey\u0026\"\\\u0001"})");
    EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reqs[0].head;
    EXPECT_EQ(headerNames(reqs[0]),
              (std::vector<std::string>{"host", "user-agent", "accept-encoding", "content-type", "content-length"}));
}

TEST_F(ControlTest, ExchangeByStatus) {
    struct Case {
        const char* description;
        int status;
        const char* body;
        std::size_t wantRequests;
        const char* wantError;  // nullptr: success with tok-1
        base::ErrorKind wantKind;
    };
    const Case cases[] = {
        {"503 is retried five times", 503, "", 5, "control: server error 503", base::ErrorKind::Protocol},
        {"500 is retried five times", 500, kExchangeOk, 5, "control: server error 500", base::ErrorKind::Protocol},
        {"404 is not retried", 404, kExchangeOk, 1, "control: rejected with status 404", base::ErrorKind::Rejected},
        {"400 is not retried", 400, "", 1, "control: rejected with status 400", base::ErrorKind::Rejected},
        {"499 is not retried", 499, "", 1, "control: rejected with status 499", base::ErrorKind::Rejected},
        {"201 is a success", 201, kExchangeOk, 1, nullptr, base::ErrorKind::Generic},
        {"unfollowed 302 is decoded", 302, kExchangeOk, 1, nullptr, base::ErrorKind::Generic},
        {"204 has no body to decode", 204, "", 1, "json: unexpected end of JSON input", base::ErrorKind::Decode},
    };
    for (const Case& c : cases) {
        Server server([&](const Request&) { return Response{c.status, {}, c.body}; });
        auto res = clientFor(server, 1ms).Exchange(std::stop_token{}, "cdk");
        EXPECT_EQ(server.requestCount(), c.wantRequests) << c.description;
        if (c.wantError == nullptr) {
            ASSERT_TRUE(res) << c.description << ": " << res.error().message();
            EXPECT_EQ(res->SessionToken, "tok-1") << c.description;
        } else {
            ASSERT_FALSE(res) << c.description;
            EXPECT_EQ(res.error().message(), c.wantError) << c.description;
            EXPECT_EQ(res.error().kind(), c.wantKind) << c.description;
        }
    }
}

TEST_F(ControlTest, RetryWaitsGrowBetweenAttempts) {
    Server server([](const Request&) { return Response{503, {}, ""}; });
    auto res = clientFor(server, 20ms).Exchange(std::stop_token{}, "cdk");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "control: server error 503");
    const auto at = server.arrivals();
    ASSERT_EQ(at.size(), 5u);
    // Only lower bounds: a slow machine may wait longer, never shorter.
    const std::chrono::milliseconds minGap[] = {20ms, 40ms, 80ms, 160ms};
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        EXPECT_GE(at[i + 1] - at[i], minGap[i]) << "before attempt " << i + 2;
    }
}

TEST_F(ControlTest, ErrorReplyBodiesAreNotRead) {
    // Each status promises a body that never comes.
    for (int status : {404, 503}) {
        Server server([&](const Request&) {
            Response r{status, {{"Content-Length", "50"}}, ""};
            r.hangAfterHeaders = true;
            return r;
        });
        auto exchange = clientFor(server, 1ms).Exchange(std::stop_token{}, "cdk");
        ASSERT_FALSE(exchange);
        EXPECT_EQ(exchange.error().message(),
                  status == 404 ? "control: rejected with status 404" : "control: server error 503");
        auto connection = clientFor(server).Connection(std::stop_token{}, "tok");
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().message(), "control: rejected with status " + std::to_string(status));
    }
}

TEST_F(ControlTest, NetworkFailureIsRetriedThenSucceeds) {
    std::atomic<int> seen{0};
    Server server([&](const Request&) {
        if (seen++ == 0) {
            Response r;
            r.drop = true;
            return r;
        }
        return Response{200, {}, kExchangeOk};
    });
    auto res = clientFor(server).Exchange(std::stop_token{}, "cdk");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->SessionToken, "tok-1");
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(ControlTest, NetworkFailureHidesItsCause) {
    Server server([](const Request&) {
        Response r;
        r.drop = true;
        return r;
    });
    auto res = clientFor(server, 1ms).Exchange(std::stop_token{}, "cdk");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "control: request failed (network)");
    EXPECT_EQ(res.error().kind(), base::ErrorKind::Network);
    EXPECT_EQ(res.error().cause(), nullptr);
    EXPECT_EQ(server.requestCount(), 5u);

    const Client nobody{"http://127.0.0.1:" + std::to_string(testhttp::unusedPort()), 1ms};
    auto connection = nobody.Connection(std::stop_token{}, "tok");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "control: request failed (network)");
    EXPECT_EQ(connection.error().cause(), nullptr);
}

TEST_F(ControlTest, UnbuildableAddress) {
    struct Case {
        const char* base;
        const char* builderError;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1", "unsupported protocol scheme \"ftp\""},
        {"", nullptr},
        {"http://exa mple.com", nullptr},
    };
    for (const Case& c : cases) {
        const Client client{c.base, 1ms};
        auto exchange = client.Exchange(std::stop_token{}, "cdk");
        ASSERT_FALSE(exchange) << c.base;
        const std::string prefix = "control: build request: ";
        EXPECT_TRUE(exchange.error().message().starts_with(prefix)) << exchange.error().message();
        ASSERT_NE(exchange.error().cause(), nullptr) << c.base;
        EXPECT_EQ(exchange.error().cause()->kind(), base::ErrorKind::Invalid) << c.base;
        EXPECT_EQ(exchange.error().message(), prefix + exchange.error().cause()->message()) << c.base;

        auto connection = client.Connection(std::stop_token{}, "tok");
        ASSERT_FALSE(connection) << c.base;
        EXPECT_EQ(connection.error().kind(), base::ErrorKind::Invalid) << c.base;
        if (c.builderError != nullptr) {
            EXPECT_EQ(exchange.error().cause()->message(), c.builderError);
            EXPECT_EQ(connection.error().message(), c.builderError);
        }
    }
}

TEST_F(ControlTest, StopDuringAWaitEndsTheCallWithoutAnotherAttempt) {
    Server server([](const Request&) { return Response{503, {}, ""}; });
    std::stop_source source;
    std::thread stopper([&] {
        awaitRequests(server, 1);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto res = clientFor(server, 60s).Exchange(source.get_token(), "cdk");
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "context canceled");
    EXPECT_EQ(res.error().kind(), base::ErrorKind::Canceled);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_LT(took, 30s);  // far below the 60 s wait
}

TEST_F(ControlTest, StopDuringARequest) {
    Server server([](const Request&) { return hangForever(); });
    {
        std::stop_source source;
        std::thread stopper([&] {
            awaitRequests(server, 1);
            source.request_stop();
        });
        auto res = clientFor(server, 60s).Exchange(source.get_token(), "cdk");
        stopper.join();
        ASSERT_FALSE(res);
        // The attempt fails like a network failure; the wait after it ends at
        // once with the cancellation.
        EXPECT_EQ(res.error().message(), "context canceled");
        EXPECT_EQ(server.requestCount(), 1u);
    }
    {
        std::stop_source source;
        std::thread stopper([&] {
            awaitRequests(server, 2);
            source.request_stop();
        });
        auto res = clientFor(server).Connection(source.get_token(), "tok");
        stopper.join();
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "control: request failed (network)");
        EXPECT_EQ(server.requestCount(), 2u);
    }
}

TEST_F(ControlTest, ExchangeDecodingRules) {
    struct Case {
        const char* description;
        const char* body;
        const char* wantToken;  // nullptr: a decoding error
    };
    const Case cases[] = {
        {"extra keys ignored", R"({"x":1,"session_token":"t","y":[1,2]})", "t"},
        {"key without regard to case", R"({"Session_Token":"t"})", "t"},
        {"exact key wins over a case variant", R"({"SESSION_TOKEN":"no","session_token":"t"})", "t"},
        {"second JSON value ignored", R"({"session_token":"t"} {"session_token":"u"})", "t"},
        {"trailing garbage ignored", R"({"session_token":"t"}garbage)", "t"},
        {"null body is an empty record", "null", ""},
        {"null member leaves the field empty", R"({"session_token":null})", ""},
        {"empty body", "", nullptr},
        {"not JSON", "<html>", nullptr},
        {"array instead of object", R"([{"session_token":"t"}])", nullptr},
        {"number for a string", R"({"session_token":5})", nullptr},
    };
    for (const Case& c : cases) {
        auto decoded = decodeExchangeResult(c.body);
        Server server([&](const Request&) { return Response{200, {}, c.body}; });
        auto exchanged = clientFor(server, 1ms).Exchange(std::stop_token{}, "cdk");
        EXPECT_EQ(server.requestCount(), 1u) << c.description;  // decoding errors are not retried
        if (c.wantToken == nullptr) {
            ASSERT_FALSE(decoded) << c.description;
            EXPECT_EQ(decoded.error().kind(), base::ErrorKind::Decode) << c.description;
            ASSERT_FALSE(exchanged) << c.description;
            EXPECT_EQ(exchanged.error().message(), decoded.error().message()) << c.description;
        } else {
            ASSERT_TRUE(decoded) << c.description << ": " << decoded.error().message();
            EXPECT_EQ(decoded->SessionToken, c.wantToken) << c.description;
            ASSERT_TRUE(exchanged) << c.description << ": " << exchanged.error().message();
            EXPECT_EQ(exchanged->SessionToken, c.wantToken) << c.description;
        }
    }
}

const char* const kConnectionFull = R"({
  "project_id": "p-1", "project_slug": "demo",
  "terminal_url": "wss://t.example/term", "sync_url": "wss://s.example/sync",
  "terminal_token": "tt", "sync_token": "st", "sync_mode": "cleanup",
  "disk_used": 9223372036854775807, "disk_limit": -1,
  "five_hour_used": 3, "five_hour_limit": 4, "seven_day_used": 5, "seven_day_limit": 6,
  "over": true, "over_reason": "quota"
})";

TEST_F(ControlTest, ConnectionSendsBearerAndDecodesEveryField) {
    Server server([](const Request&) { return Response{200, {}, kConnectionFull}; });
    auto res = clientFor(server).Connection(std::stop_token{}, "sess-7");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->ProjectID, "p-1");
    EXPECT_EQ(res->ProjectSlug, "demo");
    EXPECT_EQ(res->TerminalURL, "wss://t.example/term");
    EXPECT_EQ(res->SyncURL, "wss://s.example/sync");
    EXPECT_EQ(res->TerminalToken, "tt");
    EXPECT_EQ(res->SyncToken, "st");
    EXPECT_EQ(res->SyncMode, "cleanup");
    EXPECT_EQ(res->DiskUsed, INT64_MAX);
    EXPECT_EQ(res->DiskLimit, -1);
    EXPECT_EQ(res->FiveHourUsed, 3);
    EXPECT_EQ(res->FiveHourLimit, 4);
    EXPECT_EQ(res->SevenDayUsed, 5);
    EXPECT_EQ(res->SevenDayLimit, 6);
    EXPECT_TRUE(res->Over);
    EXPECT_EQ(res->OverReason, "quota");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/connection");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Bearer sess-7\r\n"), std::string::npos) << reqs[0].head;
    EXPECT_EQ(headerNames(reqs[0]),
              (std::vector<std::string>{"host", "user-agent", "accept-encoding", "authorization"}));
}

TEST_F(ControlTest, ConnectionWithEmptyTokenStillSendsBearer) {
    Server server([](const Request&) { return Response{200, {}, "{}"}; });
    auto res = clientFor(server).Connection(std::stop_token{}, "");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_NE(server.requests().at(0).head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos)
        << server.requests().at(0).head;
}

TEST_F(ControlTest, ConnectionAcceptsOnly200AndNeverRetries) {
    for (int status : {500, 503, 204, 201, 302, 401, 404}) {
        Server server([&](const Request&) { return Response{status, {}, kConnectionFull}; });
        auto res = clientFor(server, 1ms).Connection(std::stop_token{}, "tok");
        ASSERT_FALSE(res) << status;
        EXPECT_EQ(res.error().message(), "control: rejected with status " + std::to_string(status));
        EXPECT_EQ(res.error().kind(), base::ErrorKind::Rejected);
        EXPECT_EQ(server.requestCount(), 1u) << status;
    }
}

TEST_F(ControlTest, ConnectionDecodingRules) {
    struct Case {
        const char* description;
        const char* body;
        bool wantError;
    };
    const Case cases[] = {
        {"over_reason missing", R"({"project_slug":"demo","over":false})", false},
        {"null body", "null", false},
        {"disk_used as a string", R"({"project_slug":"demo","disk_used":"12"})", true},
        {"counter with a fraction", R"({"project_slug":"demo","disk_limit":1.5})", true},
        {"counter beyond int64", R"({"project_slug":"demo","disk_limit":9223372036854775808})", true},
        {"over as a string", R"({"project_slug":"demo","over":"yes"})", true},
        {"string as a number", R"({"project_slug":7})", true},
        {"empty body", "", true},
    };
    for (const Case& c : cases) {
        Server server([&](const Request&) { return Response{200, {}, c.body}; });
        auto res = clientFor(server).Connection(std::stop_token{}, "tok");
        auto decoded = decodeConnectionResponse(c.body);
        if (c.wantError) {
            ASSERT_FALSE(res) << c.description;
            ASSERT_FALSE(decoded) << c.description;
            EXPECT_EQ(decoded.error().kind(), base::ErrorKind::Decode) << c.description;
            EXPECT_EQ(res.error().message(), decoded.error().message()) << c.description;
        } else {
            ASSERT_TRUE(res) << c.description << ": " << res.error().message();
            EXPECT_EQ(res->OverReason, "") << c.description;
            EXPECT_FALSE(res->Over) << c.description;
        }
    }
}

TEST_F(ControlTest, CallsFromTwoThreadsAtOnce) {
    Server server([](const Request& req) {
        Response r{200, {}, req.target == "/v1/connection" ? kConnectionFull : kExchangeOk};
        r.delay = 20ms;
        return r;
    });
    const Client client = clientFor(server);
    std::atomic<int> failures{0};
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) {
            if (!client.Connection(std::stop_token{}, "tok")) {
                ++failures;
            }
        }
    });
    for (int i = 0; i < 5; ++i) {
        if (!client.Exchange(std::stop_token{}, "cdk")) {
            ++failures;
        }
    }
    other.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.requestCount(), 10u);
}

}  // namespace
}  // namespace vornlet::control
