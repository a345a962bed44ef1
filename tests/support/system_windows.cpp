#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/support/system.h"

namespace vornlet::testing {

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string failed(const std::string& what) { return what + ": error " + std::to_string(::GetLastError()); }

// Sets a reparse point on `at` from a REPARSE_DATA_BUFFER-shaped `data`.
std::string setReparse(const std::string& at, const std::vector<char>& data) {
    HANDLE h =
        ::CreateFileW(wide(at).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return failed("open " + at);
    }
    DWORD returned = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, const_cast<char*>(data.data()),
                                      static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
    std::string why = ok ? std::string() : failed("FSCTL_SET_REPARSE_POINT on " + at);
    ::CloseHandle(h);
    return why;
}

void put16(std::vector<char>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

bool onWindowsHost() { return true; }

HeldOpen::HeldOpen(const std::string& path, Share share) {
    DWORD mode = 0;
    if (share != Share::Nothing) {
        mode = FILE_SHARE_READ;
    }
    if (share == Share::ReadAndDelete) {
        mode |= FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    }
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, mode, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        failure_ = failed("open " + path);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

HeldOpen::~HeldOpen() { release(); }

void HeldOpen::release() {
    if (handle_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

std::string makeDirectoryJunction(const std::string& target, const std::string& at) {
    if (::CreateDirectoryW(wide(at).c_str(), nullptr) == 0) {
        return failed("mkdir " + at);
    }
    // A mount point's data: the target in the object manager's form, and an
    // empty name to print.
    const std::wstring sub = L"\\??\\" + wide(target);
    const std::size_t subBytes = sub.size() * sizeof(wchar_t);
    const std::size_t pathBytes = subBytes + 2 * sizeof(wchar_t);
    std::vector<char> data(8 + 8 + pathBytes, 0);
    put32(data, 0, IO_REPARSE_TAG_MOUNT_POINT);
    put16(data, 4, static_cast<std::uint16_t>(8 + pathBytes));
    put16(data, 8, 0);
    put16(data, 10, static_cast<std::uint16_t>(subBytes));
    put16(data, 12, static_cast<std::uint16_t>(subBytes + sizeof(wchar_t)));
    put16(data, 14, 0);
    std::copy(reinterpret_cast<const char*>(sub.data()), reinterpret_cast<const char*>(sub.data()) + subBytes,
              data.begin() + 16);
    std::string why = setReparse(at, data);
    if (!why.empty()) {
        ::RemoveDirectoryW(wide(at).c_str());
    }
    return why;
}

std::string makeReparsePoint(const std::string& at, std::uint32_t tag) {
    std::vector<char> data(8, 0);
    put32(data, 0, tag);
    return setReparse(at, data);
}

// Windows has no flag that stops an administrator; a file held open without
// delete sharing is the nearest thing, and tests ask for that themselves.
bool setImmutable(const std::string&, bool) { return false; }

void setEnv(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unsetEnv(const std::string& name) {
    ::_putenv_s(name.c_str(), "");
    ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

}  // namespace vornlet::testing
