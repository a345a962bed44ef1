#include "internal/platform/tree.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/native.h"

namespace vornlet::platform {

namespace {

bool endsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == kPathSeparator || path.back() == '/' || native::isSeparator(path.back()));
}

class Walker {
public:
    Walker(const std::string& root, const TreeVisitor& visit) : visit_(visit), path_(root) {}

    base::Status run() {
        // The root itself may be a link: it is followed.
        auto dir = native::openDirectory(path_);
        if (!dir) {
            return base::fail(dir.error());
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
        return walkDir(dir->get());
    }

private:
    base::Status walkDir(native::Raw dir) {
        auto children = native::listDirectory(dir, path_);
        if (!children) {
            return base::fail(children.error());
        }
        return walkChildren(dir, std::move(*children));
    }

    base::Status walkChildren(native::Raw dir, std::vector<native::Child> children) {
        // std::string compares as unsigned bytes: exactly the byte order wanted.
        std::sort(children.begin(), children.end(),
                  [](const native::Child& a, const native::Child& b) { return a.name < b.name; });
        const std::size_t base = path_.size();
        const std::size_t relBase = rel_.size();
        for (const native::Child& c : children) {
            path_.resize(base);
            rel_.resize(relBase);
            if (!endsWithSeparator(path_)) {
                path_.push_back(kPathSeparator);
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
            e.parent = dir;
            auto action = visit_(e);
            if (!action) {
                return base::fail(action.error());
            }
            // A directory whose name is not text cannot be named again to
            // be opened (on Windows); it is reported, never entered.
            if (c.type != FileType::Directory || *action == WalkAction::SkipDir || !c.text) {
                continue;
            }
            // Opened through the parent and never through a link, should one
            // have taken the directory's place since the listing. A directory
            // that cannot be opened or listed is one part of the tree the
            // caller cannot see this time, not the end of the walk.
            auto sub = native::openSubdirectory(dir, c.name, false, path_);
            base::Result<std::vector<native::Child>> grandchildren =
                sub ? native::listDirectory(sub->get(), path_) : base::fail(sub.error());
            if (!grandchildren) {
                e.failure = &grandchildren.error();
                e.busy = grandchildren.error().kind() == base::ErrorKind::Busy;
                if (auto seen = visit_(e); !seen) {
                    return base::fail(seen.error());
                }
                continue;
            }
            if (auto st = walkChildren(sub->get(), std::move(*grandchildren)); !st) {
                return st;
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
    if (entry.isRoot || !entry.textName) {
        return base::fail(base::ErrorKind::Io, "open " + path + ": not a regular file with a name of text");
    }
    auto file = native::openForReading(entry.parent, entry.name, path, /*sequential=*/true);
    if (!file) {
        return base::fail(file.error());
    }
    for (;;) {
        auto n = native::readSome(file->get(), buffer, path);
        if (!n) {
            return base::fail(n.error());
        }
        if (*n == 0) {
            return {};
        }
        sink(std::string_view(buffer.data(), *n));
    }
}

}  // namespace vornlet::platform
