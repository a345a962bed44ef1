// The standard streams as the command's driver uses them: whole messages out,
// prompted lines in.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vornlet::platform {

// Writes `text` to standard output / standard error as one write() call
// where the system allows it (retrying only the rest of a short write), so
// that messages from different threads never interleave within a line.
// Failures are ignored: there is nowhere left to report them.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// What a line read gave: the text read (possibly partial) and, when the read
// ended early, why.
struct LineRead {
    std::string text;
    std::optional<base::Error> error;
};

// Reads standard input up to and including the first line feed through a
// buffer of `bufferSize` bytes made for this call: input that arrived after
// the line feed in the same read is dropped with the buffer. A longer line
// is still read whole. End of input gives the error "EOF" (of kind
// EndOfInput); a stop request gives the cancellation error; the text read so
// far is kept in both cases.
[[nodiscard]] LineRead readStdinLine(std::size_t bufferSize, std::stop_token stop);

// Reads one line from the terminal on standard input with echo switched
// off; the line end is not part of the text and backspace removes the last
// byte. Fails with an error of kind NoTerminal when standard input is not a
// terminal (a console on Windows), and with "EOF" of kind EndOfInput when
// the input ends before anything was typed. The terminal's settings are
// restored on every way out.
[[nodiscard]] base::Result<std::string> readSecretLine(std::stop_token stop);

// True when standard input is a terminal (a console on Windows): whether a
// prompt can be answered by a person.
[[nodiscard]] bool stdinIsTerminal();

}  // namespace vornlet::platform
