// The system's error codes as base::Error::sysCode() carries them (errno on
// POSIX, Win32 codes on Windows), for telling causes apart and for messages.
#pragma once

#include <string>

namespace vornlet::platform {

// A name for the code that stays the same from one occurrence to the next and
// across languages: "EACCES", "ENOSPC" (POSIX), "ERROR_ACCESS_DENIED"
// (Windows); "errno 123" or "error 1234" for a code the table does not know;
// empty for 0.
[[nodiscard]] std::string sysErrorName(int code);

// The system's own description of the code ("Permission denied"); empty for 0.
[[nodiscard]] std::string sysErrorText(int code);

}  // namespace vornlet::platform
