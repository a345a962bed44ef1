#include "internal/platform/syserror.h"

#include <array>
#include <utility>

#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

namespace {

// The codes file operations meet; the rest are named by number.
constexpr std::array<std::pair<DWORD, const char*>, 19> kNames = {{
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT"},
    {ERROR_NOT_READY, "ERROR_NOT_READY"},
    {ERROR_CRC, "ERROR_CRC"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
    {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION"},
    {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"},
    {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
    {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
    {ERROR_DIRECTORY, "ERROR_DIRECTORY"},
    {ERROR_CANT_ACCESS_FILE, "ERROR_CANT_ACCESS_FILE"},
    {ERROR_USER_MAPPED_FILE, "ERROR_USER_MAPPED_FILE"},
    {ERROR_DELETE_PENDING, "ERROR_DELETE_PENDING"},
}};

}  // namespace

std::string sysErrorName(int code) {
    if (code == 0) {
        return {};
    }
    for (const auto& [value, name] : kNames) {
        if (value == static_cast<DWORD>(code)) {
            return name;
        }
    }
    return "error " + std::to_string(code);
}

std::string sysErrorText(int code) {
    return code == 0 ? std::string() : windows::systemMessage(static_cast<DWORD>(code));
}

}  // namespace vornlet::platform
