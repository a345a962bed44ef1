#include "internal/platform/process.h"

namespace vornlet::platform {

// Windows has no broken-pipe signal: a write to a pipe whose reader has gone
// fails with ERROR_NO_DATA and is reported like any other failed write.
void ignoreBrokenPipe() {}

}  // namespace vornlet::platform
