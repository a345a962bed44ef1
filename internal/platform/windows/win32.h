// Win32 helpers shared by the Windows implementations: UTF-8 <-> UTF-16,
// system error texts as the program's error values, owned handles, and
// opening a file relative to an open directory (Windows only).
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/platform/reparse.h"
#include "internal/platform/winpath.h"

namespace vornlet::platform::windows {

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
inline std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    }
    return out;
}

// The UTF-16 form of `path` (UTF-8, absolute or relative to the working
// folder) that the file calls take past 260 characters: made full, then
// given the extended-length prefix (see extendedLengthPath). Folders deep
// enough for a sync root's state files to pass the limit are common.
inline std::wstring longPath(const std::string& path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        return wide;
    }
    std::wstring full(wide.size() + 16, L'\0');
    for (;;) {
        const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            return wide;
        }
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    return widen(extendedLengthPath(narrow(full)));
}

// True when `wide` converts to UTF-8 without loss (no unpaired surrogate).
inline bool isConvertible(std::wstring_view wide) {
    return wide.empty() || ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                                 static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr) > 0;
}

// The system's text for an error code, without the trailing period and line
// end.
inline std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        text = narrow(std::wstring_view(buf, n));
    }
    if (buf != nullptr) {
        ::LocalFree(buf);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "error " + std::to_string(code);
    }
    return text;
}

// "<what>: <system text>"; NotFound for a missing file or folder, Busy for
// one another program holds without sharing what was asked, Io otherwise.
inline base::Error winError(const std::string& what, DWORD code) {
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    return base::Error(missing ? base::ErrorKind::NotFound
                       : busy  ? base::ErrorKind::Busy
                               : base::ErrorKind::Io,
                       what + ": " + systemMessage(code), static_cast<int>(code));
}

inline base::Error lastError(const std::string& what) { return winError(what, ::GetLastError()); }

inline DWORD ntToWin32(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

// An owned kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    [[nodiscard]] bool valid() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }
    void reset() noexcept {
        if (valid()) {
            ::CloseHandle(h_);
        }
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Kernel handles have 32 significant bits (so that 32-bit and 64-bit
// processes can share them); that lets an int carry one where an opaque
// slot of that size is all there is.
inline int handleToInt(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE intToHandle(int v) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(v)); }

// NtCreateFile's options, spelled out here: not every SDK's winternl.h has
// them all.
inline constexpr ULONG kFileDirectoryFile = 0x00000001;
inline constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;
inline constexpr ULONG kFileSequentialOnly = 0x00000004;
inline constexpr ULONG kFileNonDirectoryFile = 0x00000040;
inline constexpr ULONG kFileOpenForBackupIntent = 0x00004000;
inline constexpr ULONG kFileOpenReparsePoint = 0x00200000;
inline constexpr ULONG kDispositionOpen = 1;    // FILE_OPEN
inline constexpr ULONG kDispositionCreate = 2;  // FILE_CREATE
inline constexpr ULONG kDispositionOpenIf = 3;  // FILE_OPEN_IF

// Opens `name` (one path element) inside the open directory `dir` without
// following a reparse point at it: a link or junction there is opened
// itself. Returns the NTSTATUS; *out holds the handle on success.
inline NTSTATUS openRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                             HANDLE* out, bool openLink = true) {
    UNICODE_STRING us;
    us.Buffer = const_cast<wchar_t*>(name.data());
    us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    *out = nullptr;
    return ::NtCreateFile(out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                          options | kFileSynchronousIoNonalert | (openLink ? kFileOpenReparsePoint : 0), nullptr, 0);
}

// Not declared by every SDK's winternl.h.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS infoClass, BOOLEAN singleEntry,
                                               PUNICODE_STRING fileName, BOOLEAN restartScan);

// Attributes and reparse tag of an open handle.
inline bool attributesOf(HANDLE h, FILE_ATTRIBUTE_TAG_INFO* info) {
    return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, info, sizeof *info) != 0;
}

// What an open handle is (see windowsFileType).
inline bool typeOfHandle(HANDLE h, FileType* out) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!attributesOf(h, &info)) {
        return false;
    }
    const DWORD tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0;
    *out = windowsFileType(info.FileAttributes, tag);
    return true;
}

}  // namespace vornlet::platform::windows
