// The development server's command line and where its keys come from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devserver/options.h"
#include "tests/support/temp_dir.h"

namespace vornlet::devserver {
namespace {

namespace fs = std::filesystem;

TEST(DevserverOptions, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--workspace", "w", "--cdk", "secret"},
         "--cdk: a key on the command line is visible to every local user; put it in a file for --cdk-file or in "
         "VORNLET_DEVSERVER_CDK"},
        {{"--workspace", "w", "--cdk=secret"},
         "--cdk: a key on the command line is visible to every local user; put it in a file for --cdk-file or in "
         "VORNLET_DEVSERVER_CDK"},
        {{"--workspace", "w", "--fail-exchange", "1"}, "--fail-connection and --fail-exchange need --test-hooks"},
        {{"--workspace", "w", "--fail-connection", "2"}, "--fail-connection and --fail-exchange need --test-hooks"},
        {{"--workspace", "w", "--max-connections", "0"}, "--max-connections: must be at least 1"},
        {{"--workspace", "w", "--request-deadline", "-1"}, "--request-deadline: expected a count, got \"-1\""},
        {{"--workspace", "w", "--token-ttl", "0"}, "--token-ttl: must be at least 1"},
        {{"--workspace", "w", "--cdk-file"}, "--cdk-file: missing value"},
    };
    for (const auto& c : cases) {
        auto o = parseOptions(c.args);
        ASSERT_FALSE(o) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(o.error().message(), c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(DevserverOptions, DefaultsAndLimits) {
    auto o = parseOptions({"--workspace", "w/", "--test-hooks", "--fail-exchange", "2", "--max-connections", "3",
                           "--request-deadline=4", "--token-ttl", "5"});
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->workspace, "w");
    EXPECT_EQ(o->stateDir, "w.devserver");
    EXPECT_EQ(o->listenHost, "127.0.0.1");
    EXPECT_TRUE(o->testHooks);
    EXPECT_EQ(o->failExchange, 2);
    EXPECT_EQ(o->maxConnections, 3);
    EXPECT_EQ(o->requestDeadlineSeconds, 4);
    EXPECT_EQ(o->tokenTtlSeconds, 5);
    EXPECT_TRUE(o->cdks.empty());

    auto d = parseOptions({"--workspace", "w"});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->testHooks);
    EXPECT_EQ(d->maxConnections, 64);
    EXPECT_EQ(d->requestDeadlineSeconds, 10);
    EXPECT_EQ(d->tokenTtlSeconds, 3600);
}

class DevserverKeys : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::hostPath(tmp_.str()); }

    std::string keyFile(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }

    testing::TempDir tmp_;
    fs::path dir_;
};

TEST_F(DevserverKeys, WhereKeysComeFrom) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // contents, one file each
        std::optional<std::string> env;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"one key", {"k1\n"}, std::nullopt, {"k1"}},
        {"no final line end", {"k1"}, std::nullopt, {"k1"}},
        {"one a line, blanks and CR around them dropped", {"\n  k1 \r\n\tk2\n\n"}, std::nullopt, {"k1", "k2"}},
        {"blanks inside a key are kept", {"a key\n"}, std::nullopt, {"a key"}},
        {"several files", {"k1\n", "k2\nk3\n"}, std::nullopt, {"k1", "k2", "k3"}},
        {"a file wins over the environment", {"k1\n"}, "from-env", {"k1"}},
        {"the environment alone", {}, "from-env", {"from-env"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        for (const auto& text : c.files) {
            o.cdkFiles.push_back(keyFile("keys" + std::to_string(n++), text));
        }
        auto st = loadKeys(o, c.env);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(o.cdks, c.keys);
    }
}

TEST_F(DevserverKeys, NoKeyNoStart) {
    const std::string none =
        "no access key given, and there is no built-in one: write a key to a file only you can read and pass "
        "--cdk-file FILE, or set VORNLET_DEVSERVER_CDK";
    const std::string blank = keyFile("blank", " \n\r\n");
    const std::string missing = (dir_ / "missing").string();
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::optional<std::string> env;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing at all", {}, std::nullopt, none},
        {"an empty environment variable", {}, "", none},
        {"a file without a key", {blank}, "from-env", "--cdk-file " + blank + ": holds no key"},
        {"a file that is not there", {missing}, "from-env", "--cdk-file " + missing + ": cannot be read"},
        {"a directory", {dir_.string()}, std::nullopt, "--cdk-file " + dir_.string() + ": read failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.cdkFiles = c.files;
        auto st = loadKeys(o, c.env);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(st.error().message(), c.error);
        EXPECT_TRUE(o.cdks.empty());
    }
}

}  // namespace
}  // namespace vornlet::devserver
