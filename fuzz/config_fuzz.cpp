// The per-user "config.json", as loadLocalConfig finds it on disk.
#include <string>

#include "cmd/vornlet/config.h"
#include "fuzz/check.h"
#include "internal/base/strings.h"
#include "internal/platform/fs.h"

using namespace vornlet;

namespace {

base::Result<cmd::localConfig> loadBytes(std::string_view bytes) {
    const std::string& dir = fuzz::scratchDir();
    if (!platform::writeFile(cmd::configPath(dir), bytes, 0600)) {
        fuzz::propertyFailed("scratch config write", dir);
    }
    return cmd::loadLocalConfig(dir);
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        if (base::decodeUtf8(s.substr(i), len) < 0) {
            return false;
        }
        i += len;
    }
    return true;
}

// The legacy key file: read once, when there is no config.json, and moved
// into a new config.json.
void migrateLegacy(std::string_view bytes) {
    const std::string& dir = fuzz::scratchDir();
    (void)platform::removeFile(cmd::configPath(dir));
    if (!platform::writeFile(cmd::legacyPath(dir), bytes, 0600)) {
        fuzz::propertyFailed("scratch legacy write", dir);
    }
    auto cfg = cmd::loadLocalConfig(dir);
    fuzz::check(cfg.has_value(), "a legacy key file always migrates");
    fuzz::check(cfg->API.empty() && cfg->CDK == base::trimSpace(bytes), "the migrated key is the trimmed file");
    auto legacy = platform::readFile(cmd::legacyPath(dir));
    fuzz::check(!legacy && legacy.error().kind() == base::ErrorKind::NotFound, "the legacy file is gone");
    // JSON holds only UTF-8; other bytes cannot be kept as they are.
    if (validUtf8(cfg->CDK)) {
        auto again = cmd::loadLocalConfig(dir);
        fuzz::check(again.has_value() && again->CDK == cfg->CDK && again->API.empty(),
                    "the migrated key reads back the same");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = fuzz::scratchDir();
    migrateLegacy(fuzz::asText(data, size));
    auto cfg = loadBytes(fuzz::asText(data, size));
    if (!cfg) {
        const base::Error& e = cfg.error();
        fuzz::check(e.kind() == base::ErrorKind::Decode, "an unreadable config.json is a decode error");
        fuzz::check(e.message().starts_with("解析" + cmd::configPath(dir) + "失败"),
                    "the parse message names the file");
        fuzz::check(e.cause() != nullptr && e.cause()->kind() == base::ErrorKind::Decode,
                    "the reader's error is kept as the cause");
        fuzz::check(e.message().find("json:") == std::string::npos,
                    "the parse message says where in plain words, not in the reader's");
        return 0;
    }
    // Saving what was read and reading it again must give the same values,
    // or a start-up that rewrites the file (an explicit -api, the key
    // prompt) would change a stored setting.
    if (!cmd::saveLocalConfig(dir, cfg->API, cfg->CDK)) {
        fuzz::propertyFailed("scratch config save", dir);
    }
    auto written = platform::readFile(cmd::configPath(dir));
    fuzz::check(written.has_value() && written->starts_with("{\n  \"api\": ") && written->ends_with("\"\n}\n"),
                "config.json layout");
    auto again = cmd::loadLocalConfig(dir);
    fuzz::check(again.has_value(), "a saved config.json loads");
    fuzz::check(again->API == cfg->API && again->CDK == cfg->CDK, "config.json survives saving and loading");
    return 0;
}
