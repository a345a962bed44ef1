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

// Large blocks of memory (a MiB and more) get pages of their own, given back
// to the system as soon as they are freed. A sync round over a large tree
// holds a few lists of the whole tree, each for a part of the round; left to
// itself the allocator raises that bound after every large block freed and
// keeps the freed room for reuse, so that the round's memory stays taken
// long after the lists are gone. Windows' heap does this by itself.
void giveBackLargeBlocks();

// Ends the process at once with `status`: no static destructors, no
// exit handlers, nothing run underneath threads that may still be blocked
// in a receive. On Windows not even the DLLs' detach code runs: exiting the
// usual way first kills the other threads wherever they are, and a detach
// routine waiting for a lock one of them held would never finish (wine then
// kills the process after half a second, and the status is lost).
// Everything the program prints must already have been written.
[[noreturn]] void exitNow(int status);

// This process's id, as the system numbers it.
[[nodiscard]] unsigned long processId();

// Whether a process with this id exists now. The system reuses ids, so a
// true answer is only as good as the id is recent.
[[nodiscard]] bool processExists(unsigned long id);

}  // namespace vornlet::platform
