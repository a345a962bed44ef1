#include "internal/platform/lock_native.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform::lockfile {

namespace {

HANDLE h(Raw raw) { return reinterpret_cast<HANDLE>(raw); }

// Byte-range locks on Windows are mandatory: a locked byte cannot be read by
// anyone else. The lock therefore covers one byte far past the recorded id,
// so that a second process can still read who holds it.
constexpr DWORD kLockOffsetHigh = 1;

OVERLAPPED lockRange() {
    OVERLAPPED ov{};
    ov.Offset = 0;
    ov.OffsetHigh = kLockOffsetHigh;
    return ov;
}

}  // namespace

base::Result<Raw> open(const std::string& path, unsigned mode) {
    (void)mode;  // the file stays writable, which is all a mode means here
    HANDLE f = ::CreateFileW(windows::longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return base::fail(windows::lastError("open " + path));
    }
    return reinterpret_cast<Raw>(f);
}

base::Result<bool> tryLock(Raw file, const std::string& path) {
    OVERLAPPED ov = lockRange();
    if (::LockFileEx(h(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0) {
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
        return false;
    }
    return base::fail(windows::winError("lock " + path, err));
}

base::Status record(Raw file, std::string_view text, const std::string& path) {
    LARGE_INTEGER start{};
    if (::SetFilePointerEx(h(file), start, nullptr, FILE_BEGIN) == 0 || ::SetEndOfFile(h(file)) == 0) {
        return base::fail(windows::lastError("write " + path));
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (::WriteFile(h(file), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0) {
            return base::fail(windows::lastError("write " + path));
        }
        text.remove_prefix(written);
    }
    return {};
}

base::Result<std::string> readRecord(Raw file, const std::string& path) {
    LARGE_INTEGER start{};
    if (::SetFilePointerEx(h(file), start, nullptr, FILE_BEGIN) == 0) {
        return base::fail(windows::lastError("read " + path));
    }
    std::string text;
    char buf[64];
    while (text.size() <= 4096) {
        DWORD n = 0;
        if (::ReadFile(h(file), buf, sizeof buf, &n, nullptr) == 0) {
            return base::fail(windows::lastError("read " + path));
        }
        if (n == 0) {
            break;
        }
        text.append(buf, n);
    }
    return text;
}

void close(Raw file) noexcept { ::CloseHandle(h(file)); }

}  // namespace vornlet::platform::lockfile
