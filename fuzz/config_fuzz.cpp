// The per-user "config.json", as loadLocalConfig finds it on disk.
#include <string>

#include "cmd/vornlet/config.h"
#include "fuzz/check.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = fuzz::scratchDir();
    auto cfg = loadBytes(fuzz::asText(data, size));
    if (!cfg) {
        const base::Error& e = cfg.error();
        fuzz::check(e.kind() == base::ErrorKind::Decode, "an unreadable config.json is a decode error");
        fuzz::check(e.message().starts_with("解析" + cmd::configPath(dir) + "失败"), "the parse message names the file");
        fuzz::check(e.cause() != nullptr && e.message().ends_with(": " + e.cause()->message()),
                    "the parse message ends with the reader's error, kept as the cause");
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
