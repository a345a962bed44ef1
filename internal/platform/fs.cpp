// The file-system helpers' steps, and what happens when one fails, written
// once over the system calls of native.h; posix/fs.cpp and windows/fs.cpp
// hold those calls and the helpers that are one call on each system.
#include "internal/platform/fs.h"

#include <random>

#include "internal/platform/detail.h"
#include "internal/platform/native.h"

namespace vornlet::platform {

namespace {

bool isSep(char c) { return c == '/' || native::isSeparator(c); }

}  // namespace

namespace detail {

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 12; ++i) {
        s.push_back(digits[rng() % 36]);
    }
    return s;
}

std::string dirOf(const std::string& path) {
    const std::size_t drive = native::driveLength(path);
    std::size_t sep = path.size();
    while (sep > 0 && !isSep(path[sep - 1])) {
        --sep;
    }
    if (sep == 0) {
        return drive > 0 ? path.substr(0, drive) : ".";
    }
    --sep;
    if (sep == 0 || (drive > 0 && sep == drive)) {
        return path.substr(0, sep + 1);
    }
    return path.substr(0, sep);
}

}  // namespace detail

base::Result<std::string> readFile(const std::string& path) {
    std::string data;
    std::uint64_t size = 0;
    bool first = true;
    auto st = readFileInPieces(
        path,
        [&](std::string_view piece) -> base::Status {
            // Room for the whole file at once: growing by doubling would
            // hold a large file up to three times over while it moves.
            if (first) {
                data.reserve(static_cast<std::size_t>(size));
                first = false;
            }
            data.append(piece);
            return {};
        },
        &size);
    if (!st) {
        return base::fail(st.error());
    }
    return data;
}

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

base::Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return {};
    }
    auto isDir = native::directoryAt(path);
    if (!isDir) {
        return base::fail(isDir.error());
    }
    if (*isDir) {
        return {};
    }
    // A root always stands, so the walk up ends at one, or at the first
    // element of a relative path.
    const std::string parent = detail::dirOf(path);
    if (parent != path && parent != ".") {
        if (auto r = makeDirs(parent, mode); !r) {
            return r;
        }
    }
    // RACE: something may appear at `path` between the look above and the
    // creation; a directory that did is taken as made, and where the system
    // tells only "exists", a file there passes too and the caller's next
    // open under it fails.
    return native::makeDirectory(path, mode);
}

base::Status writeFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                                 std::string_view tempPrefix) {
    return writeFileAtomically(
        path, [data](const PieceWriter& write) { return write(data); }, mode, tempPrefix);
}

base::Status writeFileAtomically(const std::string& path,
                                 const std::function<base::Status(const PieceWriter&)>& produce, unsigned mode,
                                 std::string_view tempPrefix) {
    const std::string dir = detail::dirOf(path);
    const std::string tmp = joinPath(dir, std::string(tempPrefix) + detail::randomSuffix());
    auto file = native::createNewFile(tmp, mode);
    if (!file) {
        return base::fail(file.error());
    }
    // Closed before the temporary is removed, on every way out.
    auto fail = [&](base::Error e) -> base::Status {
        file->reset();
        native::removeQuietly(tmp);
        return base::fail(std::move(e));
    };
    const PieceWriter write = [&](std::string_view piece) { return native::writeAll(file->get(), piece, tmp); };
    if (auto st = produce(write); !st) {
        return fail(st.error());
    }
    if (auto st = native::flushFile(file->get(), tmp); !st) {
        return fail(st.error());
    }
    if (auto st = native::closeFile(std::move(*file), tmp); !st) {
        return fail(st.error());
    }
    if (auto st = native::setModeOfClosed(tmp, mode); !st) {
        return fail(st.error());
    }
    if (auto st = native::replaceFile(tmp, path); !st) {
        return fail(st.error());
    }
    native::flushRenameIn(dir);
    return {};
}

}  // namespace vornlet::platform
