#include "internal/platform/tree.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/platform/windows/win32.h"

namespace vornlet::platform {

namespace {

struct Child {
    std::string name;  // UTF-8
    std::wstring wide;
    FileType type;
    bool text;  // false when `name` is a lossy rendering of `wide`
};

FileType typeOf(DWORD attributes, DWORD reparseTag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && windows::isLinkTag(reparseTag)) {
        return FileType::Symlink;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileType::Directory;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return FileType::Other;
    }
    return FileType::Regular;
}

// Lists an open folder through its handle (never by name, which a swapped
// link could redirect), sorted by the names' UTF-8 bytes.
base::Result<std::vector<Child>> listDir(HANDLE dir, const std::string& path) {
    std::vector<Child> out;
    // 8-byte aligned, as the records in it must be.
    std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
    bool first = true;
    for (;;) {
        const auto cls = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        first = false;
        if (::GetFileInformationByHandleEx(dir, cls, buf.data(), static_cast<DWORD>(buf.size() * sizeof buf[0])) ==
            0) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NO_MORE_FILES) {
                break;
            }
            return base::fail(windows::winError("readdirent " + path, err));
        }
        const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
        for (std::size_t offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                // For a reparse point the listing gives its tag in EaSize.
                const DWORD tag = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info->EaSize : 0;
                out.push_back(Child{windows::narrow(name), std::wstring(name), typeOf(info->FileAttributes, tag),
                                    windows::isConvertible(name)});
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            offset += info->NextEntryOffset;
        }
    }
    std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    return out;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

class Walker {
public:
    Walker(const std::string& root, const TreeVisitor& visit) : visit_(visit), path_(root) {}

    base::Status run() {
        // The root itself may be a link: it is followed.
        windows::Handle dir(::CreateFileW(windows::widen(path_).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!dir.valid()) {
            return base::fail(windows::lastError("open " + path_));
        }
        windows::NodeInfo info;
        if (!windows::nodeInfo(dir.get(), &info)) {
            return base::fail(windows::lastError("open " + path_));
        }
        if (!info.directory) {
            return base::fail(windows::winError("open " + path_, ERROR_DIRECTORY));
        }
        TreeEntry root;
        root.path = path_;
        root.type = FileType::Directory;
        root.isRoot = true;
        auto action = visit_(root);
        if (!action) {
            return base::fail(action.error());
        }
        if (*action == WalkAction::SkipDir) {
            return {};
        }
        return walkDir(dir.get());
    }

private:
    base::Status walkDir(HANDLE dir) {
        auto children = listDir(dir, path_);
        if (!children) {
            return base::fail(children.error());
        }
        const std::size_t base = path_.size();
        const std::size_t relBase = rel_.size();
        for (const Child& c : *children) {
            path_.resize(base);
            rel_.resize(relBase);
            if (!path_.empty() && !isSep(path_.back())) {
                path_.push_back('\\');
            }
            path_ += c.name;
            if (!rel_.empty()) {
                rel_.push_back('/');
            }
            const std::size_t nameStart = rel_.size();
            rel_ += c.name;

            TreeEntry e;
            e.path = path_;
            e.relPath = rel_;
            e.name = std::string_view(rel_).substr(nameStart);
            e.type = c.type;
            e.textName = c.text;
            e.parent = reinterpret_cast<std::intptr_t>(dir);
            auto action = visit_(e);
            if (!action) {
                return base::fail(action.error());
            }
            if (c.type != FileType::Directory || *action == WalkAction::SkipDir) {
                continue;
            }
            // Opened through the parent's handle and as a link itself should
            // one have taken the folder's place since the listing: then the
            // walk fails here instead of leading out of the tree.
            HANDLE sub = nullptr;
            const NTSTATUS st =
                windows::openRelative(dir, c.wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, windows::kDispositionOpen,
                                      windows::kFileDirectoryFile | windows::kFileOpenForBackupIntent, &sub);
            if (!NT_SUCCESS(st)) {
                return base::fail(windows::winError("open " + path_, windows::ntToWin32(st)));
            }
            windows::Handle subDir(sub);
            windows::NodeInfo info;
            if (!windows::nodeInfo(sub, &info)) {
                return base::fail(windows::lastError("open " + path_));
            }
            if (info.link) {
                return base::fail(windows::winError("open " + path_, ERROR_CANT_RESOLVE_FILENAME));
            }
            if (auto s = walkDir(sub); !s) {
                return s;
            }
        }
        path_.resize(base);
        rel_.resize(relBase);
        return {};
    }

    const TreeVisitor& visit_;
    std::string path_;
    std::string rel_;
};

}  // namespace

base::Status walkTree(const std::string& root, const TreeVisitor& visit) {
    Walker w(root, visit);
    return w.run();
}

base::Status readTreeFile(const TreeEntry& entry, std::span<char> buffer,
                          const std::function<void(std::string_view)>& sink) {
    const std::string path(entry.path);
    if (buffer.empty()) {
        return base::fail(base::ErrorKind::Invalid, "read " + path + ": empty buffer");
    }
    if (entry.isRoot) {
        return base::fail(base::ErrorKind::Io, "open " + path + ": not a regular file");
    }
    const auto parent = reinterpret_cast<HANDLE>(entry.parent);
    const std::wstring name = windows::widen(entry.name);
    const ACCESS_MASK access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    const ULONG options = windows::kFileNonDirectoryFile | windows::kFileSequentialOnly;
    HANDLE raw = nullptr;
    NTSTATUS st = windows::openRelative(parent, name, access, windows::kDispositionOpen, options, &raw);
    if (!NT_SUCCESS(st)) {
        return base::fail(windows::winError("open " + path, windows::ntToWin32(st)));
    }
    windows::Handle file(raw);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!windows::attributesOf(file.get(), &tag)) {
        return base::fail(windows::lastError("stat " + path));
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (windows::isLinkTag(tag.ReparseTag)) {
            return base::fail(base::ErrorKind::Io, "open " + path + ": not a regular file");
        }
        // A file whose data lives elsewhere (deduplicated, in the cloud):
        // open it again so that the system fetches that data.
        // RACE: a link swapped in between the two opens would be followed.
        file.reset();
        st = windows::openRelative(parent, name, access, windows::kDispositionOpen, options, &raw, false);
        if (!NT_SUCCESS(st)) {
            return base::fail(windows::winError("open " + path, windows::ntToWin32(st)));
        }
        file = windows::Handle(raw);
    }
    for (;;) {
        DWORD n = 0;
        const DWORD want = buffer.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buffer.size());
        if (::ReadFile(file.get(), buffer.data(), want, &n, nullptr) == 0) {
            return base::fail(windows::lastError("read " + path));
        }
        if (n == 0) {
            return {};
        }
        sink(std::string_view(buffer.data(), n));
    }
}

}  // namespace vornlet::platform
