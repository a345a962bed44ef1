#include "cmd/vornlet/config.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/net/url.h"
#include "internal/platform/env.h"
#include "internal/platform/fs.h"

namespace vornlet::cmd {

namespace {

// The file holds the access key: owner only.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

base::Status removeIfPresent(const std::string& path) {
    if (auto st = platform::removeFile(path); !st && st.error().kind() != base::ErrorKind::NotFound) {
        return st;
    }
    return {};
}

// A JSON value's kind as a person reads it.
std::string plainTypeName(const base::Json& v) {
    switch (v.type()) {
        case base::Json::value_t::object:
            return "对象";
        case base::Json::value_t::array:
            return "数组";
        case base::Json::value_t::string:
            return "文本";
        case base::Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case base::Json::value_t::number_integer:
        case base::Json::value_t::number_unsigned:
        case base::Json::value_t::number_float:
            return "数字 " + v.dump();
        default:
            return "其他值";
    }
}

// Where and how the text stops being JSON.
std::string syntaxCause(std::string_view text) {
    const auto where = base::locateJsonError(text);
    if (!where) {
        return "内容不是有效的 JSON";
    }
    if (where->blank) {
        return "文件是空的";
    }
    const std::string at = "第 " + std::to_string(where->line) + " 行第 " + std::to_string(where->column) + " 列";
    if (where->truncated) {
        return "内容在" + at + "意外结束（文件不完整）";
    }
    return at + "处不是有效的 JSON";
}

// A member that must hold text (or null, which leaves the field empty).
base::FieldDecoder::Setter textMember(std::string_view key, std::string& out) {
    return [key, &out](const base::Json& v) -> std::optional<base::Error> {
        if (!v.is_string()) {
            return base::Error(base::ErrorKind::Decode,
                               "\"" + std::string(key) + "\" 的值应是文本（用双引号括起），而不是" + plainTypeName(v));
        }
        out = v.get_ref<const std::string&>();
        return std::nullopt;
    };
}

// What to tell the user when a prompt found nobody to answer it.
struct Unanswered {
    std::string_view noTerminal;  // standard input is not a terminal
    std::string_view ended;       // the input ended (Ctrl-D, Ctrl-Z) before an answer
};
constexpr Unanswered kNoAddress{
    .noTerminal =
        "标准输入不是终端，无法询问API地址；请用 -api 参数或环境变量 VUK_API 给出地址（如 "
        "https://vornlet.example.com）",
    .ended = "未输入API地址（输入已结束）；请重新运行并输入地址，或用 -api 参数或环境变量 VUK_API 给出",
};
constexpr Unanswered kNoKey{
    .noTerminal = "标准输入不是终端，无法不回显地输入CDK；请用环境变量 VUK_CDK 给出CDK",
    .ended = "未输入CDK（输入已结束）；请重新运行并输入CDK，或用环境变量 VUK_CDK 给出",
};
static_assert(std::string_view("https://vornlet.example.com") == kExampleAPI);

// A prompt's failure in the user's words where the library's would show;
// the end of the session context and other failures pass unchanged.
base::Error plainPromptError(base::Error e, const Unanswered& texts) {
    switch (e.kind()) {
        case base::ErrorKind::NoTerminal:
            return base::Error::wrap(std::string(texts.noTerminal), std::move(e));
        case base::ErrorKind::EndOfInput:
            return base::Error::wrap(std::string(texts.ended), std::move(e));
        default:
            return e;
    }
}

}  // namespace

std::string configDirFor(const base::Result<std::string>& home) {
    if (!home || home->empty()) {
        return ".vuk";
    }
    return platform::joinPath(*home, ".vuk");
}

std::string configDir() { return configDirFor(platform::homeDir()); }

std::string configPath(std::string_view dir) { return platform::joinPath(dir, "config.json"); }

std::string legacyPath(std::string_view dir) { return platform::joinPath(dir, "cdk"); }

base::Result<localConfig> loadLocalConfig(const std::string& dir) {
    const std::string path = configPath(dir);
    auto text = platform::readFile(path);
    if (!text) {
        if (text.error().kind() != base::ErrorKind::NotFound) {
            return base::fail(text.error());
        }
        auto legacy = platform::readFile(legacyPath(dir));
        if (!legacy) {
            return localConfig{};
        }
        localConfig cfg{.API = {}, .CDK = std::string(base::trimSpace(*legacy))};
        if (auto st = saveLocalConfig(dir, cfg.API, cfg.CDK); !st) {
            return base::fail(st.error());
        }
        (void)platform::removeFile(legacyPath(dir));
        return cfg;
    }

    // The Part's prefix names the file and the fix; what follows tells the
    // person editing it where to look, in place of the parser's own text
    // (which stays inspectable as the cause).
    auto parseError = [&path](std::string plain, base::Error cause) {
        std::string message = "解析" + path + "失败（如需重置请删除该文件或执行 vornlet logout）: " + plain;
        return base::fail(base::Error::wrap(base::ErrorKind::Decode, std::move(message), std::move(cause)));
    };
    auto json = base::parseFirstJson(*text);
    if (!json) {
        return parseError(syntaxCause(*text), json.error());
    }
    if (!json->is_object() && !json->is_null()) {
        return parseError(
            "内容应是一个 JSON 对象（{ 开头，} 结尾），而不是" + plainTypeName(*json),
            base::Error(base::ErrorKind::Decode, "json: cannot read " + base::jsonTypeName(*json) + " as localConfig"));
    }
    localConfig cfg;
    base::FieldDecoder decoder("localConfig");
    decoder.custom("api", textMember("api", cfg.API)).custom("cdk", textMember("cdk", cfg.CDK));
    if (auto st = decoder.apply(*json); !st) {
        return parseError(st.error().message(), st.error());
    }
    return cfg;
}

base::Status saveLocalConfig(const std::string& dir, std::string_view api, std::string_view cdk) {
    if (auto st = platform::makeDirs(dir, kDirMode); !st) {
        return st;
    }
    base::JsonWriter w(2);
    w.beginObject().key("api").value(api).key("cdk").value(cdk).endObject();
    std::string data = w.take();
    data.push_back('\n');
    return platform::writeFile(configPath(dir), data, kFileMode);
}

base::Status clearLocalConfig(const std::string& dir) {
    if (auto st = removeIfPresent(configPath(dir)); !st) {
        return st;
    }
    return removeIfPresent(legacyPath(dir));
}

base::Status clearCDKField(const std::string& dir) {
    auto cfg = loadLocalConfig(dir);
    if (!cfg) {
        return clearLocalConfig(dir);
    }
    if (!cfg->CDK.empty()) {
        return saveLocalConfig(dir, cfg->API, "");
    }
    return {};
}

base::Result<std::string> normalizeAPI(std::string_view text) {
    const std::string_view trimmed = base::trimSpace(text);
    if (trimmed.empty()) {
        return base::fail(base::ErrorKind::Invalid, "API地址为空");
    }
    auto url = net::parseUrl(trimmed);
    if (!url) {
        return base::fail(
            base::Error::wrap(base::ErrorKind::Invalid, "API地址无法解析: " + url.error().message(), url.error()));
    }
    if (!base::equalFold(url->scheme, "http") && !base::equalFold(url->scheme, "https")) {
        return base::fail(base::ErrorKind::Invalid,
                          "API地址必须以http://或https://开头（得到" + base::quote(trimmed) + "）");
    }
    if (url->hostPort().empty()) {
        return base::fail(base::ErrorKind::Invalid, "API地址缺少主机名: " + base::quote(trimmed));
    }
    // The control client appends its request paths to the address as text,
    // so a query or fragment would end up in the middle of every request
    // address; refuse it here, where the user can still see why.
    if (url->hasQuery || trimmed.find('#') != std::string_view::npos) {
        return base::fail(base::ErrorKind::Invalid, "API地址不能包含查询参数或片段: " + base::quote(trimmed));
    }
    // Built from the text as typed, not re-serialised: letter case, user
    // information and port stay as the user wrote them.
    std::string out(trimmed);
    if (out.ends_with('/')) {
        out.pop_back();
    }
    if (url->path.empty() || url->path == "/") {
        out += "/api";
    }
    return out;
}

base::Result<std::string> resolveAPI(const std::string& dir, std::string_view flagValue, const EnvLookup& env,
                                     const Prompt& promptLine) {
    if (!flagValue.empty()) {
        auto api = normalizeAPI(flagValue);
        if (!api) {
            return api;
        }
        // An unreadable file is replaced by a fresh one without a key.
        auto cfg = loadLocalConfig(dir);
        const std::string cdk = cfg ? cfg->CDK : std::string();
        if (auto st = saveLocalConfig(dir, *api, cdk); !st) {
            return base::fail(st.error());
        }
        return api;
    }
    if (const std::string fromEnv = env("VUK_API"); !fromEnv.empty()) {
        return normalizeAPI(fromEnv);
    }
    auto cfg = loadLocalConfig(dir);
    if (!cfg) {
        return base::fail(cfg.error());
    }
    if (!cfg->API.empty()) {
        return normalizeAPI(cfg->API);
    }
    auto answer = promptLine("API地址（如 " + std::string(kExampleAPI) + "，可在 /connect 页面查询）: ");
    if (!answer) {
        return base::fail(plainPromptError(std::move(answer.error()), kNoAddress));
    }
    auto api = normalizeAPI(*answer);
    if (!api) {
        return api;
    }
    if (auto st = saveLocalConfig(dir, *api, cfg->CDK); !st) {
        return base::fail(st.error());
    }
    return api;
}

base::Result<std::string> resolveCDK(const std::string& dir, const EnvLookup& env, const Prompt& promptSecret) {
    if (std::string fromEnv = env("VUK_CDK"); !fromEnv.empty()) {
        return fromEnv;
    }
    auto cfg = loadLocalConfig(dir);
    if (!cfg) {
        return base::fail(cfg.error());
    }
    if (!cfg->CDK.empty()) {
        return std::move(cfg->CDK);
    }
    auto answer = promptSecret("CDK: ");
    if (!answer) {
        return base::fail(plainPromptError(std::move(answer.error()), kNoKey));
    }
    const std::string cdk(base::trimSpace(*answer));
    if (cdk.empty()) {
        return base::fail(base::ErrorKind::Invalid, "未输入CDK");
    }
    if (auto st = saveLocalConfig(dir, cfg->API, cdk); !st) {
        return base::fail(st.error());
    }
    return cdk;
}

}  // namespace vornlet::cmd
