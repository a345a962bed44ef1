#include "cmd/vornlet/prompts.h"

#include "internal/base/strings.h"
#include "internal/platform/prompt.h"

namespace vornlet::cmd {

namespace {
constexpr std::size_t kLineBufferSize = 4096;
}  // namespace

base::Result<std::string> promptLine(std::string_view prompt, std::stop_token stop) {
    platform::writeStderr(prompt);
    platform::LineRead read = platform::readStdinLine(kLineBufferSize, std::move(stop));
    std::string text(base::trimSpace(read.text));
    if (read.error && text.empty()) {
        return base::fail(std::move(*read.error));
    }
    return text;
}

base::Result<std::string> promptSecret(std::string_view prompt, std::stop_token stop) {
    platform::writeStderr(prompt);
    auto secret = platform::readSecretLine(std::move(stop));
    platform::writeStderr("\n");
    return secret;
}

}  // namespace vornlet::cmd
