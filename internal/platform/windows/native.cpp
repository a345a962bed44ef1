#include "internal/platform/native.h"

#include <algorithm>
#include <vector>

#include "internal/platform/names.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform::native {

namespace {

constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
// What a rename that must not replace gets when the name is taken.
constexpr NTSTATUS kStatusNameCollision = static_cast<NTSTATUS>(0xC0000035);

HANDLE h(Raw raw) { return reinterpret_cast<HANDLE>(raw); }

// A handle the system gave, in the form the portable code keeps; none for
// the null and the invalid handle alike.
Handle own(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return Handle();
    }
    return Handle(reinterpret_cast<Raw>(handle));
}

base::Error ntError(const std::string& what, NTSTATUS st) { return windows::winError(what, windows::ntToWin32(st)); }

base::Error inTheWay(const std::string& display) {
    return base::Error(base::ErrorKind::Invalid,
                       "open " + display + ": a symbolic link or a non-directory is in the way");
}

// What a system or file system answers for an information class or flag it
// does not know.
bool unknownForm(NTSTATUS st) {
    constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
    constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
    constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
    constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
    return st == kInvalidInfoClass || st == kNotImplemented || st == kInvalidParameter || st == kNotSupported;
}

// Marks an open file (opened with delete and attribute access) for
// deletion, read-only or not, as unlink() would. With POSIX semantics the
// name goes at once; the plain form (older systems, some file systems, wine)
// removes it when the last handle closes, and refuses a read-only file
// until that attribute is cleared.
bool deleteOpenFile(HANDLE file) {
    constexpr auto kDispositionEx = static_cast<FILE_INFORMATION_CLASS>(64);  // FileDispositionInformationEx
    constexpr auto kDisposition = static_cast<FILE_INFORMATION_CLASS>(13);    // FileDispositionInformation
    constexpr ULONG kDeletePosixIgnoreReadonly = 0x1 | 0x2 | 0x10;
    constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121);
    IO_STATUS_BLOCK io{};
    ULONG flags = kDeletePosixIgnoreReadonly;
    if (NT_SUCCESS(::NtSetInformationFile(file, &io, &flags, sizeof flags, kDispositionEx))) {
        return true;
    }
    BOOLEAN plain = TRUE;
    NTSTATUS st = ::NtSetInformationFile(file, &io, &plain, sizeof plain, kDisposition);
    if (st == kCannotDelete) {
        FILE_BASIC_INFO basic{};
        if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0 &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            if (basic.FileAttributes == 0) {
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            }
            if (::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0) {
                st = ::NtSetInformationFile(file, &io, &plain, sizeof plain, kDisposition);
            }
        }
    }
    if (!NT_SUCCESS(st)) {
        ::SetLastError(windows::ntToWin32(st));
        return false;
    }
    return true;
}

// Opens the file (or link) `name` in `dir` itself, for renaming or deleting.
NTSTATUS openForChange(HANDLE dir, const std::wstring& name, HANDLE* out) {
    return windows::openRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 windows::kDispositionOpen, windows::kFileNonDirectoryFile, out);
}

// Renames an open file (opened with delete access) to `name` in the open
// folder `dir`, replacing what stands there only if `replace`. Through the
// file's own handle and a name relative to the open folder, neither end can
// be redirected by a link; a link at the target is replaced itself.
// The native call: the Win32 wrapper turns a relative name into one under
// the current folder on some systems instead of under RootDirectory.
//
// A replacement asks for POSIX semantics first, as rename() has them: a
// read-only target, or one that another program holds open while sharing
// its deletion, is replaced too. Systems before Windows 10 1809, some file
// systems and wine do not know that form; the plain one refuses such a
// target (and the caller may then hold it aside).
NTSTATUS renameOpenFile(HANDLE file, HANDLE dir, const std::wstring& name, bool replace) {
    struct RenameInfo {
        ULONG flags;  // a BOOLEAN replaceIfExists in the plain form, the same bytes
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<std::uint64_t> buf((sizeof(RenameInfo) + nameBytes) / sizeof(std::uint64_t) + 1);
    auto* info = reinterpret_cast<RenameInfo*>(buf.data());
    info->rootDirectory = dir;
    info->fileNameLength = static_cast<ULONG>(nameBytes);
    std::copy(name.begin(), name.end(), info->fileName);
    const auto size = static_cast<ULONG>(buf.size() * sizeof(std::uint64_t));
    IO_STATUS_BLOCK io{};
    if (replace) {
        constexpr auto kRenameEx = static_cast<FILE_INFORMATION_CLASS>(65);  // FileRenameInformationEx
        constexpr ULONG kReplaceIfExists = 0x1;
        constexpr ULONG kPosixSemantics = 0x2;
        constexpr ULONG kIgnoreReadOnly = 0x40;
        info->flags = kReplaceIfExists | kPosixSemantics | kIgnoreReadOnly;
        const NTSTATUS st = ::NtSetInformationFile(file, &io, info, size, kRenameEx);
        if (!unknownForm(st)) {
            return st;
        }
    }
    constexpr auto kRename = static_cast<FILE_INFORMATION_CLASS>(10);  // FileRenameInformation
    info->flags = replace ? TRUE : FALSE;
    return ::NtSetInformationFile(file, &io, info, size, kRename);
}

}  // namespace

void Handle::reset() noexcept {
    if (raw_ != kNone) {
        ::CloseHandle(h(raw_));
        raw_ = kNone;
    }
}

bool isSeparator(char c) noexcept { return c == '\\'; }
bool nameAllowed(std::string_view name) noexcept { return name.find(':') == std::string_view::npos; }

}  // namespace vornlet::platform::native

namespace vornlet::platform {

// NTFS and FAT look names up without regard to letter case, and the Win32
// layer reserves device names and strips trailing dots and spaces.
NameRules hostNameRules() noexcept { return NameRules{true, true}; }

}  // namespace vornlet::platform

namespace vornlet::platform::native {

base::Result<Handle> openDirectory(const std::string& path) {
    Handle dir = own(::CreateFileW(windows::longPath(path).c_str(),
                                   FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.valid()) {
        return base::fail(windows::lastError("open " + path));
    }
    FileType type = FileType::Other;
    if (!windows::typeOfHandle(h(dir.get()), &type)) {
        return base::fail(windows::lastError("open " + path));
    }
    if (type != FileType::Directory) {
        return base::fail(windows::winError("open " + path, ERROR_DIRECTORY));
    }
    return dir;
}

base::Result<Handle> openSubdirectory(Raw dir, std::string_view name, bool create, const std::string& display) {
    HANDLE raw = nullptr;
    const NTSTATUS st =
        windows::openRelative(h(dir), windows::widen(name), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                              create ? windows::kDispositionOpenIf : windows::kDispositionOpen,
                              windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &raw);
    if (st == kStatusNotADirectory) {
        return base::fail(inTheWay(display));
    }
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError((create ? "mkdir " : "open ") + display, st));
    }
    Handle sub = own(raw);
    FileType type = FileType::Other;
    if (!windows::typeOfHandle(h(sub.get()), &type)) {
        return base::fail(windows::lastError("open " + display));
    }
    if (type != FileType::Directory) {
        return base::fail(inTheWay(display));
    }
    return sub;
}

base::Result<std::string> nameOnDisk(Raw dir, std::string_view name, const std::string& display) {
    // A listing of the folder with the name as its pattern gives the entry
    // as the folder holds it. On a handle of its own: a handle keeps the
    // pattern of its first listing.
    HANDLE raw = nullptr;
    NTSTATUS st = windows::openRelative(h(dir), L"", FILE_LIST_DIRECTORY, windows::kDispositionOpen,
                                        windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &raw);
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("open " + display, st));
    }
    Handle listing = own(raw);
    std::wstring wide = windows::widen(name);
    UNICODE_STRING pattern;
    pattern.Buffer = wide.data();
    pattern.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    pattern.MaximumLength = pattern.Length;
    struct NamesInfo {
        ULONG nextEntryOffset;
        ULONG fileIndex;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    std::vector<std::uint64_t> buf((sizeof(NamesInfo) + 2 * 32768) / sizeof(std::uint64_t));
    constexpr auto kFileNamesInformation = static_cast<FILE_INFORMATION_CLASS>(12);
    IO_STATUS_BLOCK io{};
    st = windows::NtQueryDirectoryFile(h(listing.get()), nullptr, nullptr, nullptr, &io, buf.data(),
                                       static_cast<ULONG>(buf.size() * sizeof(std::uint64_t)), kFileNamesInformation,
                                       TRUE, &pattern, TRUE);
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("readdirent " + display, st));
    }
    const auto* info = reinterpret_cast<const NamesInfo*>(buf.data());
    return windows::narrow(std::wstring_view(info->fileName, info->fileNameLength / sizeof(wchar_t)));
}

base::Result<NodeKind> kindOf(Raw dir, std::string_view name, const std::string& display) {
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(h(dir), windows::widen(name), FILE_READ_ATTRIBUTES,
                                              windows::kDispositionOpen, windows::kFileOpenForBackupIntent, &raw);
    if (st == kStatusObjectNameNotFound || st == kStatusObjectPathNotFound) {
        return NodeKind::Absent;
    }
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("stat " + display, st));
    }
    Handle node = own(raw);
    FileType type = FileType::Other;
    if (!windows::typeOfHandle(h(node.get()), &type)) {
        return base::fail(windows::lastError("stat " + display));
    }
    return type == FileType::Regular ? NodeKind::Regular : NodeKind::Other;
}

// Each element is opened and looked at on its own here (letter case, links
// and junctions): there is no one step that does it all.
std::optional<Handle> openBeneath(Raw, const std::string&, bool) { return std::nullopt; }

base::Result<Handle> openForReading(Raw dir, std::string_view name, const std::string& display, bool sequential) {
    const std::wstring wide = windows::widen(name);
    const ACCESS_MASK access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    const ULONG options = windows::kFileNonDirectoryFile | (sequential ? windows::kFileSequentialOnly : 0);
    HANDLE raw = nullptr;
    NTSTATUS st = windows::openRelative(h(dir), wide, access, windows::kDispositionOpen, options, &raw);
    if (st == kStatusFileIsADirectory) {
        return base::fail(base::Error(base::ErrorKind::Io, "open " + display + ": not a regular file"));
    }
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("open " + display, st));
    }
    Handle file = own(raw);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!windows::attributesOf(h(file.get()), &tag)) {
        return base::fail(windows::lastError("stat " + display));
    }
    const FileType type = windowsFileType(
        tag.FileAttributes, (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? tag.ReparseTag : 0);
    if (type == FileType::Symlink) {
        return base::fail(base::Error(base::ErrorKind::Invalid, "open " + display + ": a symbolic link"));
    }
    // A socket, pipe or device, however the file system shows it, would
    // block or never end.
    if (type != FileType::Regular || ::GetFileType(h(file.get())) != FILE_TYPE_DISK) {
        return base::fail(base::Error(base::ErrorKind::Io, "open " + display + ": not a regular file"));
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Data kept elsewhere (deduplicated, in the cloud): open it again so
        // that the system fetches it. RACE: a link swapped in between the
        // two opens would be followed.
        file.reset();
        st = windows::openRelative(h(dir), wide, access, windows::kDispositionOpen, options, &raw, false);
        if (!NT_SUCCESS(st)) {
            return base::fail(ntError("open " + display, st));
        }
        file = own(raw);
    }
    return file;
}

base::Result<std::size_t> readSome(Raw file, std::span<char> buffer, const std::string& display) {
    DWORD n = 0;
    const DWORD want = buffer.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buffer.size());
    if (::ReadFile(h(file), buffer.data(), want, &n, nullptr) == 0) {
        return base::fail(windows::lastError("read " + display));
    }
    return static_cast<std::size_t>(n);
}

base::Result<Handle> createFile(Raw dir, std::string_view name, const std::string& display) {
    const std::wstring wide = windows::widen(name);
    HANDLE old = nullptr;
    if (NT_SUCCESS(openForChange(h(dir), wide, &old))) {
        Handle stale = own(old);
        (void)deleteOpenFile(h(stale.get()));
    }
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(h(dir), wide, GENERIC_WRITE | DELETE, windows::kDispositionCreate,
                                              windows::kFileNonDirectoryFile, &raw);
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("create " + display, st));
    }
    return own(raw);
}

base::Status writeAll(Raw file, std::string_view data, const std::string& display) {
    while (!data.empty()) {
        const DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (::WriteFile(h(file), data.data(), want, &written, nullptr) == 0) {
            return base::fail(windows::lastError("write " + display));
        }
        data.remove_prefix(written);
    }
    return {};
}

base::Status flushFile(Raw file, const std::string& display) {
    if (::FlushFileBuffers(h(file)) == 0) {
        return base::fail(windows::lastError("sync " + display));
    }
    return {};
}

// Windows flushes a file at a time; there is nothing cheaper for many.
base::Status flushFiles(std::span<const Raw> files, const std::string& display) {
    for (const Raw file : files) {
        if (auto st = flushFile(file, display); !st) {
            return st;
        }
    }
    return {};
}

base::Status flushDirectory(Raw dir, const std::string&) {
    // Flushing a folder needs write access to it; the walk opened it for
    // listing only, so it is opened once more, through its own handle.
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(h(dir), L"", FILE_ADD_FILE, windows::kDispositionOpen,
                                              windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &raw);
    if (!NT_SUCCESS(st)) {
        // Where a folder cannot be opened for flushing, the file system keeps
        // its own journal of names; nothing stronger is possible here.
        return {};
    }
    Handle writable = own(raw);
    (void)::FlushFileBuffers(h(writable.get()));
    return {};
}

// Windows files carry no permission bits; their read-only attribute is left
// to the file that is created.
base::Status keepMode(Raw, Raw, std::string_view, const std::string&) { return {}; }

base::Result<Renamed> rename(Raw dir, std::string_view from, std::string_view to, RenameHow how, const std::string&) {
    // Windows has no rename that swaps two names.
    if (how == RenameHow::Exchange) {
        return Renamed::Unsupported;
    }
    HANDLE raw = nullptr;
    NTSTATUS st = openForChange(h(dir), windows::widen(from), &raw);
    if (NT_SUCCESS(st)) {
        Handle file = own(raw);
        st = renameOpenFile(h(file.get()), h(dir), windows::widen(to), how == RenameHow::Replace);
    }
    if (NT_SUCCESS(st)) {
        return Renamed::Done;
    }
    if (how == RenameHow::NoReplace && st == kStatusNameCollision) {
        return Renamed::Exists;
    }
    const DWORD code = windows::ntToWin32(st);
    const base::Error e = windows::winError("", code);
    return base::fail(base::Error(e.kind(), windows::systemMessage(code), static_cast<int>(code)));
}

namespace {

// The file `name` in `dir` opened to be renamed or removed; `what` starts
// the error message.
base::Result<Handle> openChangeable(Raw dir, std::string_view name, const std::string& what) {
    HANDLE raw = nullptr;
    const NTSTATUS st = openForChange(h(dir), windows::widen(name), &raw);
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError(what, st));
    }
    return own(raw);
}

}  // namespace

base::Status probeChange(Raw dir, std::string_view name, const std::string& display) {
    auto file = openChangeable(dir, name, "open " + display);
    if (!file) {
        return base::fail(file.error());
    }
    return {};
}

base::Status remove(Raw dir, std::string_view name, const std::string& display) {
    auto file = openChangeable(dir, name, "remove " + display);
    if (!file) {
        return base::fail(file.error());
    }
    if (!deleteOpenFile(h(file->get()))) {
        return base::fail(windows::lastError("remove " + display));
    }
    return {};
}

base::Status removeDirectory(Raw dir, std::string_view name, const std::string& display) {
    // Opened itself, never through a junction or link at the name; the
    // system refuses to mark a folder that holds anything for deletion.
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(
        h(dir), windows::widen(name), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, windows::kDispositionOpen,
        windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &raw);
    if (st == kStatusNotADirectory) {
        return base::fail(base::Error(base::ErrorKind::Invalid, "rmdir " + display + ": not a directory"));
    }
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("rmdir " + display, st));
    }
    Handle folder = own(raw);
    FileType type = FileType::Other;
    if (!windows::typeOfHandle(h(folder.get()), &type)) {
        return base::fail(windows::lastError("rmdir " + display));
    }
    if (type != FileType::Directory) {
        return base::fail(base::Error(base::ErrorKind::Invalid, "rmdir " + display + ": not a directory"));
    }
    if (!deleteOpenFile(h(folder.get()))) {
        return base::fail(windows::lastError("rmdir " + display));
    }
    return {};
}

base::Result<std::vector<Child>> listDirectory(Raw dir, const std::string& display) {
    std::vector<Child> out;
    // 8-byte aligned, as the records in it must be.
    std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
    bool first = true;
    for (;;) {
        const auto cls = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        first = false;
        if (::GetFileInformationByHandleEx(h(dir), cls, buf.data(), static_cast<DWORD>(buf.size() * sizeof buf[0])) ==
            0) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NO_MORE_FILES) {
                return out;
            }
            return base::fail(windows::winError("readdirent " + display, err));
        }
        const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
        for (std::size_t offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                // For a reparse point the listing gives its tag in EaSize.
                const DWORD tag = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info->EaSize : 0;
                out.push_back(Child{windows::narrow(name), windowsFileType(info->FileAttributes, tag),
                                    windows::isConvertible(name)});
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            offset += info->NextEntryOffset;
        }
    }
}

}  // namespace vornlet::platform::native
