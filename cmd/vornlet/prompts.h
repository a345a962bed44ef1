// The two console prompts of start-up.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::cmd {

// Writes the prompt to standard error and reads one line from standard
// input, trimmed. Text typed before the input ended counts as the answer;
// with nothing typed the read's error is returned: end of input (of kind
// NoTerminal when standard input is not a terminal, else EndOfInput), or the
// end of the session context. A read that no line feed ended ends the
// prompt's line on standard error.
[[nodiscard]] base::Result<std::string> promptLine(std::string_view prompt, std::stop_token stop = {});

// Writes the prompt to standard error and reads one line from the terminal
// without echo, untrimmed; then ends the prompt's line on standard error,
// since the user's Enter was not echoed. Fails with an error of kind
// NoTerminal when standard input is not a terminal, EndOfInput when it ends
// before anything was typed.
[[nodiscard]] base::Result<std::string> promptSecret(std::string_view prompt, std::stop_token stop = {});

}  // namespace vornlet::cmd
