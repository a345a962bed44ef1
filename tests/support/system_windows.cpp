#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// Sets a reparse point on `at` from `size` bytes of REPARSE_DATA_BUFFER.
std::string setReparse(const std::string& at, const void* data, std::size_t size) {
    HANDLE h =
        ::CreateFileW(wide(at).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return failed("open " + at);
    }
    DWORD returned = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, const_cast<void*>(data), static_cast<DWORD>(size),
                                      nullptr, 0, &returned, nullptr);
    std::string why = ok ? std::string() : failed("FSCTL_SET_REPARSE_POINT on " + at);
    ::CloseHandle(h);
    return why;
}

// A mount point's REPARSE_DATA_BUFFER: the target in the object manager's
// form, then an empty name to print.
struct MountPoint {
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    WORD dataLength = 0;
    WORD reserved = 0;
    WORD substituteOffset = 0;
    WORD substituteLength = 0;
    WORD printOffset = 0;
    WORD printLength = 0;
    wchar_t paths[2 * MAX_PATH] = {};
};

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
    const std::wstring sub = L"\\??\\" + wide(target);
    MountPoint mp;
    if (sub.size() + 2 > std::size(mp.paths)) {
        return "target too long for a test junction";
    }
    if (::CreateDirectoryW(wide(at).c_str(), nullptr) == 0) {
        return failed("mkdir " + at);
    }
    std::copy(sub.begin(), sub.end(), mp.paths);
    mp.substituteLength = static_cast<WORD>(sub.size() * sizeof(wchar_t));
    mp.printOffset = static_cast<WORD>(mp.substituteLength + sizeof(wchar_t));
    const std::size_t pathBytes = (sub.size() + 2) * sizeof(wchar_t);
    mp.dataLength = static_cast<WORD>(4 * sizeof(WORD) + pathBytes);
    std::string why = setReparse(at, &mp, 8 + mp.dataLength);
    if (!why.empty()) {
        ::RemoveDirectoryW(wide(at).c_str());
    }
    return why;
}

std::string makeReparsePoint(const std::string& at, std::uint32_t tag) {
    struct {
        DWORD tag;
        WORD dataLength;
        WORD reserved;
    } header{tag, 0, 0};
    return setReparse(at, &header, sizeof header);
}

// Windows has no flag that stops an administrator; a file held open without
// delete sharing is the nearest thing, and tests ask for that themselves.
bool setImmutable(const std::string&, bool) { return false; }

std::expected<int, std::string> runWithFileSizeLimit(std::uint64_t, const std::function<int()>&) {
    return std::unexpected("no per-process limit on the size of files on Windows");
}

std::expected<std::string, std::string> runInChild(const ChildLimits&, const std::function<std::string()>&) {
    return std::unexpected("no forked child with other limits on Windows");
}

void setEnv(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unsetEnv(const std::string& name) {
    ::_putenv_s(name.c_str(), "");
    ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

}  // namespace vornlet::testing
