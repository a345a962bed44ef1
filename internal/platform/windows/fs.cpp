#include "internal/platform/fs.h"

#include <vector>

#include "internal/platform/detail.h"
#include "internal/platform/native.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

const char kPathSeparator = '\\';

namespace {

// A missing folder on the way gives ERROR_PATH_NOT_FOUND, and so does a file
// standing where a folder should be. The second is not "absent": treating it
// so would let a broken state folder pass for a fresh one.
bool blockedByFile(const std::string& path) {
    std::string dir = detail::dirOf(path);
    for (int depth = 0; depth < 256; ++depth) {
        const DWORD attr = ::GetFileAttributesW(windows::longPath(dir).c_str());
        if (attr != INVALID_FILE_ATTRIBUTES) {
            return (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
        }
        const std::string up = detail::dirOf(dir);
        if (up == dir || up == ".") {
            return false;
        }
        dir = up;
    }
    return false;
}

base::Error fileError(const std::string& what, const std::string& path, DWORD code) {
    base::Error e = windows::winError(what, code);
    if (code == ERROR_PATH_NOT_FOUND && blockedByFile(path)) {
        return base::Error(base::ErrorKind::Io, e.message(), e.sysCode());
    }
    return e;
}

// Permission bits on Windows: only the owner's write bit has a counterpart,
// the read-only attribute. Every mode the program uses keeps files writable.
base::Status applyMode(const std::string& path, const std::wstring& wide, unsigned mode) {
    const DWORD attr = ::GetFileAttributesW(wide.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) {
        return base::fail(fileError("chmod " + path, path, ::GetLastError()));
    }
    const DWORD want =
        (mode & 0200) != 0 ? (attr & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attr | FILE_ATTRIBUTE_READONLY);
    if (want != attr && ::SetFileAttributesW(wide.c_str(), want == 0 ? FILE_ATTRIBUTE_NORMAL : want) == 0) {
        return base::fail(windows::lastError("chmod " + path));
    }
    return {};
}

}  // namespace

base::Status readFileInPieces(const std::string& path, const std::function<base::Status(std::string_view)>& piece,
                              std::uint64_t* size) {
    windows::Handle h(::CreateFileW(windows::longPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return base::fail(fileError("open " + path, path, ::GetLastError()));
    }
    if (size != nullptr) {
        LARGE_INTEGER n{};
        *size = ::GetFileSizeEx(h.get(), &n) != 0 && n.QuadPart > 0 ? static_cast<std::uint64_t>(n.QuadPart) : 0;
    }
    std::vector<char> buf(65536);
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) == 0) {
            return base::fail(windows::lastError("read " + path));
        }
        if (n == 0) {
            return {};
        }
        if (auto st = piece(std::string_view(buf.data(), n)); !st) {
            return st;
        }
    }
}

base::Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
    const std::wstring wide = windows::longPath(path);
    // A read-only file cannot be opened for writing; the mode asked for is
    // what it gets in the end either way.
    if (const DWORD attr = ::GetFileAttributesW(wide.c_str());
        attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) != 0 && (mode & 0200) != 0) {
        (void)::SetFileAttributesW(wide.c_str(), attr & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    windows::Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return base::fail(fileError("open " + path, path, ::GetLastError()));
    }
    if (::SetEndOfFile(h.get()) == 0) {
        return base::fail(windows::lastError("truncate " + path));
    }
    if (auto st = native::writeAll(reinterpret_cast<native::Raw>(h.get()), data, path); !st) {
        return st;
    }
    h.reset();
    return applyMode(path, wide, mode);
}

base::Result<std::uint64_t> appendFile(const std::string& path, std::string_view data, unsigned mode) {
    const std::wstring wide = windows::longPath(path);
    // Opened for appending only: every write lands at the end, whoever else
    // has the file open.
    windows::Handle h(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return base::fail(fileError("open " + path, path, ::GetLastError()));
    }
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    if (auto st = native::writeAll(reinterpret_cast<native::Raw>(h.get()), data, path); !st) {
        return base::fail(st.error());
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h.get(), &size) == 0) {
        return base::fail(windows::lastError("stat " + path));
    }
    h.reset();
    if (created) {
        if (auto st = applyMode(path, wide, mode); !st) {
            return base::fail(st.error());
        }
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

base::Status renameFile(const std::string& from, const std::string& to) {
    if (::MoveFileExW(windows::longPath(from).c_str(), windows::longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        return base::fail(fileError("rename " + from + " " + to, from, ::GetLastError()));
    }
    return {};
}

base::Status removeFile(const std::string& path) {
    if (::DeleteFileW(windows::longPath(path).c_str()) == 0) {
        return base::fail(fileError("remove " + path, path, ::GetLastError()));
    }
    return {};
}

base::Result<std::string> currentDir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n == 0) {
            return base::fail(windows::lastError("getwd"));
        }
        if (n < buf.size()) {
            return windows::narrow(std::wstring_view(buf.data(), n));
        }
        buf.resize(n);
    }
}

}  // namespace vornlet::platform

namespace vornlet::platform::native {

std::size_t driveLength(std::string_view path) noexcept { return path.size() >= 2 && path[1] == ':' ? 2 : 0; }

base::Result<bool> directoryAt(const std::string& path) {
    const DWORD attr = ::GetFileAttributesW(windows::longPath(path).c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
    }
    return base::fail(windows::winError("mkdir " + path, ERROR_DIRECTORY));
}

// The mode has no counterpart for folders: the read-only attribute does not
// keep anyone from adding files to one.
base::Status makeDirectory(const std::string& path, unsigned) {
    const std::wstring wide = windows::longPath(path);
    if (::CreateDirectoryW(wide.c_str(), nullptr) == 0) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_ALREADY_EXISTS) {
            const DWORD attr = ::GetFileAttributesW(wide.c_str());
            if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return {};
            }
        }
        return base::fail(fileError("mkdir " + path, path, err));
    }
    return {};
}

// The mode is set once the file is closed (setModeOfClosed): the read-only
// attribute cannot be changed while this handle keeps the file unshared.
base::Result<Handle> createNewFile(const std::string& path, unsigned) {
    const HANDLE file = ::CreateFileW(windows::longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return base::fail(fileError("create " + path, path, ::GetLastError()));
    }
    return Handle(reinterpret_cast<Raw>(file));
}

// Data written through a handle is flushed by FlushFileBuffers, not by
// closing it, so a failed close loses nothing.
base::Status closeFile(Handle file, const std::string&) {
    file.reset();
    return {};
}

base::Status setModeOfClosed(const std::string& path, unsigned mode) {
    return applyMode(path, windows::longPath(path), mode);
}

// Replaces the old file in one step; write-through returns only once the
// rename is on the disk.
base::Status replaceFile(const std::string& from, const std::string& to) {
    if (::MoveFileExW(windows::longPath(from).c_str(), windows::longPath(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return base::fail(windows::lastError("rename " + from + " " + to));
    }
    return {};
}

// MOVEFILE_WRITE_THROUGH made the rename durable already.
void flushRenameIn(const std::string&) noexcept {}

void removeQuietly(const std::string& path) noexcept {
    const std::wstring wide = windows::longPath(path);
    (void)::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    (void)::DeleteFileW(wide.c_str());
}

}  // namespace vornlet::platform::native
