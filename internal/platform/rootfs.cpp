#include "internal/platform/rootfs.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/native.h"

namespace vornlet::platform {

namespace {

base::Error unsafePath(const std::string& path, std::string_view why) {
    return base::Error(base::ErrorKind::Invalid, path + ": " + std::string(why));
}

// The elements of a relative path. Every separator of the system counts, so
// that no ".." can hide behind one; empty and "." elements are dropped.
base::Result<std::vector<std::string>> splitRel(const std::string& display, std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t end = pos;
        while (end < rel.size() && rel[end] != '/' && !native::isSeparator(rel[end])) {
            ++end;
        }
        const std::string_view part = rel.substr(pos, end - pos);
        if (part == "..") {
            return base::fail(unsafePath(display, "path leaves the sync root"));
        }
        if (!native::nameAllowed(part)) {
            return base::fail(unsafePath(display, "a colon is not allowed in a file name"));
        }
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        pos = end + 1;
    }
    if (parts.empty()) {
        return base::fail(unsafePath(display, "path names no file"));
    }
    return parts;
}

// The first `n` of `parts`, joined by '/'.
std::string joined(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out.push_back('/');
        }
        out += parts[i];
    }
    return out;
}

struct Walked {
    native::Handle dir;  // the target's parent directory
    std::string leaf;    // the target's name in it
    std::string path;    // root joined with rel, for messages
};

// Opens the target's parent, one element at a time through the one before,
// never following a link.
base::Result<Walked> walkParents(const std::string& root, std::string_view rel, bool create) {
    Walked w;
    w.path = joinPath(root, rel);
    auto parts = splitRel(w.path, rel);
    if (!parts) {
        return base::fail(parts.error());
    }
    // The root itself may be a link; only what lies below it is guarded.
    auto dir = native::openDirectory(root);
    if (!dir) {
        return base::fail(dir.error());
    }
    w.leaf = parts->back();
    if (parts->size() > 2) {
        // Where the system can, the folders on the way in one step.
        if (auto parent = native::openBeneath(dir->get(), joined(*parts, parts->size() - 1), true)) {
            w.dir = std::move(*parent);
            return w;
        }
    }
    std::string sofar = root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        sofar = joinPath(sofar, (*parts)[i]);
        auto sub = native::openSubdirectory(dir->get(), (*parts)[i], create, sofar);
        if (!sub) {
            return base::fail(sub.error());
        }
        // Where names are looked up without regard to letter case, "Docs"
        // opens (or "creates") an existing "docs": what lands there would
        // be found under another path than the one asked for.
        auto spelled = native::nameOnDisk(dir->get(), (*parts)[i], sofar);
        if (!spelled) {
            return base::fail(spelled.error());
        }
        if (*spelled != (*parts)[i]) {
            return base::fail(unsafePath(sofar, "the folder on disk is spelled " + *spelled));
        }
        *dir = std::move(*sub);
    }
    w.dir = std::move(*dir);
    return w;
}

// The display path of `name` beside the target at `path` named `leaf`.
std::string siblingPath(const std::string& path, const std::string& leaf, std::string_view name) {
    return path.substr(0, path.size() - leaf.size()) + std::string(name);
}

bool validName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           std::none_of(name.begin(), name.end(), native::isSeparator) && native::nameAllowed(name);
}

base::Status renameFailed(const std::string& from, const std::string& to, const base::Error& e) {
    return base::fail(base::Error::wrap("rename " + from + " " + to + ": " + e.message(), e));
}

// How many names of a series a placement tries before it gives up.
constexpr unsigned kKeepAttempts = 100;

// Renames `from` in `dir` to the first name of `names` at which nothing
// stands, replacing nothing. Gives the attempt used; nothing when every name
// was taken or the series ended.
base::Result<std::optional<unsigned>> renameToFree(native::Raw dir, const std::string& from, const NameSeries& names,
                                                   unsigned attempts, const std::string& display) {
    for (unsigned n = 0; names && n < attempts; ++n) {
        const std::string name = names(n);
        if (name.empty()) {
            break;
        }
        if (!validName(name)) {
            return base::fail(base::ErrorKind::Invalid, "name " + name + " is not a name");
        }
        auto renamed = native::rename(dir, from, name, native::RenameHow::NoReplace, display);
        if (!renamed) {
            return base::fail(renamed.error());
        }
        if (*renamed == native::Renamed::Done) {
            return std::optional<unsigned>(n);
        }
        if (*renamed == native::Renamed::Unsupported) {
            // RACE: where the file system cannot rename without replacing,
            // a file that appears at the name between this look and the
            // rename is replaced.
            auto kind = native::kindOf(dir, name, display);
            if (!kind) {
                return base::fail(kind.error());
            }
            if (*kind != NodeKind::Absent) {
                continue;
            }
            auto plain = native::rename(dir, from, name, native::RenameHow::Replace, display);
            if (!plain) {
                return base::fail(plain.error());
            }
            if (*plain == native::Renamed::Done) {
                return std::optional<unsigned>(n);
            }
            return base::fail(base::ErrorKind::Io, "not supported");
        }
    }
    return std::optional<unsigned>();
}

// Moves a held file that changed after all, and whose own name a new file
// took meanwhile, to the first free keeping name. Exists when there is none:
// the file then stays under the holding name.
base::Result<native::Renamed> keepAside(native::Raw dir, const HoldNames& names, const std::string& display) {
    auto kept = renameToFree(dir, names.hold, names.keep, kKeepAttempts, display);
    if (!kept) {
        return base::fail(kept.error());
    }
    return *kept ? native::Renamed::Done : native::Renamed::Exists;
}

}  // namespace

struct RootTempFile::State {
    native::Handle dir;
    native::Handle file;
    std::string leaf;
    std::string tempName;
    std::string path;
    std::string tempPath;
    // Content and permission bits are on disk already (flushTogether).
    bool flushed = false;
    bool done = false;
};

// Builds the opaque types for the functions below.
struct RootAccess {
    static RootNode node(native::Raw dir, std::string name, std::string path, NodeKind kind) {
        return RootNode(dir, std::move(name), std::move(path), kind);
    }
    using TempState = RootTempFile::State;
    static RootTempFile temp(std::unique_ptr<TempState> s) { return RootTempFile(std::move(s)); }
    static RootReader reader(native::Handle file, std::string path) {
        return RootReader(file.release(), std::move(path));
    }
};

namespace {

using TempState = RootAccess::TempState;

// Looks at `name` in `dir` and asks `check` about it.
base::Status checkAt(native::Raw dir, const std::string& name, const std::string& path, const NodeCheck& check) {
    auto kind = native::kindOf(dir, name, path);
    if (!kind) {
        return base::fail(kind.error());
    }
    return check(RootAccess::node(dir, name, path, *kind));
}

// Closes and removes a temporary file that is not going to be committed.
void dropTemp(TempState& s) noexcept {
    s.file.reset();
    (void)native::remove(s.dir.get(), s.tempName, s.tempPath);
    s.dir.reset();
    s.done = true;
}

// Ends a temporary file that now stands at its target (or, after a failed
// swap back, under its own name holding the user's content).
void settleTemp(TempState& s) noexcept {
    s.dir.reset();
    s.done = true;
}

// Readies a temporary file that replaces nothing for its rename: its
// content on disk first (after a crash the name holds all of it or no
// file), then its handle closed. On failure the handle stays open.
base::Status closeForNewName(TempState& s) {
    if (!s.flushed) {
        if (auto st = native::flushFile(s.file.get(), s.tempPath); !st) {
            return st;
        }
    }
    s.file.reset();
    return {};
}

// Puts the temporary file in place of a regular file by swapping the two,
// then checks what came out: it passed the caller's check a moment ago and
// must pass again, or a write landed in between and the swap is undone.
// Nothing when the system cannot swap.
std::optional<base::Status> swapIntoPlace(TempState& s, const NodeCheck& check) {
    auto swapped = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::Exchange, s.path);
    if (swapped && *swapped == native::Renamed::Unsupported) {
        return std::nullopt;
    }
    if (!swapped || *swapped != native::Renamed::Done) {
        dropTemp(s);
        return swapped ? renameFailed(s.tempPath, s.path, base::Error(base::ErrorKind::Io, "target vanished"))
                       : renameFailed(s.tempPath, s.path, swapped.error());
    }
    base::Status verdict = checkAt(s.dir.get(), s.tempName, s.tempPath, check);
    if (verdict) {
        (void)native::remove(s.dir.get(), s.tempName, s.tempPath);
        settleTemp(s);
        return base::Status{};
    }
    // RACE: a second write, by a program that opened the target after the
    // swap and before the swap back, lands in the download that is dropped.
    auto back = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::Exchange, s.path);
    if (back && *back == native::Renamed::Done) {
        dropTemp(s);
        return verdict;
    }
    // The target went away meanwhile (a swap needs two names): what the user
    // wrote goes back to its name without replacing anything.
    auto restored = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::NoReplace, s.path);
    settleTemp(s);
    if (restored && *restored == native::Renamed::Done) {
        return verdict;
    }
    // RACE: something took the name in between as well. The user's content
    // stays under the temporary name; it is never removed here.
    return base::fail(
        base::Error(base::ErrorKind::Io, "rename " + s.path + " back: its changed content is kept as " + s.tempPath));
}

// Puts the temporary file in place of a regular file where the two cannot
// be swapped: the file is moved aside to `names.hold` and checked there
// (when there is a check), the temporary file renamed in without replacing,
// and the held file removed; if it changed after all it goes back. Nothing
// when the system cannot rename without replacing either.
std::optional<base::Status> replaceAside(TempState& s, const NodeCheck& check, const HoldNames& names) {
    const std::string holdPath = siblingPath(s.path, s.leaf, names.hold);
    auto moved = native::rename(s.dir.get(), s.leaf, names.hold, native::RenameHow::NoReplace, s.path);
    if (moved && *moved == native::Renamed::Unsupported) {
        return std::nullopt;
    }
    if (!moved || *moved != native::Renamed::Done) {
        dropTemp(s);
        return moved ? renameFailed(s.path, holdPath, base::Error(base::ErrorKind::Io, "cannot hold it aside"))
                     : renameFailed(s.path, holdPath, moved.error());
    }
    base::Status verdict = check ? checkAt(s.dir.get(), names.hold, holdPath, check) : base::Status{};
    if (!verdict) {
        // Changed after all: it goes back, or, should a new file have taken
        // its name meanwhile, to the keeping name.
        auto back = native::rename(s.dir.get(), names.hold, s.leaf, native::RenameHow::NoReplace, s.path);
        if (back && *back == native::Renamed::Exists) {
            back = keepAside(s.dir.get(), names, s.path);
        }
        dropTemp(s);
        if (!back || *back != native::Renamed::Done) {
            return base::fail(base::Error(base::ErrorKind::Io, "rename " + holdPath + " back to " + s.path +
                                                                   ": its changed content is kept there"));
        }
        return verdict;
    }
    auto placed = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::NoReplace, s.path);
    if (placed && *placed == native::Renamed::Done) {
        (void)native::remove(s.dir.get(), names.hold, holdPath);
        settleTemp(s);
        return base::Status{};
    }
    // A new file took the name in the moment it was free: it is the user's
    // newest, and the one held (verified, about to be replaced anyway) goes.
    (void)native::remove(s.dir.get(), names.hold, holdPath);
    dropTemp(s);
    if (!placed) {
        return renameFailed(s.tempPath, s.path, placed.error());
    }
    return base::fail(
        base::Error(base::ErrorKind::Io, s.path + ": a file appeared there meanwhile and is left as it is"));
}

}  // namespace

base::Status RootNode::read(const std::function<base::Status(std::string_view)>& sink) const {
    auto file = native::openForReading(dir_, name_, path_);
    if (!file) {
        return base::fail(file.error());
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = native::readSome(file->get(), buf, path_);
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
    return native::writeAll(state_->file.get(), piece, state_->tempPath);
}

void RootTempFile::discard() noexcept {
    if (!state_ || state_->done) {
        return;
    }
    dropTemp(*state_);
}

base::Status RootTempFile::commit(const NodeCheck& check, const HoldNames& names) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "rename: temporary file already closed");
    }
    State& s = *state_;
    if (!s.flushed) {
        // A file that is replaced keeps its permission bits, the executable
        // ones included; a new one keeps what the umask gave it.
        if (auto st = native::keepMode(s.file.get(), s.dir.get(), s.leaf, s.tempPath); !st) {
            discard();
            return st;
        }
        // On disk before the rename: after a crash the target then holds the
        // old content or the whole new one, never a file whose data was lost.
        if (auto st = native::flushFile(s.file.get(), s.tempPath); !st) {
            discard();
            return st;
        }
    }
    // A failure to close is not reported: the data is on disk and the rename
    // below is what makes it visible.
    s.file.reset();
    if (check) {
        auto kind = native::kindOf(s.dir.get(), s.leaf, s.path);
        if (!kind) {
            discard();
            return base::fail(kind.error());
        }
        if (auto st = check(RootAccess::node(s.dir.get(), s.leaf, s.path, *kind)); !st) {
            discard();
            return st;
        }
        // A write can still land between the check and the rename; it must
        // never be replaced.
        if (*kind == NodeKind::Absent) {
            auto renamed = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::NoReplace, s.path);
            if (!renamed) {
                discard();
                return renameFailed(s.tempPath, s.path, renamed.error());
            }
            if (*renamed == native::Renamed::Done) {
                settleTemp(s);
                return {};
            }
            if (*renamed == native::Renamed::Exists) {
                discard();
                return base::fail(base::Error(base::ErrorKind::Io,
                                              s.path + ": a file appeared there meanwhile and is left as it is"));
            }
        } else if (*kind == NodeKind::Regular) {
            if (auto swapped = swapIntoPlace(s, check)) {
                return *swapped;
            }
            if (!names.hold.empty()) {
                if (auto aside = replaceAside(s, check, names)) {
                    return *aside;
                }
            }
        }
        // RACE: where the system can neither rename without replacing nor
        // swap, and no hold names were given, the target can still change
        // between the check and the rename.
    }
    auto renamed = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::Replace, s.path);
    if (!renamed && renamed.error().kind() != base::ErrorKind::NotFound && !names.hold.empty()) {
        // Refused where a rename() would replace: a read-only target, or one
        // another program holds open while sharing its deletion, on a system
        // that renames only the old way. Such a file can still be moved
        // aside and removed.
        if (auto kind = native::kindOf(s.dir.get(), s.leaf, s.path); kind && *kind == NodeKind::Regular) {
            if (auto aside = replaceAside(s, check, names)) {
                return *aside;
            }
        }
    }
    if (!renamed || *renamed != native::Renamed::Done) {
        discard();
        return renameFailed(s.tempPath, s.path,
                            renamed ? base::Error(base::ErrorKind::Io, "not supported") : renamed.error());
    }
    settleTemp(s);
    return {};
}

base::Status RootTempFile::commitNew(const base::Error& taken) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "rename: temporary file already closed");
    }
    State& s = *state_;
    // Nothing is to be replaced, so nothing hands its permission bits on.
    if (auto st = closeForNewName(s); !st) {
        discard();
        return st;
    }
    auto renamed = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::NoReplace, s.path);
    if (renamed && *renamed == native::Renamed::Unsupported) {
        // RACE: where the file system cannot rename without replacing, a
        // file that appears between this look and the rename is replaced.
        auto kind = native::kindOf(s.dir.get(), s.leaf, s.path);
        if (!kind) {
            discard();
            return base::fail(kind.error());
        }
        if (*kind != NodeKind::Absent) {
            discard();
            return base::fail(taken);
        }
        renamed = native::rename(s.dir.get(), s.tempName, s.leaf, native::RenameHow::Replace, s.path);
    }
    if (!renamed) {
        discard();
        return renameFailed(s.tempPath, s.path, renamed.error());
    }
    if (*renamed != native::Renamed::Done) {
        discard();
        return base::fail(taken);
    }
    settleTemp(s);
    return {};
}

base::Result<unsigned> RootTempFile::placeNew(const NameSeries& names, unsigned attempts) {
    if (!state_ || state_->done) {
        return base::fail(base::ErrorKind::Invalid, "rename: temporary file already closed");
    }
    State& s = *state_;
    // Nothing is replaced, so nothing hands its permission bits on.
    if (auto st = closeForNewName(s); !st) {
        discard();
        return base::fail(st.error());
    }
    auto placed = renameToFree(s.dir.get(), s.tempName, names, attempts, s.path);
    if (!placed) {
        discard();
        return base::fail(renameFailed(s.tempPath, s.path, placed.error()).error());
    }
    if (!*placed) {
        discard();
        return base::fail(base::Error(base::ErrorKind::Io, s.path + ": every free name is taken"));
    }
    settleTemp(s);
    return **placed;
}

base::Status RootTempFile::flushTogether(std::span<RootTempFile* const> files) {
    std::vector<native::Raw> handles;
    handles.reserve(files.size());
    const std::string* display = nullptr;
    for (RootTempFile* f : files) {
        if (f == nullptr || !f->state_ || f->state_->done || f->state_->flushed) {
            continue;
        }
        State& s = *f->state_;
        if (auto st = native::keepMode(s.file.get(), s.dir.get(), s.leaf, s.tempPath); !st) {
            return st;
        }
        handles.push_back(s.file.get());
        if (display == nullptr) {
            display = &s.tempPath;
        }
    }
    if (handles.empty()) {
        return {};
    }
    if (auto st = native::flushFiles(handles, *display); !st) {
        return st;
    }
    for (RootTempFile* f : files) {
        if (f != nullptr && f->state_ && !f->state_->done) {
            f->state_->flushed = true;
        }
    }
    return {};
}

RootReader::RootReader(RootReader&& o) noexcept
    : file_(std::exchange(o.file_, native::kNone)), path_(std::move(o.path_)) {}
RootReader& RootReader::operator=(RootReader&& o) noexcept {
    if (this != &o) {
        native::Handle(file_).reset();
        file_ = std::exchange(o.file_, native::kNone);
        path_ = std::move(o.path_);
    }
    return *this;
}
RootReader::~RootReader() { native::Handle(file_).reset(); }

base::Result<std::size_t> RootReader::read(std::span<char> buffer) {
    if (file_ == native::kNone) {
        return base::fail(base::ErrorKind::Invalid, "read " + path_ + ": file is closed");
    }
    return native::readSome(file_, buffer, path_);
}

base::Result<RootTempFile> createTempUnder(const std::string& root, std::string_view rel, std::string_view tempName) {
    if (!validName(tempName)) {
        return base::fail(base::ErrorKind::Invalid, "temporary name " + std::string(tempName) + " is not a name");
    }
    auto w = walkParents(root, rel, true);
    if (!w) {
        return base::fail(w.error());
    }
    auto s = std::make_unique<TempState>();
    s->leaf = w->leaf;
    s->tempName = tempName;
    s->path = w->path;
    s->tempPath = siblingPath(w->path, w->leaf, tempName);
    auto file = native::createFile(w->dir.get(), s->tempName, s->tempPath);
    if (!file) {
        return base::fail(file.error());
    }
    s->file = std::move(*file);
    s->dir = std::move(w->dir);
    return RootAccess::temp(std::move(s));
}

base::Status removeUnder(const std::string& root, std::string_view rel, const NodeCheck& check,
                         const HoldNames& names) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    auto kind = native::kindOf(w->dir.get(), w->leaf, w->path);
    if (!kind) {
        return base::fail(kind.error());
    }
    if (*kind == NodeKind::Absent) {
        return base::fail(base::ErrorKind::NotFound, "remove " + w->path + ": no such file");
    }
    if (check) {
        if (auto st = check(RootAccess::node(w->dir.get(), w->leaf, w->path, *kind)); !st) {
            return st;
        }
    }
    if (check && !names.hold.empty()) {
        // A write can still land between the check and the removal: the file
        // is first moved aside, checked again there, and only then removed;
        // if it changed after all it goes back (or, should something new have
        // taken its name meanwhile, to the keeping name).
        const std::string holdPath = siblingPath(w->path, w->leaf, names.hold);
        auto moved = native::rename(w->dir.get(), w->leaf, names.hold, native::RenameHow::NoReplace, w->path);
        if (!moved) {
            return renameFailed(w->path, holdPath, moved.error());
        }
        if (*moved == native::Renamed::Done) {
            base::Status verdict = checkAt(w->dir.get(), names.hold, holdPath, check);
            if (verdict) {
                return native::remove(w->dir.get(), names.hold, holdPath);
            }
            auto back = native::rename(w->dir.get(), names.hold, w->leaf, native::RenameHow::NoReplace, w->path);
            if (back && *back == native::Renamed::Exists) {
                back = keepAside(w->dir.get(), names, w->path);
            }
            if (!back || *back != native::Renamed::Done) {
                return base::fail(base::Error(base::ErrorKind::Io, "rename " + holdPath + " back to " + w->path +
                                                                       ": its changed content is kept there"));
            }
            return verdict;
        }
        // A leftover of the holding name (Exists) is not to be replaced:
        // then, as where the system cannot rename without replacing, the
        // plain removal below is used.
    }
    // RACE: as for a rename, the file may change between the check and here.
    return native::remove(w->dir.get(), w->leaf, w->path);
}

base::Status removeEmptyDirUnder(const std::string& root, std::string_view rel) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    return native::removeDirectory(w->dir.get(), w->leaf, w->path);
}

base::Status probeReplaceUnder(const std::string& root, std::string_view rel) {
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    return native::probeChange(w->dir.get(), w->leaf, w->path);
}

base::Status flushDirUnder(const std::string& root, std::string_view relDir) {
    // The directory is the parent of any name in it; the name is never used.
    auto w = walkParents(root, std::string(relDir) + "/.flush", false);
    if (!w) {
        return base::fail(w.error());
    }
    return native::flushDirectory(w->dir.get(), joinPath(root, relDir));
}

base::Result<RootReader> openUnder(const std::string& root, std::string_view rel) {
    // Where the system can, the whole way in one step; else, and to say
    // what is wrong, one element at a time.
    if (auto parts = splitRel(root, rel)) {
        if (auto dir = native::openDirectory(root)) {
            if (auto file = native::openBeneath(dir->get(), joined(*parts, parts->size()), false)) {
                return RootAccess::reader(std::move(*file), joinPath(root, rel));
            }
        }
    }
    auto w = walkParents(root, rel, false);
    if (!w) {
        return base::fail(w.error());
    }
    auto file = native::openForReading(w->dir.get(), w->leaf, w->path);
    if (!file) {
        return base::fail(file.error());
    }
    return RootAccess::reader(std::move(*file), w->path);
}

}  // namespace vornlet::platform
