#include "cmd/vornlet/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace vornlet::cmd {
namespace {

using testing::exists;
using testing::modeOf;
using testing::onWindowsHost;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

std::string fileText(const std::string& api, const std::string& cdk) {
    return "{\n  \"api\": \"" + api + "\",\n  \"cdk\": \"" + cdk + "\"\n}\n";
}

std::string parseMessagePrefix(const std::string& dir) {
    return "解析" + configPath(dir) + "失败（如需重置请删除该文件或执行 vornlet logout）: ";
}

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onWindowsHost()) {
            ::umask(022);
        }
    }
    // Owner-only modes are POSIX permission bits; Windows files have none.
    static void expectMode(const std::string& path, unsigned mode) {
        if (!onWindowsHost()) {
            EXPECT_EQ(modeOf(path), mode) << path;
        }
    }
    TempDir tmp;
    std::string dir = tmp.sub("home/.vuk");
};

// The system's separator: '/' here, '\' on Windows.
std::string joined(const std::string& a, const std::string& b) { return a + platform::kPathSeparator + b; }

TEST(ConfigDir, HomeJoinedOrRelative) {
    EXPECT_EQ(configDirFor(std::string("/home/u")), joined("/home/u", ".vuk"));
    EXPECT_EQ(configDirFor(std::string("/home/u/")), "/home/u/.vuk");
    EXPECT_EQ(configDirFor(std::string()), ".vuk");
    EXPECT_EQ(configDirFor(base::fail(base::ErrorKind::NotFound, "no home")), ".vuk");
    EXPECT_EQ(configPath("/h/.vuk"), joined("/h/.vuk", "config.json"));
    EXPECT_EQ(legacyPath("/h/.vuk"), joined("/h/.vuk", "cdk"));
}

TEST(ConfigDir, FollowsHome) {
    // Where the system keeps the user's home.
    const std::string var = onWindowsHost() ? "USERPROFILE" : "HOME";
    const char* saved = std::getenv(var.c_str());
    const std::string restore = saved ? saved : "";
    testing::setEnv(var, "/nowhere/user");
    EXPECT_EQ(configDir(), joined("/nowhere/user", ".vuk"));
    if (saved) {
        testing::setEnv(var, restore);
    } else {
        testing::unsetEnv(var);
    }
}

TEST_F(ConfigFiles, SaveWritesExactLayoutWithOwnerOnlyModes) {
    ASSERT_TRUE(saveLocalConfig(dir, "https://h/api", "k\"<&>\\"));
    EXPECT_EQ(readAll(configPath(dir)),
              "{\n  \"api\": \"https://h/api\",\n  \"cdk\": \"k\\\"\\u003c\\u0026\\u003e\\\\\"\n}\n");
    expectMode(dir, 0700u);
    expectMode(tmp.sub("home"), 0700u);  // missing parents too
    expectMode(configPath(dir), 0600u);

    ASSERT_TRUE(saveLocalConfig(dir, "", ""));
    EXPECT_EQ(readAll(configPath(dir)), fileText("", ""));
}

TEST_F(ConfigFiles, SaveNarrowsAWiderExistingFile) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "no POSIX permission bits here";
    }
    writeAll(configPath(dir), "old contents that are longer than the new ones ........");
    ASSERT_EQ(::chmod(configPath(dir).c_str(), 0644), 0);
    ASSERT_TRUE(saveLocalConfig(dir, "http://h/api", "key"));
    EXPECT_EQ(modeOf(configPath(dir)), 0600u);
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://h/api", "key"));
}

TEST_F(ConfigFiles, SaveReportsAFileSystemFailureUnchanged) {
    writeAll(tmp.sub("home"), "a file where the directory should be");
    auto st = saveLocalConfig(dir, "http://h/api", "key");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(tmp.sub("home")), std::string::npos) << st.error().message();
    EXPECT_TRUE(st.error().is(base::ErrorKind::Io) || st.error().is(base::ErrorKind::NotFound));
}

TEST_F(ConfigFiles, LoadWithoutFilesIsEmptyAndCreatesNothing) {
    auto cfg = loadLocalConfig(dir);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->API, "");
    EXPECT_EQ(cfg->CDK, "");
    EXPECT_FALSE(exists(dir));
}

TEST_F(ConfigFiles, LegacyKeyFileIsMigratedOnce) {
    writeAll(legacyPath(dir), "  legacy-key\r\n");
    auto cfg = loadLocalConfig(dir);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->API, "");
    EXPECT_EQ(cfg->CDK, "legacy-key");
    EXPECT_EQ(readAll(configPath(dir)), fileText("", "legacy-key"));
    expectMode(configPath(dir), 0600u);
    EXPECT_FALSE(exists(legacyPath(dir)));
}

TEST_F(ConfigFiles, UnreadableLegacyFileCountsAsAbsent) {
    ASSERT_TRUE(std::filesystem::create_directories(legacyPath(dir)));  // reading a directory fails
    auto cfg = loadLocalConfig(dir);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CDK, "");
    EXPECT_FALSE(exists(configPath(dir)));
}

TEST_F(ConfigFiles, WithBothFilesOnlyConfigIsRead) {
    writeAll(configPath(dir), fileText("http://h/api", "new"));
    writeAll(legacyPath(dir), "old\n");
    auto cfg = loadLocalConfig(dir);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CDK, "new");
    EXPECT_TRUE(exists(legacyPath(dir)));
}

TEST_F(ConfigFiles, ReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        std::string api;
        std::string cdk;
    };
    const std::vector<Case> cases = {
        {"written form", fileText("http://h/api", "k"), "http://h/api", "k"},
        {"keys in any letter case", R"({"API": "http://a/api", "Cdk": "c"})", "http://a/api", "c"},
        {"null members", R"({"api": null, "cdk": "c"})", "", "c"},
        {"other members ignored", R"({"x": 1, "cdk": "c", "nested": {"api": "no"}})", "", "c"},
        {"only null", "null", "", ""},
        {"escapes", R"({"cdk": "a\u003cb"})", "", "a<b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(configPath(dir), c.text);
        auto cfg = loadLocalConfig(dir);
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(cfg->API, c.api);
        EXPECT_EQ(cfg->CDK, c.cdk);
    }
}

// A damaged file is named, with the fix, and then where it is broken in
// words a person can act on; the parser's own text stays the cause.
TEST_F(ConfigFiles, MalformedFileNamesItselfThePlaceAndKeepsTheCause) {
    struct Case {
        const char* what;
        std::string text;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {.what = "empty", .text = "", .cause = "文件是空的"},
        {.what = "blank", .text = "  \n", .cause = "文件是空的"},
        {.what = "cut short", .text = "{\n  \"api\": \"h\",\n", .cause = "内容在第 3 行第 1 列意外结束（文件不完整）"},
        {.what = "cut short in a line",
         .text = "{\"api\": \"h\"",
         .cause = "内容在第 1 行第 12 列意外结束（文件不完整）"},
        {.what = "a stray character",
         .text = "{\n  \"api\": \"h\",\n  \"cdk\": k\n}\n",
         .cause = "第 3 行第 10 列处不是有效的 JSON"},
        {.what = "not json", .text = "not json", .cause = "第 1 行第 2 列处不是有效的 JSON"},
        {.what = "a list", .text = "[]", .cause = "内容应是一个 JSON 对象（{ 开头，} 结尾），而不是数组"},
        {.what = "a text", .text = "\"text\"", .cause = "内容应是一个 JSON 对象（{ 开头，} 结尾），而不是文本"},
        {.what = "a number for the address",
         .text = "{\"api\": 5}",
         .cause = "\"api\" 的值应是文本（用双引号括起），而不是数字 5"},
        {.what = "a truth value for the key",
         .text = "{\"CDK\": true}",
         .cause = "\"cdk\" 的值应是文本（用双引号括起），而不是true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(configPath(dir), c.text);
        auto cfg = loadLocalConfig(dir);
        ASSERT_FALSE(cfg);
        const base::Error& e = cfg.error();
        EXPECT_EQ(e.message(), parseMessagePrefix(dir) + c.cause);
        EXPECT_EQ(e.kind(), base::ErrorKind::Decode);
        ASSERT_NE(e.cause(), nullptr);
        EXPECT_EQ(e.cause()->kind(), base::ErrorKind::Decode);
        EXPECT_EQ(e.message().find("json:"), std::string::npos) << "no parser text for the user";
    }
}

TEST_F(ConfigFiles, UnreadableConfigErrorPassesUnchanged) {
    ASSERT_TRUE(std::filesystem::create_directories(configPath(dir)));
    writeAll(legacyPath(dir), "legacy\n");
    auto cfg = loadLocalConfig(dir);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().kind(), base::ErrorKind::Io);
    EXPECT_EQ(cfg.error().message().find("解析"), std::string::npos);
    EXPECT_TRUE(exists(legacyPath(dir)));  // no migration on other failures
}

TEST_F(ConfigFiles, ClearRemovesBothFilesButNotTheDirectory) {
    writeAll(configPath(dir), fileText("a", "b"));
    writeAll(legacyPath(dir), "b");
    ASSERT_TRUE(clearLocalConfig(dir));
    EXPECT_FALSE(exists(configPath(dir)));
    EXPECT_FALSE(exists(legacyPath(dir)));
    EXPECT_TRUE(exists(dir));
    EXPECT_TRUE(clearLocalConfig(dir)) << "missing files are fine";
    EXPECT_TRUE(clearLocalConfig(tmp.sub("no/such/dir")));
}

TEST_F(ConfigFiles, ClearStopsAtTheFirstFailure) {
    writeAll(configPath(dir) + "/inside", "x");  // config.json is a non-empty directory
    writeAll(legacyPath(dir), "b");
    auto st = clearLocalConfig(dir);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(configPath(dir)), std::string::npos) << st.error().message();
    EXPECT_TRUE(exists(legacyPath(dir)));
}

TEST_F(ConfigFiles, ClearCDKFieldKeepsTheAddress) {
    writeAll(configPath(dir), R"({"API":"http://h/api","cdk":"secret"})");
    ASSERT_TRUE(clearCDKField(dir));
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://h/api", ""));

    // Nothing stored: the file is left exactly as it is.
    writeAll(configPath(dir), R"({"api":"http://h/api"})");
    ASSERT_TRUE(clearCDKField(dir));
    EXPECT_EQ(readAll(configPath(dir)), R"({"api":"http://h/api"})");

    // No files at all: nothing is created.
    TempDir other;
    ASSERT_TRUE(clearCDKField(other.sub(".vuk")));
    EXPECT_FALSE(exists(other.sub(".vuk")));
}

TEST_F(ConfigFiles, ClearCDKFieldDropsAnUnreadableFile) {
    writeAll(configPath(dir), "{broken");
    writeAll(legacyPath(dir), "old");
    ASSERT_TRUE(clearCDKField(dir));
    EXPECT_FALSE(exists(configPath(dir)));
    EXPECT_FALSE(exists(legacyPath(dir)));
}

TEST(NormalizeAPI, Table) {
    struct Case {
        std::string in;
        std::string out;  // empty: error expected
        std::string err;
    };
    const std::vector<Case> cases = {
        {"https://h.example.com", "https://h.example.com/api", ""},
        {"https://h.example.com/", "https://h.example.com/api", ""},
        {"  http://127.0.0.1:8080\t\n", "http://127.0.0.1:8080/api", ""},
        {"\u3000https://h\u3000", "https://h/api", ""},
        {"https://h/api/", "https://h/api", ""},
        {"https://h/api", "https://h/api", ""},
        {"https://h/base/v2", "https://h/base/v2", ""},
        {"https://h/x//", "https://h/x/", ""},
        {"https://h//", "https://h/", ""},
        {"HTTPS://H.Example.com", "HTTPS://H.Example.com/api", ""},
        {"HtTp://user:pw@h:81", "HtTp://user:pw@h:81/api", ""},
        {"http://[::1]:9000/", "http://[::1]:9000/api", ""},
        {"", "", "API地址为空"},
        {"  ", "", "API地址为空"},
        {"\u3000\t", "", "API地址为空"},
        {"http://", "", "API地址缺少主机名: \"http://\""},
        {"https:///api", "", "API地址缺少主机名: \"https:///api\""},
        {"h.example.com", "", "API地址必须以http://或https://开头（得到\"h.example.com\"）"},
        {" localhost:8080 ", "", "API地址必须以http://或https://开头（得到\"localhost:8080\"）"},
        {"ftp://h", "", "API地址必须以http://或https://开头（得到\"ftp://h\"）"},
        {"ws://h/\"x\"", "", "API地址必须以http://或https://开头（得到\"ws://h/\\\"x\\\"\"）"},
        {"https://h/api?x=1", "", "API地址不能包含查询参数或片段: \"https://h/api?x=1\""},
        {"https://h#top", "", "API地址不能包含查询参数或片段: \"https://h#top\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = normalizeAPI(c.in);
        if (c.err.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.out);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().message(), c.err);
        }
    }
}

TEST(NormalizeAPI, UnparsableAddressWrapsTheParserError) {
    for (const std::string in : {"http://h:port", "127.0.0.1:8080", "http://h/%zz", "http://[::1"}) {
        SCOPED_TRACE(in);
        auto got = normalizeAPI(in);
        ASSERT_FALSE(got);
        ASSERT_NE(got.error().cause(), nullptr);
        EXPECT_EQ(got.error().message(), "API地址无法解析: " + got.error().cause()->message());
    }
}

// A fake environment and prompt that record what was asked.
struct Fakes {
    std::map<std::string, std::string> vars;
    std::vector<std::string> prompts;
    std::vector<base::Result<std::string>> answers;

    EnvLookup env() {
        return [this](std::string_view name) {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::string() : it->second;
        };
    }
    Prompt prompt() {
        return [this](std::string_view p) -> base::Result<std::string> {
            prompts.emplace_back(p);
            if (answers.empty()) {
                return base::fail("no answer scripted");
            }
            auto a = answers.front();
            answers.erase(answers.begin());
            return a;
        };
    }
};

const std::string kAddressPrompt = "API地址（如 https://vornlet.example.com，可在 /connect 页面查询）: ";

TEST_F(ConfigFiles, ResolveAPIFlagIsNormalisedAndSavedWithTheStoredKey) {
    writeAll(configPath(dir), fileText("http://old/api", "key"));
    Fakes f;
    f.vars["VUK_API"] = "http://env";
    auto api = resolveAPI(dir, " http://flag/ ", f.env(), f.prompt());
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(*api, "http://flag/api");
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://flag/api", "key"));
    EXPECT_TRUE(f.prompts.empty());
}

TEST_F(ConfigFiles, ResolveAPIFlagReplacesAnUnreadableFile) {
    writeAll(configPath(dir), "{oops");
    Fakes f;
    auto api = resolveAPI(dir, "http://flag", f.env(), f.prompt());
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://flag/api", ""));
}

TEST_F(ConfigFiles, ResolveAPIBlankValuesFailInsteadOfFallingThrough) {
    writeAll(configPath(dir), fileText("http://stored/api", "key"));
    Fakes f;
    auto fromFlag = resolveAPI(dir, "   ", f.env(), f.prompt());
    ASSERT_FALSE(fromFlag);
    EXPECT_EQ(fromFlag.error().message(), "API地址为空");

    f.vars["VUK_API"] = " \t";
    auto fromEnv = resolveAPI(dir, "", f.env(), f.prompt());
    ASSERT_FALSE(fromEnv);
    EXPECT_EQ(fromEnv.error().message(), "API地址为空");
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://stored/api", "key"));
}

TEST_F(ConfigFiles, ResolveAPIEnvironmentBeatsStoredAndIsNotSaved) {
    writeAll(configPath(dir), fileText("http://stored/api", "key"));
    Fakes f;
    f.vars["VUK_API"] = "http://env:9/";
    auto api = resolveAPI(dir, "", f.env(), f.prompt());
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(*api, "http://env:9/api");
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://stored/api", "key"));

    f.vars.clear();
    api = resolveAPI(dir, "", f.env(), f.prompt());
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(*api, "http://stored/api");
    EXPECT_TRUE(f.prompts.empty());
}

TEST_F(ConfigFiles, ResolveAPIStoredMalformedFileStopsResolution) {
    writeAll(configPath(dir), "");
    Fakes f;
    auto api = resolveAPI(dir, "", f.env(), f.prompt());
    ASSERT_FALSE(api);
    EXPECT_TRUE(api.error().message().starts_with(parseMessagePrefix(dir))) << api.error().message();
    EXPECT_TRUE(f.prompts.empty());
}

TEST_F(ConfigFiles, ResolveAPIPromptsOnceAndSavesWithTheStoredKey) {
    writeAll(configPath(dir), fileText("", "key"));
    Fakes f;
    f.answers = {std::string("https://typed.example")};
    auto api = resolveAPI(dir, "", f.env(), f.prompt());
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(*api, "https://typed.example/api");
    EXPECT_EQ(f.prompts, std::vector<std::string>{kAddressPrompt});
    EXPECT_EQ(readAll(configPath(dir)), fileText("https://typed.example/api", "key"));

    TempDir other;
    const std::string dir2 = other.sub(".vuk");
    Fakes bad;
    bad.answers = {std::string("typed.example"), std::string("https://second")};
    auto refused = resolveAPI(dir2, "", bad.env(), bad.prompt());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "API地址必须以http://或https://开头（得到\"typed.example\"）");
    EXPECT_EQ(bad.prompts.size(), 1u) << "no second prompt";
    EXPECT_FALSE(exists(configPath(dir2)));

    Fakes broken;
    broken.answers = {base::fail(base::ErrorKind::Io, "EOF")};
    auto failed = resolveAPI(dir2, "", broken.env(), broken.prompt());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "EOF");
}

// Nobody to answer a prompt (a script, a service, input from a file): the
// user learns why and what to set instead of a library's "EOF" or "not a
// tty"; the end of the session context passes unchanged for the driver.
TEST_F(ConfigFiles, UnansweredPromptsSayWhatToSetInstead) {
    struct Case {
        const char* what;
        base::ErrorKind kind;
        std::string api;
        std::string cdk;
    };
    const std::vector<Case> cases = {
        {.what = "standard input is not a terminal",
         .kind = base::ErrorKind::NoTerminal,
         .api = "标准输入不是终端，无法询问API地址；请用 -api 参数或环境变量 VUK_API 给出地址（如 "
                "https://vornlet.example.com）",
         .cdk = "标准输入不是终端，无法不回显地输入CDK；请用环境变量 VUK_CDK 给出CDK"},
        {.what = "the input ended",
         .kind = base::ErrorKind::EndOfInput,
         .api = "未输入API地址（输入已结束）；请重新运行并输入地址，或用 -api 参数或环境变量 VUK_API 给出",
         .cdk = "未输入CDK（输入已结束）；请重新运行并输入CDK，或用环境变量 VUK_CDK 给出"},
        {.what = "the session ended",
         .kind = base::ErrorKind::Canceled,
         .api = "context canceled",
         .cdk = "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fakes f;
        f.answers = {base::fail(c.kind, c.kind == base::ErrorKind::Canceled ? "context canceled" : "underneath"),
                     base::fail(c.kind, c.kind == base::ErrorKind::Canceled ? "context canceled" : "underneath")};
        auto api = resolveAPI(dir, "", f.env(), f.prompt());
        ASSERT_FALSE(api);
        EXPECT_EQ(api.error().message(), c.api);
        EXPECT_EQ(api.error().kind(), c.kind) << "the cause stays inspectable";
        auto cdk = resolveCDK(dir, f.env(), f.prompt());
        ASSERT_FALSE(cdk);
        EXPECT_EQ(cdk.error().message(), c.cdk);
        EXPECT_EQ(cdk.error().kind(), c.kind);
        EXPECT_FALSE(exists(configPath(dir)));
    }
}

TEST_F(ConfigFiles, ResolveCDKOrder) {
    writeAll(configPath(dir), fileText("http://h/api", "stored"));
    Fakes f;
    f.vars["VUK_CDK"] = "  env key ";
    auto cdk = resolveCDK(dir, f.env(), f.prompt());
    ASSERT_TRUE(cdk) << cdk.error().message();
    EXPECT_EQ(*cdk, "  env key ") << "environment value is used as it is";
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://h/api", "stored"));

    f.vars.clear();
    cdk = resolveCDK(dir, f.env(), f.prompt());
    ASSERT_TRUE(cdk) << cdk.error().message();
    EXPECT_EQ(*cdk, "stored");
    EXPECT_TRUE(f.prompts.empty());
}

TEST_F(ConfigFiles, ResolveCDKPromptIsTrimmedAndSavedWithTheStoredAddress) {
    writeAll(configPath(dir), fileText("http://stored/api", ""));
    Fakes f;
    f.answers = {std::string("  typed key \t")};
    auto cdk = resolveCDK(dir, f.env(), f.prompt());
    ASSERT_TRUE(cdk) << cdk.error().message();
    EXPECT_EQ(*cdk, "typed key");
    EXPECT_EQ(f.prompts, std::vector<std::string>{"CDK: "});
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://stored/api", "typed key"));
}

TEST_F(ConfigFiles, ResolveCDKFailures) {
    Fakes blank;
    blank.answers = {std::string(" \u3000 ")};
    auto none = resolveCDK(dir, blank.env(), blank.prompt());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "未输入CDK");
    EXPECT_FALSE(exists(configPath(dir)));

    Fakes broken;
    broken.answers = {base::fail(base::ErrorKind::Io, "read password: Inappropriate ioctl for device")};
    auto failed = resolveCDK(dir, broken.env(), broken.prompt());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "read password: Inappropriate ioctl for device");

    writeAll(configPath(dir), "[1]");
    auto parse = resolveCDK(dir, broken.env(), broken.prompt());
    ASSERT_FALSE(parse);
    EXPECT_TRUE(parse.error().message().starts_with(parseMessagePrefix(dir)));
}

TEST_F(ConfigFiles, FirstRunPromptsForBothAndKeepsBoth) {
    Fakes f;
    f.answers = {std::string("http://h"), std::string("the key")};
    auto api = resolveAPI(dir, "", f.env(), f.prompt());
    ASSERT_TRUE(api) << api.error().message();
    auto cdk = resolveCDK(dir, f.env(), f.prompt());
    ASSERT_TRUE(cdk) << cdk.error().message();
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://h/api", "the key"));
}

TEST_F(ConfigFiles, KeyPromptPairsWithStoredAddressNotTheEnvironments) {
    writeAll(configPath(dir), fileText("http://stored/api", ""));
    Fakes f;
    f.vars["VUK_API"] = "http://env";
    f.answers = {std::string("k")};
    ASSERT_TRUE(resolveAPI(dir, "", f.env(), f.prompt()));
    ASSERT_TRUE(resolveCDK(dir, f.env(), f.prompt()));
    EXPECT_EQ(readAll(configPath(dir)), fileText("http://stored/api", "k"));
}

}  // namespace
}  // namespace vornlet::cmd
