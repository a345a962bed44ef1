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
    if (read.error) {
        // No Enter ended the prompt's line (the input ended, or Ctrl-C);
        // what is printed next starts on a line of its own.
        platform::writeStderr("\n");
    }
    std::string text(base::trimSpace(read.text));
    if (read.error && text.empty()) {
        // Input that ends at once from a pipe or a file had nobody to ask.
        if (read.error->kind() == base::ErrorKind::EndOfInput && !platform::stdinIsTerminal()) {
            std::string message = "standard input is not a terminal: " + read.error->message();
            return base::fail(
                base::Error::wrap(base::ErrorKind::NoTerminal, std::move(message), std::move(*read.error)));
        }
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
