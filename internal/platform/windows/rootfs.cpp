#include "internal/platform/rootfs.h"

#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

namespace {

constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);

base::Error unsafePath(const std::string& path, std::string_view why) {
    return base::Error(base::ErrorKind::Invalid, path + ": " + std::string(why));
}

base::Error ntError(const std::string& what, NTSTATUS st) { return windows::winError(what, windows::ntToWin32(st)); }

// The elements of a relative path. Both separators count, so that no ".."
// can hide behind a backslash; a colon would name a data stream of another
// file (or a drive), so it is refused as well.
base::Result<std::vector<std::wstring>> splitRel(const std::string& display, std::string_view rel) {
    std::vector<std::wstring> parts;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", pos);
        if (end == std::string_view::npos) {
            end = rel.size();
        }
        const std::string_view part = rel.substr(pos, end - pos);
        if (part == "..") {
            return base::fail(unsafePath(display, "path leaves the sync root"));
        }
        if (part.find(':') != std::string_view::npos) {
            return base::fail(unsafePath(display, "a colon is not allowed in a file name"));
        }
        if (!part.empty() && part != ".") {
            parts.push_back(windows::widen(part));
        }
        pos = end + 1;
    }
    if (parts.empty()) {
        return base::fail(unsafePath(display, "path names no file"));
    }
    return parts;
}

struct Walked {
    windows::Handle dir;  // the target's parent folder
    std::wstring leaf;    // the target's name in it
    std::string path;     // root joined with rel, for messages
};

// Opens the target's parent, one element at a time through the handle of the
// one before, never following a link.
base::Result<Walked> walkParents(const std::string& root, std::string_view rel, bool create) {
    Walked w;
    w.path = joinPath(root, rel);
    auto parts = splitRel(w.path, rel);
    if (!parts) {
        return base::fail(parts.error());
    }
    // The root itself may be a link; only what lies below it is guarded.
    windows::Handle dir(::CreateFileW(windows::widen(root).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.valid()) {
        return base::fail(windows::lastError("open " + root));
    }
    std::string sofar = root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::wstring& name = (*parts)[i];
        sofar = joinPath(sofar, windows::narrow(name));
        HANDLE sub = nullptr;
        const NTSTATUS st =
            windows::openRelative(dir.get(), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                  create ? windows::kDispositionOpenIf : windows::kDispositionOpen,
                                  windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &sub);
        if (st == kStatusNotADirectory) {
            return base::fail(unsafePath(sofar, "a symbolic link or a non-directory is in the way"));
        }
        if (!NT_SUCCESS(st)) {
            return base::fail(ntError((create ? "mkdir " : "open ") + sofar, st));
        }
        windows::Handle next(sub);
        windows::NodeInfo info;
        if (!windows::nodeInfo(next.get(), &info)) {
            return base::fail(windows::lastError("open " + sofar));
        }
        if (info.link || !info.directory) {
            return base::fail(unsafePath(sofar, "a symbolic link or a non-directory is in the way"));
        }
        dir = std::move(next);
    }
    w.dir = std::move(dir);
    w.leaf = parts->back();
    return w;
}

// Opens a regular file in `dir` for reading without following a link.
base::Result<windows::Handle> openRegular(HANDLE dir, const std::wstring& name, const std::string& path) {
    const ACCESS_MASK access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    HANDLE raw = nullptr;
    NTSTATUS st =
        windows::openRelative(dir, name, access, windows::kDispositionOpen, windows::kFileNonDirectoryFile, &raw);
    if (st == kStatusFileIsADirectory) {
        return base::fail(base::Error(base::ErrorKind::Io, "open " + path + ": not a regular file"));
    }
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("open " + path, st));
    }
    windows::Handle file(raw);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!windows::attributesOf(file.get(), &tag)) {
        return base::fail(windows::lastError("stat " + path));
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (windows::isLinkTag(tag.ReparseTag)) {
            return base::fail(unsafePath(path, "is a symbolic link"));
        }
        // Data kept elsewhere (deduplicated, in the cloud): open it again so
        // that the system fetches it. RACE: a link swapped in between the
        // two opens would be followed.
        file.reset();
        st = windows::openRelative(dir, name, access, windows::kDispositionOpen, windows::kFileNonDirectoryFile, &raw,
                                   false);
        if (!NT_SUCCESS(st)) {
            return base::fail(ntError("open " + path, st));
        }
        file = windows::Handle(raw);
    }
    return file;
}

base::Result<std::size_t> readSome(HANDLE h, std::span<char> buffer, const std::string& path) {
    DWORD n = 0;
    const DWORD want = buffer.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buffer.size());
    if (::ReadFile(h, buffer.data(), want, &n, nullptr) == 0) {
        return base::fail(windows::lastError("read " + path));
    }
    return static_cast<std::size_t>(n);
}

base::Result<NodeKind> kindOf(HANDLE dir, const std::wstring& name, const std::string& path) {
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(dir, name, FILE_READ_ATTRIBUTES, windows::kDispositionOpen,
                                              windows::kFileOpenForBackupIntent, &raw);
    if (st == kStatusObjectNameNotFound || st == kStatusObjectPathNotFound) {
        return NodeKind::Absent;
    }
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("stat " + path, st));
    }
    windows::Handle h(raw);
    windows::NodeInfo info;
    if (!windows::nodeInfo(h.get(), &info)) {
        return base::fail(windows::lastError("stat " + path));
    }
    return info.link || info.directory ? NodeKind::Other : NodeKind::Regular;
}

// Marks an open file for deletion, read-only or not, as unlink() would.
// With POSIX semantics the name goes at once; the plain form (older systems,
// some file systems) removes it when the last handle closes.
bool deleteOpenFile(HANDLE h) {
    constexpr auto kDispositionEx = static_cast<FILE_INFORMATION_CLASS>(64);  // FileDispositionInformationEx
    constexpr auto kDisposition = static_cast<FILE_INFORMATION_CLASS>(13);    // FileDispositionInformation
    constexpr ULONG kDeletePosixIgnoreReadonly = 0x1 | 0x2 | 0x10;
    IO_STATUS_BLOCK io{};
    ULONG flags = kDeletePosixIgnoreReadonly;
    if (NT_SUCCESS(::NtSetInformationFile(h, &io, &flags, sizeof flags, kDispositionEx))) {
        return true;
    }
    BOOLEAN plain = TRUE;
    const NTSTATUS st = ::NtSetInformationFile(h, &io, &plain, sizeof plain, kDisposition);
    if (!NT_SUCCESS(st)) {
        ::SetLastError(windows::ntToWin32(st));
        return false;
    }
    return true;
}

// Removes the file `name` in `dir`: a link is removed itself.
NTSTATUS openForDelete(HANDLE dir, const std::wstring& name, HANDLE* out) {
    return windows::openRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 windows::kDispositionOpen, windows::kFileNonDirectoryFile, out);
}

// The display path of `name` beside the target at `path` named `leaf`.
std::string siblingPath(const std::string& path, const std::wstring& leaf, std::string_view name) {
    return path.substr(0, path.size() - windows::narrow(leaf).size()) + std::string(name);
}
std::string siblingPath(const std::string& path, const std::string& leaf, std::string_view name) {
    return path.substr(0, path.size() - leaf.size()) + std::string(name);
}

// What a rename that must not replace gets when the name is taken.
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION

// Renames an open file (opened with delete access) to `name` in the open
// folder `dir`, replacing what stands there only if `replace`. Through the
// file's own handle and a name relative to the open folder, neither end can
// be redirected by a link; a link at the target is replaced itself.
// The native call: the Win32 wrapper turns a relative name into one under
// the current folder on some systems instead of under RootDirectory.
NTSTATUS renameOpenFile(HANDLE file, HANDLE dir, const std::wstring& name, bool replace) {
    struct RenameInfo {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<std::uint64_t> buf((sizeof(RenameInfo) + nameBytes) / sizeof(std::uint64_t) + 1);
    auto* info = reinterpret_cast<RenameInfo*>(buf.data());
    info->replaceIfExists = replace ? TRUE : FALSE;
    info->rootDirectory = dir;
    info->fileNameLength = static_cast<ULONG>(nameBytes);
    std::copy(name.begin(), name.end(), info->fileName);
    constexpr auto kRename = static_cast<FILE_INFORMATION_CLASS>(10);  // FileRenameInformation
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(buf.size() * sizeof(std::uint64_t)), kRename);
}

}  // namespace

struct RootTempFile::State {
    windows::Handle dir;
    windows::Handle file;
    std::wstring leaf;
    std::string path;
    std::string tempPath;
    bool done = false;
};

// Builds the opaque types for the free functions below.
struct RootAccess {
    static RootNode node(HANDLE dir, const std::wstring& name, std::string path, NodeKind kind) {
        return RootNode(windows::handleToInt(dir), windows::narrow(name), std::move(path), kind);
    }
    using TempState = RootTempFile::State;
    static RootTempFile temp(std::unique_ptr<TempState> s) { return RootTempFile(std::move(s)); }
    static RootReader reader(HANDLE h, std::string path) {
        return RootReader(windows::handleToInt(h), std::move(path));
    }
};

namespace {

// Checks again an entry that was just moved out of the target's way, under
// the name it has now.
base::Status checkAgain(HANDLE dir, const std::wstring& name, const std::string& path, const NodeCheck& check) {
    auto kind = kindOf(dir, name, path);
    if (!kind) {
        return base::fail(kind.error());
    }
    return check(RootAccess::node(dir, name, path, *kind));
}

}  // namespace

base::Status RootNode::read(const std::function<base::Status(std::string_view)>& sink) const {
    auto file = openRegular(windows::intToHandle(dir_), windows::widen(name_), path_);
    if (!file) {
        return base::fail(file.error());
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = readSome(file->get(), buf, path_);
        if (!n) {
            return base::fail(n.error());
        }
        if (*n == 0) {
            return {};
        }
        if (auto st = sink(std::string_view(buf.data(), *n)); !st) {
            return st;
        }
    }
}

RootTempFile::RootTempFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
RootTempFile::RootTempFile(RootTempFile&&) noexcept = default;
RootTempFile& RootTempFile::operator=(RootTempFile&& other) noexcept {
    if (this != &other) {
        discard();
        state_ = std::move(other.state_);
    }
    return *this;
}
RootTempFile::~RootTempFile() { discard(); }

base::Status RootTempFile::write(std::string_view piece) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "write: temporary file already closed");
    }
    while (!piece.empty()) {
        const DWORD want = piece.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(piece.size());
        DWORD written = 0;
        if (::WriteFile(state_->file.get(), piece.data(), want, &written, nullptr) == 0) {
            return base::fail(windows::lastError("write " + state_->tempPath));
        }
        piece.remove_prefix(written);
    }
    return {};
}

void RootTempFile::discard() noexcept {
    if (!state_ || state_->done) {
        return;
    }
    // The handle was opened with delete access: the file goes with it,
    // whatever name stands in the folder by now.
    if (state_->file.valid()) {
        (void)deleteOpenFile(state_->file.get());
    }
    state_->file.reset();
    state_->dir.reset();
    state_->done = true;
}

base::Status RootTempFile::commit(const NodeCheck& check) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "rename: temporary file already closed");
    }
    State& s = *state_;
    // On disk before the rename: after a crash the target then holds the
    // old content or the whole new one, never a file whose data was lost.
    if (::FlushFileBuffers(s.file.get()) == 0) {
        auto err = windows::lastError("sync " + s.tempPath);
        discard();
        return base::fail(std::move(err));
    }
    bool ontoNothing = false;
    if (check) {
        auto kind = kindOf(s.dir.get(), s.leaf, s.path);
        if (!kind) {
            discard();
            return base::fail(kind.error());
        }
        if (auto st = check(RootAccess::node(s.dir.get(), s.leaf, s.path, *kind)); !st) {
            discard();
            return st;
        }
        // A write can still land between the check and the rename. Onto
        // nothing, the rename does not replace, so a file that appeared
        // meanwhile is never lost.
        // RACE: onto a file the target can still change between this check
        // and the rename: Windows has no rename that swaps two files, so the
        // one replaced cannot be checked again; the window is kept as short
        // as the folder handle allows.
        ontoNothing = *kind == NodeKind::Absent;
    }
    const NTSTATUS renamed = renameOpenFile(s.file.get(), s.dir.get(), s.leaf, !ontoNothing);
    if (!NT_SUCCESS(renamed)) {
        discard();
        if (ontoNothing && renamed == kNameCollision) {
            return base::fail(
                base::Error(base::ErrorKind::Io, s.path + ": a file appeared there meanwhile and is left as it is"));
        }
        return base::fail(ntError("rename " + s.tempPath + " " + s.path, renamed));
    }
    // A failure to close is not reported: the data has been handed to the
    // system and the rename is what made it visible.
    s.file.reset();
    s.dir.reset();
    s.done = true;
    return {};
}

RootReader::RootReader(RootReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
RootReader& RootReader::operator=(RootReader&& o) noexcept {
    if (this != &o) {
        if (fd_ != -1) {
            ::CloseHandle(windows::intToHandle(fd_));
        }
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}
RootReader::~RootReader() {
    if (fd_ != -1) {
        ::CloseHandle(windows::intToHandle(fd_));
    }
}

base::Result<std::size_t> RootReader::read(std::span<char> buffer) {
    if (fd_ == -1) {
        return base::fail(base::ErrorKind::Invalid, "read " + path_ + ": file is closed");
    }
    return readSome(windows::intToHandle(fd_), buffer, path_);
}

base::Result<RootTempFile> createTempUnder(const std::string& root, std::string_view rel, std::string_view tempName) {
    const std::wstring name = windows::widen(tempName);
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\:") != std::wstring::npos) {
        return base::fail(base::ErrorKind::Invalid, "temporary name " + std::string(tempName) + " is not a name");
    }
    auto w = walkParents(root, rel, true);
    if (!w) {
        return base::fail(w.error());
    }
    auto s = std::make_unique<RootAccess::TempState>();
    s->leaf = w->leaf;
    s->path = w->path;
    s->tempPath = siblingPath(w->path, w->leaf, tempName);
    // A leftover of that name is replaced; a link of that name is removed
    // itself, never what it points to.
    HANDLE old = nullptr;
    if (NT_SUCCESS(openForDelete(w->dir.get(), name, &old))) {
        windows::Handle stale(old);
        (void)deleteOpenFile(stale.get());
    }
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(w->dir.get(), name, GENERIC_WRITE | DELETE, windows::kDispositionCreate,
                                              windows::kFileNonDirectoryFile, &raw);
    if (!NT_SUCCESS(st)) {
        return base::fail(ntError("create " + s->tempPath, st));
    }
    s->file = windows::Handle(raw);
    s->dir = std::move(w->dir);
    return RootAccess::temp(std::move(s));
}

base::Status removeUnder(const std::string& root, std::string_view rel, const NodeCheck& check,
                         const HoldNames& names) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    auto kind = kindOf(w->dir.get(), w->leaf, w->path);
    if (!kind) {
        return base::fail(kind.error());
    }
    if (*kind == NodeKind::Absent) {
        return base::fail(windows::winError("remove " + w->path, ERROR_FILE_NOT_FOUND));
    }
    if (check) {
        if (auto st = check(RootAccess::node(w->dir.get(), w->leaf, w->path, *kind)); !st) {
            return st;
        }
    }
    HANDLE raw = nullptr;
    const NTSTATUS opened = openForDelete(w->dir.get(), w->leaf, &raw);
    if (!NT_SUCCESS(opened)) {
        return base::fail(ntError("remove " + w->path, opened));
    }
    windows::Handle file(raw);
    if (check && !names.hold.empty()) {
        // A write can still land between the check and the removal: the file
        // is first moved aside, checked again there, and only then removed
        // (through the handle that moved it, so it is that very file); if it
        // changed after all it goes back (or, should something new have
        // taken its name meanwhile, to the keeping name).
        const std::wstring hold = windows::widen(names.hold);
        const std::string holdPath = siblingPath(w->path, windows::narrow(w->leaf), names.hold);
        const NTSTATUS moved = renameOpenFile(file.get(), w->dir.get(), hold, false);
        if (NT_SUCCESS(moved)) {
            base::Status verdict = checkAgain(w->dir.get(), hold, holdPath, check);
            if (verdict) {
                if (!deleteOpenFile(file.get())) {
                    return base::fail(windows::lastError("remove " + holdPath));
                }
                return {};
            }
            NTSTATUS back = renameOpenFile(file.get(), w->dir.get(), w->leaf, false);
            if (back == kNameCollision && !names.keep.empty()) {
                back = renameOpenFile(file.get(), w->dir.get(), windows::widen(names.keep), false);
            }
            if (!NT_SUCCESS(back)) {
                return base::fail(ntError(
                    "rename " + holdPath + " back to " + w->path + " (its changed content is kept there)", back));
            }
            return verdict;
        }
        // A leftover of that name is not to be replaced: then the plain
        // removal below is used.
        if (moved != kNameCollision) {
            return base::fail(ntError("rename " + w->path + " " + holdPath, moved));
        }
    }
    // RACE: as for a rename, the file may change between the check and here.
    if (!deleteOpenFile(file.get())) {
        return base::fail(windows::lastError("remove " + w->path));
    }
    return {};
}

base::Status flushDirUnder(const std::string& root, std::string_view relDir) {
    // The folder is the parent of any name in it; the name is never used.
    auto w = walkParents(root, std::string(relDir) + "/.flush", false);
    if (!w) {
        return base::fail(w.error());
    }
    // Flushing a folder needs write access to it; the walk opened it for
    // listing only, so it is opened once more, through its own handle.
    HANDLE raw = nullptr;
    const NTSTATUS st = windows::openRelative(w->dir.get(), L"", FILE_ADD_FILE | SYNCHRONIZE, windows::kDispositionOpen,
                                              windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &raw);
    if (!NT_SUCCESS(st)) {
        // Where a folder cannot be opened for flushing, the file system keeps
        // its own journal of names; nothing stronger is possible here.
        return {};
    }
    windows::Handle dir(raw);
    (void)::FlushFileBuffers(dir.get());
    return {};
}

base::Result<RootReader> openUnder(const std::string& root, std::string_view rel) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    auto file = openRegular(w->dir.get(), w->leaf, w->path);
    if (!file) {
        return base::fail(file.error());
    }
    return RootAccess::reader(file->release(), w->path);
}

}  // namespace vornlet::platform
