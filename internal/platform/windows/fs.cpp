#include "internal/platform/fs.h"

#include <vector>

#include "internal/platform/detail.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

const char kPathSeparator = '\\';

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// The folder part of `path`: a drive's root ("C:\") and a bare "\" stay
// themselves, a name without any folder gives ".".
std::string dirOf(const std::string& path) {
    const auto sep = path.find_last_of("\\/");
    if (sep == std::string::npos) {
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    if (sep == 0 || (sep == 2 && path[1] == ':')) {
        return path.substr(0, sep + 1);
    }
    return path.substr(0, sep);
}

// A missing folder on the way gives ERROR_PATH_NOT_FOUND, and so does a file
// standing where a folder should be. The second is not "absent": treating it
// so would let a broken state folder pass for a fresh one.
bool blockedByFile(const std::string& path) {
    std::string dir = dirOf(path);
    for (int depth = 0; depth < 256; ++depth) {
        const DWORD attr = ::GetFileAttributesW(windows::longPath(dir).c_str());
        if (attr != INVALID_FILE_ATTRIBUTES) {
            return (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
        }
        const std::string up = dirOf(dir);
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

base::Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const DWORD piece = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (::WriteFile(h, data.data(), piece, &written, nullptr) == 0) {
            return base::fail(windows::lastError("write " + path));
        }
        data.remove_prefix(written);
    }
    return {};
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

std::string joinPath(std::string_view base, std::string_view rel) {
    std::string out(base);
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t end = pos;
        while (end < rel.size() && !isSep(rel[end])) {
            ++end;
        }
        const std::string_view part = rel.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            if (!out.empty() && !isSep(out.back())) {
                out.push_back(kPathSeparator);
            }
            out.append(part);
        }
        pos = end + 1;
    }
    return out;
}

base::Result<std::string> readFile(const std::string& path) {
    windows::Handle h(::CreateFileW(windows::longPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return base::fail(fileError("open " + path, path, ::GetLastError()));
    }
    std::string data;
    std::vector<char> buf(65536);
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) == 0) {
            return base::fail(windows::lastError("read " + path));
        }
        if (n == 0) {
            break;
        }
        data.append(buf.data(), n);
    }
    return data;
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
    if (auto st = writeAll(h.get(), data, path); !st) {
        return st;
    }
    h.reset();
    return applyMode(path, wide, mode);
}

base::Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                                 std::string_view tempPrefix) {
    const std::string tmp = joinPath(dirOf(path), std::string(tempPrefix) + detail::randomSuffix());
    const std::wstring wtmp = windows::longPath(tmp);
    windows::Handle h(
        ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return base::fail(fileError("create " + tmp, tmp, ::GetLastError()));
    }
    auto fail = [&](base::Error e) -> base::Status {
        h.reset();
        (void)::SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
        (void)::DeleteFileW(wtmp.c_str());
        return base::fail(std::move(e));
    };
    if (auto st = writeAll(h.get(), data, tmp); !st) {
        return fail(st.error());
    }
    if (::FlushFileBuffers(h.get()) == 0) {
        return fail(windows::lastError("sync " + tmp));
    }
    h.reset();
    if (auto st = applyMode(tmp, wtmp, mode); !st) {
        return fail(st.error());
    }
    // Replaces the old file in one step; write-through returns only once the
    // rename is on the disk.
    if (::MoveFileExW(wtmp.c_str(), windows::longPath(path).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return fail(windows::lastError("rename " + tmp + " " + path));
    }
    return {};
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
    if (auto st = writeAll(h.get(), data, path); !st) {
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

base::Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return {};
    }
    const std::wstring wide = windows::longPath(path);
    if (const DWORD attr = ::GetFileAttributesW(wide.c_str()); attr != INVALID_FILE_ATTRIBUTES) {
        if ((attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {};
        }
        return base::fail(windows::winError("mkdir " + path, ERROR_DIRECTORY));
    }
    const std::string parent = dirOf(path);
    if (parent != path && parent != ".") {
        if (auto r = makeDirs(parent, mode); !r) {
            return r;
        }
    }
    // The mode has no counterpart for folders: the read-only attribute does
    // not keep anyone from adding files to one.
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
