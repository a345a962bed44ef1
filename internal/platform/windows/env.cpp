#include "internal/platform/env.h"

#include <optional>
#include <vector>

#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

namespace {

// The value, or nullopt when the variable is not set (an empty value is the
// empty text).
std::optional<std::string> lookupEnv(std::string_view name) {
    // The wide block: the C runtime's narrow copy is in the ANSI code page
    // and would mangle non-ASCII values (a user name in USERPROFILE).
    const std::wstring key = windows::widen(name);
    if (key.empty() || key.find(L'\0') != std::wstring::npos || key.find(L'=') != std::wstring::npos) {
        return std::nullopt;
    }
    std::vector<wchar_t> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(key.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (n < buf.size()) {
            return windows::narrow(std::wstring_view(buf.data(), n));
        }
        buf.resize(n);
    }
}

}  // namespace

std::string getEnv(std::string_view name) { return lookupEnv(name).value_or(std::string()); }

base::Result<std::string> homeDir() {
    if (auto home = lookupEnv("USERPROFILE"); home && !home->empty()) {
        return *home;
    }
    return base::fail(base::ErrorKind::NotFound, "%USERPROFILE% is not defined");
}

base::Result<std::string> hostName() {
    wchar_t buf[256] = {};
    DWORD size = static_cast<DWORD>(std::size(buf));
    if (::GetComputerNameExW(ComputerNameDnsHostname, buf, &size) == 0) {
        return base::fail(windows::lastError("GetComputerNameEx"));
    }
    return windows::narrow(std::wstring_view(buf, size));
}

}  // namespace vornlet::platform
