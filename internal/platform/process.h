// Process-wide settings the command makes once at start.
#pragma once

#include <string>
#include <vector>

namespace vornlet::platform {

// The program's arguments as UTF-8, program name first. On POSIX they are
// argv's bytes unchanged; on Windows argv holds them in the ANSI code page,
// which cannot carry every name, so they are read again from the wide
// command line.
[[nodiscard]] std::vector<std::string> commandLine(int argc, char** argv);

// Writes to a closed pipe or socket fail with an error instead of ending the
// process: the terminal ignores failed writes of remote output, and a reader
// that went away (`vornlet | head`) must not kill the sync in the middle of
// a file.
void ignoreBrokenPipe();

}  // namespace vornlet::platform
