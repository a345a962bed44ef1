// Process-wide settings the command makes once at start.
#pragma once

namespace vornlet::platform {

// Writes to a closed pipe or socket fail with an error instead of ending the
// process: the terminal ignores failed writes of remote output, and a reader
// that went away (`vornlet | head`) must not kill the sync in the middle of
// a file.
void ignoreBrokenPipe();

}  // namespace vornlet::platform
