#include "internal/platform/rootfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/tree.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace vornlet::platform {
namespace {

using testing::hostPath;
using testing::onWindowsHost;
using testing::TempDir;
namespace fs = std::filesystem;

std::string readAll(RootReader& r) {
    std::string out;
    std::vector<char> buf(3);  // small, so that reads continue
    for (;;) {
        auto n = r.read(buf);
        EXPECT_TRUE(n) << n.error().message();
        if (!n || *n == 0) {
            return out;
        }
        out.append(buf.data(), *n);
    }
}

// The names in a folder, to see that nothing held aside is left.
std::vector<std::string> namesIn(const TempDir& root, const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(hostPath(root.sub(rel)))) {
        const std::u8string u = e.path().filename().u8string();
        out.emplace_back(u.begin(), u.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The keeping names of "f": "f.kept", then "f.kept.1", "f.kept.2"...
NameSeries keeping() {
    return [](unsigned n) { return n == 0 ? std::string("f.kept") : "f.kept." + std::to_string(n); };
}

TEST(RootFs, TempFileAppearsOnlyOnCommitAndReplacesTheTarget) {
    TempDir root;
    auto temp = createTempUnder(root.str(), "new/deep/f.txt", "f.txt.part");
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_TRUE(temp->write("hello "));
    ASSERT_TRUE(temp->write("world"));
    EXPECT_FALSE(root.exists("new/deep/f.txt"));
    EXPECT_TRUE(root.exists("new/deep/f.txt.part"));
    std::vector<NodeKind> seen;
    auto st = temp->commit([&](const RootNode& n) -> base::Status {
        seen.push_back(n.kind());
        return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(root.read("new/deep/f.txt"), "hello world");
    EXPECT_FALSE(root.exists("new/deep/f.txt.part"));

    // Replacing: the check sees the old content, and a refusal keeps it.
    auto again = createTempUnder(root.str(), "new/deep/f.txt", "f.txt.part");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->write("replaced"));
    std::string old;
    st = again->commit([&](const RootNode& n) -> base::Status {
        seen.push_back(n.kind());
        old.clear();
        return n.read([&](std::string_view piece) -> base::Status {
            old.append(piece);
            return {};
        });
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(old, "hello world");
    EXPECT_EQ(root.read("new/deep/f.txt"), "replaced");

    auto refused = createTempUnder(root.str(), "new/deep/f.txt", "f.txt.part");
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->write("never"));
    st = refused->commit(
        [](const RootNode&) -> base::Status { return base::fail(base::ErrorKind::Generic, "changed meanwhile"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "changed meanwhile");
    EXPECT_EQ(root.read("new/deep/f.txt"), "replaced");
    EXPECT_FALSE(root.exists("new/deep/f.txt.part"));
    // Where the old file is swapped out, it is checked once more out there.
    const std::vector<NodeKind> checks =
        onWindowsHost() ? std::vector<NodeKind>{NodeKind::Absent, NodeKind::Regular}
                        : std::vector<NodeKind>{NodeKind::Absent, NodeKind::Regular, NodeKind::Regular};
    EXPECT_EQ(seen, checks);
}

// A user's write can land on the target after the check has looked and
// before the rename or removal; it must survive.
TEST(RootFs, AWriteLandingRightAfterTheCheckIsKept) {
    enum class Op { Commit, Remove };
    struct Case {
        const char* name;
        Op op;
        const char* before;       // the target's content when the check looks; null: none
        const char* afterFirst;   // written to the target right after the first check; null: nothing
        const char* afterSecond;  // written to the target after the second check; null: nothing
        bool ok;
        const char* target;      // the target's content at the end; null: none
        const char* kept;        // the keeping file's content at the end; null: none
        bool heldAside = false;  // only where a replacement holds the old file aside (Windows)
        // An earlier file under the first keeping name, which must stay: the
        // edit then goes to the next keeping name.
        const char* keptBefore = nullptr;
    };
    const std::vector<Case> cases = {
        {"a download replaces an unchanged file", Op::Commit, "old", nullptr, nullptr, true, "download", nullptr},
        {"a download meets an edit", Op::Commit, "old", "edit", nullptr, false, "edit", nullptr},
        // Where the file is moved aside rather than swapped (Windows), a new
        // file can take its name while it is held.
        {"a download meets an edit and a new file", Op::Commit, "old", "edit", "new", false, "new", "edit", true},
        {"a download meets a new file", Op::Commit, nullptr, "new", nullptr, false, "new", nullptr},
        {"a removal of an unchanged file", Op::Remove, "old", nullptr, nullptr, true, nullptr, nullptr},
        {"a removal meets an edit", Op::Remove, "old", "edit", nullptr, false, "edit", nullptr},
        // The edited file was moved aside; a new file took its name before it
        // could go back: both survive, the edit under the keeping name.
        {"a removal meets an edit and a new file", Op::Remove, "old", "edit", "new", false, "new", "edit"},
        {"a removal meets an edit and a new file, the keeping name taken", Op::Remove, "old", "edit", "new", false,
         "new", "edit", false, "earlier copy"},
        {"a download meets an edit and a new file, the keeping name taken", Op::Commit, "old", "edit", "new", false,
         "new", "edit", true, "earlier copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.heldAside && !onWindowsHost()) {
            continue;
        }
        TempDir root;
        if (c.before) {
            root.write("f", c.before);
        }
        if (c.keptBefore) {
            root.write("f.kept", c.keptBefore);
        }
        int calls = 0;
        auto check = [&](const RootNode& n) -> base::Status {
            ++calls;
            std::string content;
            if (n.kind() == NodeKind::Regular) {
                EXPECT_TRUE(n.read([&](std::string_view piece) -> base::Status {
                    content.append(piece);
                    return {};
                }));
            }
            const bool same =
                c.before ? n.kind() == NodeKind::Regular && content == c.before : n.kind() == NodeKind::Absent;
            const char* lands = calls == 1 ? c.afterFirst : c.afterSecond;
            if (lands) {
                root.write("f", lands);
            }
            return same ? base::Status{} : base::fail(base::ErrorKind::Generic, "changed since the scan");
        };
        base::Status st;
        if (c.op == Op::Commit) {
            auto temp = createTempUnder(root.str(), "f", "f.part");
            ASSERT_TRUE(temp) << temp.error().message();
            ASSERT_TRUE(temp->write("download"));
            st = temp->commit(check, HoldNames{"f.hold", keeping()});
        } else {
            st = removeUnder(root.str(), "f", check, HoldNames{"f.hold", keeping()});
        }
        EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
        if (c.target) {
            EXPECT_EQ(root.read("f"), c.target);
        } else {
            EXPECT_FALSE(root.exists("f"));
        }
        const char* keptAt = c.keptBefore ? "f.kept.1" : "f.kept";
        if (c.kept) {
            EXPECT_EQ(root.read(keptAt), c.kept);
        } else {
            EXPECT_FALSE(root.exists(keptAt));
        }
        if (c.keptBefore) {
            EXPECT_EQ(root.read("f.kept"), c.keptBefore);
        }
        EXPECT_FALSE(root.exists("f.hold"));
        EXPECT_FALSE(root.exists("f.part"));
    }
}

TEST(RootFs, AReplacedFileKeepsItsPermissionBits) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "no POSIX permission bits here";
    }
    using fs::perms;
    TempDir root;
    // What a new file gets under this process's umask.
    root.write("reference", "");
    const perms fresh = fs::status(hostPath(root.sub("reference"))).permissions();
    struct Case {
        const char* name;
        std::optional<perms> before;  // nullopt: no file at the target
        perms after;
    };
    const std::vector<Case> cases = {
        {"private file", perms::owner_read | perms::owner_write, perms::owner_read | perms::owner_write},
        {"script", perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
         perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec},
        {"read-only file", perms::owner_read | perms::group_read, perms::owner_read | perms::group_read},
        {"new file", std::nullopt, fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(hostPath(root.sub("f")));
        if (c.before) {
            root.write("f", "old");
            fs::permissions(hostPath(root.sub("f")), *c.before);
        }
        auto temp = createTempUnder(root.str(), "f", "f.part");
        ASSERT_TRUE(temp) << temp.error().message();
        ASSERT_TRUE(temp->write("new"));
        ASSERT_TRUE(temp->commit(nullptr));
        EXPECT_EQ(root.read("f"), "new");
        EXPECT_EQ(fs::status(hostPath(root.sub("f"))).permissions(), c.after);
    }
}

TEST(RootFs, FlushingADirectoryStaysUnderTheRoot) {
    TempDir root;
    TempDir outside;
    root.write("d/f", "x");
    EXPECT_TRUE(flushDirUnder(root.str(), ""));
    EXPECT_TRUE(flushDirUnder(root.str(), "d"));
    auto missing = flushDirUnder(root.str(), "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), base::ErrorKind::NotFound) << missing.error().message();
    std::error_code ec;
    fs::create_directory_symlink(hostPath(outside.str()), hostPath(root.sub("out")), ec);
    if (ec) {
        GTEST_SKIP() << "this account cannot make links: " << ec.message();
    }
    auto through = flushDirUnder(root.str(), "out");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind(), base::ErrorKind::Invalid) << through.error().message();
}

TEST(RootFs, UncommittedTempFileIsRemovedAndAStaleOneReplaced) {
    TempDir root;
    root.write("f.part", "left by a crash");
    {
        auto temp = createTempUnder(root.str(), "f", "f.part");
        ASSERT_TRUE(temp) << temp.error().message();
        ASSERT_TRUE(temp->write("x"));
        // By size: Windows lets no one open a file that is held open for
        // deletion without sharing that right.
        EXPECT_EQ(std::filesystem::file_size(hostPath(root.sub("f.part"))), 1u);
    }
    EXPECT_FALSE(root.exists("f.part"));
    EXPECT_FALSE(root.exists("f"));
}

TEST(RootFs, PathsThatLeaveTheRootOrNameNoFileAreRefused) {
    TempDir root;
    root.write("plain", "x");
    struct Case {
        const char* rel;
        bool refusedOnPosix;
        bool refusedOnWindows;
    };
    const std::vector<Case> cases = {
        {"../escape", true, true},
        {"a/../../escape", true, true},
        {"", true, true},
        {"./.", true, true},
        {"plain/f", true, true},  // a file where a folder should be
        // A backslash separates on Windows, so ".." hides behind it there;
        // on POSIX it is an ordinary character of one name.
        {"a\\..\\..\\escape", false, true},
        // A colon names a data stream (or a drive) on Windows.
        {"stream:x", false, true},
    };
    for (const auto& c : cases) {
        const bool refused = onWindowsHost() ? c.refusedOnWindows : c.refusedOnPosix;
        auto temp = createTempUnder(root.str(), c.rel, "x.part");
        if (refused) {
            ASSERT_FALSE(temp) << c.rel;
            EXPECT_EQ(temp.error().kind(), base::ErrorKind::Invalid) << c.rel << ": " << temp.error().message();
        } else {
            ASSERT_TRUE(temp) << c.rel << ": " << temp.error().message();
            temp->discard();
        }
        auto rm = removeUnder(root.str(), c.rel, nullptr);
        ASSERT_FALSE(rm) << c.rel;
        EXPECT_EQ(rm.error().kind(), refused ? base::ErrorKind::Invalid : base::ErrorKind::NotFound)
            << c.rel << ": " << rm.error().message();
    }
    EXPECT_FALSE(fs::exists(hostPath(root.str()).parent_path() / "escape"));
}

TEST(RootFs, RemoveAndOpen) {
    TempDir root;
    root.write("d/f.txt", "content");
    fs::create_directories(hostPath(root.sub("d/sub")));

    {
        // Closed before the removal below: on Windows an open file stays
        // listed until its last handle is closed.
        auto reader = openUnder(root.str(), "d/f.txt");
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_EQ(readAll(*reader), "content");
    }

    struct Case {
        const char* rel;
        base::ErrorKind kind;
    };
    const std::vector<Case> failures = {
        {"d/missing", base::ErrorKind::NotFound},
        {"missing/f", base::ErrorKind::NotFound},
        {"d/sub", base::ErrorKind::Io},
    };
    for (const auto& c : failures) {
        auto r = openUnder(root.str(), c.rel);
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error().kind(), c.kind) << c.rel << ": " << r.error().message();
    }

    bool checked = false;
    auto missing = removeUnder(root.str(), "d/missing", [&](const RootNode&) -> base::Status {
        checked = true;
        return {};
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), base::ErrorKind::NotFound);
    EXPECT_FALSE(checked) << "no check for a missing file";

    auto dir = removeUnder(root.str(), "d/sub", nullptr);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), base::ErrorKind::Io) << dir.error().message();
    EXPECT_TRUE(fs::is_directory(hostPath(root.sub("d/sub"))));

    ASSERT_TRUE(removeUnder(root.str(), "d/f.txt", [&](const RootNode& n) -> base::Status {
        EXPECT_EQ(n.kind(), NodeKind::Regular);
        checked = true;
        return {};
    }));
    EXPECT_TRUE(checked);
    EXPECT_FALSE(root.exists("d/f.txt"));
}

// A new file (a conflict copy) takes the first free name of its series and
// never replaces what stands at a name, be it a file, a folder or a link.
TEST(RootFs, ANewFileTakesTheFirstFreeNameAndReplacesNothing) {
    const NameSeries series = [](unsigned n) { return "c" + std::to_string(n); };
    struct Case {
        const char* name;
        std::function<void(TempDir&)> prepare;
        unsigned attempts;
        std::optional<unsigned> placed;  // nullopt: every name taken
    };
    const std::vector<Case> cases = {
        {"the first name is free", [](TempDir&) {}, 3, 0},
        {"a file at the first", [](TempDir& r) { r.write("d/c0", "earlier"); }, 3, 1},
        {"a folder at the first, a file at the second",
         [](TempDir& r) {
             fs::create_directories(hostPath(r.sub("d/c0")));
             r.write("d/c1", "earlier");
         },
         3, 2},
        {"every name taken",
         [](TempDir& r) {
             r.write("d/c0", "earlier");
             r.write("d/c1", "earlier");
         },
         2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        fs::create_directories(hostPath(root.sub("d")));
        c.prepare(root);
        const auto before = namesIn(root, "d");
        auto temp = createTempUnder(root.str(), "d/c0", "c.part");
        ASSERT_TRUE(temp) << temp.error().message();
        ASSERT_TRUE(temp->write("new"));
        auto placed = temp->placeNew(series, c.attempts);
        auto after = namesIn(root, "d");
        if (!c.placed) {
            ASSERT_FALSE(placed);
            EXPECT_EQ(placed.error().kind(), base::ErrorKind::Io) << placed.error().message();
            EXPECT_EQ(after, before) << "nothing left behind";
        } else {
            ASSERT_TRUE(placed) << placed.error().message();
            EXPECT_EQ(*placed, *c.placed);
            EXPECT_EQ(root.read("d/c" + std::to_string(*c.placed)), "new");
            after.erase(std::find(after.begin(), after.end(), "c" + std::to_string(*c.placed)));
            EXPECT_EQ(after, before) << "nothing else changed";
        }
        for (const auto& n : before) {
            if (fs::is_regular_file(hostPath(root.sub("d/" + n)))) {
                EXPECT_EQ(root.read("d/" + n), "earlier") << n;
            }
        }
    }
    // A name the file system cannot hold fails, and the temporary file goes.
    TempDir root;
    auto temp = createTempUnder(root.str(), "d/c0", "c.part");
    ASSERT_TRUE(temp);
    auto tooLong = temp->placeNew([](unsigned) { return std::string(300, 'n'); }, 1);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(namesIn(root, "d"), std::vector<std::string>{});
}

// Only a folder that holds nothing at all is removed, never through or at a
// link.
TEST(RootFs, OnlyAnEmptyFolderIsRemoved) {
    struct Case {
        const char* name;
        std::function<void(TempDir&)> prepare;
        const char* rel;
        std::optional<base::ErrorKind> refused;  // nullopt: removed
        std::vector<std::string> left;           // names left in "d"
    };
    const std::vector<Case> cases = {
        {"an empty folder",
         [](TempDir& r) { fs::create_directories(hostPath(r.sub("d/e"))); },
         "d/e",
         std::nullopt,
         {}},
        {"a folder that holds a file", [](TempDir& r) { r.write("d/e/f", "f"); }, "d/e", base::ErrorKind::Io, {"e"}},
        {"a folder that holds an empty folder",
         [](TempDir& r) { fs::create_directories(hostPath(r.sub("d/e/g"))); },
         "d/e",
         base::ErrorKind::Io,
         {"e"}},
        {"a file", [](TempDir& r) { r.write("d/e", "f"); }, "d/e", base::ErrorKind::Invalid, {"e"}},
        {"missing",
         [](TempDir& r) { fs::create_directories(hostPath(r.sub("d"))); },
         "d/e",
         base::ErrorKind::NotFound,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.prepare(root);
        auto st = removeEmptyDirUnder(root.str(), c.rel);
        if (c.refused) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind(), *c.refused) << st.error().message();
        } else {
            EXPECT_TRUE(st) << st.error().message();
        }
        EXPECT_EQ(namesIn(root, "d"), c.left);
    }

    // A link to an empty folder is not a folder here, and one on the way is
    // never passed.
    TempDir root;
    TempDir outside;
    fs::create_directories(hostPath(outside.sub("e")));
    fs::create_directories(hostPath(root.sub("d")));
    std::error_code ec;
    fs::create_directory_symlink(hostPath(outside.sub("e")), hostPath(root.sub("d/link")), ec);
    fs::create_directory_symlink(hostPath(outside.str()), hostPath(root.sub("out")), ec);
    if (ec) {
        std::cout << "links skipped: cannot make a symbolic link here: " << ec.message() << "\n";
        return;
    }
    auto atLink = removeEmptyDirUnder(root.str(), "d/link");
    ASSERT_FALSE(atLink);
    EXPECT_EQ(atLink.error().kind(), base::ErrorKind::Invalid) << atLink.error().message();
    auto throughLink = removeEmptyDirUnder(root.str(), "out/e");
    ASSERT_FALSE(throughLink);
    EXPECT_EQ(throughLink.error().kind(), base::ErrorKind::Invalid) << throughLink.error().message();
    EXPECT_TRUE(fs::is_directory(hostPath(outside.sub("e"))));
    EXPECT_TRUE(fs::is_symlink(hostPath(root.sub("d/link"))));
}

// Where the system opens a whole path in one step, that step refuses what
// the walk one element at a time refuses, also a link that stays inside the
// root, at any depth; and what it opens is the file the walk would reach.
TEST(RootFs, LinksInsideTheRootAreRefusedAtAnyDepth) {
    TempDir root;
    root.write("a/b/c/f", "real");
    root.write("plain", "x");
    std::error_code ec;
    fs::create_directory_symlink("c", hostPath(root.sub("a/b/to-c")), ec);
    if (ec) {
        GTEST_SKIP() << "this account cannot make links: " << ec.message();
    }
    fs::create_directory_symlink("b", hostPath(root.sub("a/to-b")), ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::create_symlink("f", hostPath(root.sub("a/b/c/to-f")), ec);
    ASSERT_FALSE(ec) << ec.message();
    struct Case {
        const char* description;
        const char* path;
        base::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {.description = "a link to a folder beside it, deep down",
         .path = "a/b/to-c/f",
         .kind = base::ErrorKind::Invalid},
        {.description = "a link high on the way", .path = "a/to-b/c/f", .kind = base::ErrorKind::Invalid},
        {.description = "a link at the end, deep down", .path = "a/b/c/to-f", .kind = base::ErrorKind::Invalid},
        {.description = "a file on the way", .path = "a/b/c/f/g", .kind = base::ErrorKind::Invalid},
        {.description = "nothing there", .path = "a/b/c/none", .kind = base::ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto read = openUnder(root.str(), c.path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), c.kind) << read.error().message();
    }
    for (const char* through : {"a/b/to-c/new", "a/to-b/c/new"}) {
        SCOPED_TRACE(through);
        auto temp = createTempUnder(root.str(), through, "new.part");
        ASSERT_FALSE(temp);
        EXPECT_EQ(temp.error().kind(), base::ErrorKind::Invalid) << temp.error().message();
    }
    EXPECT_EQ(namesIn(root, "a/b/c"), (std::vector<std::string>{"f", "to-f"}));

    auto read = openUnder(root.str(), "a/b/c/f");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(readAll(*read), "real");
    auto temp = createTempUnder(root.str(), "a/b/c/new", "new.part");
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_TRUE(temp->write("fresh"));
    ASSERT_TRUE(temp->commitNew(base::Error(base::ErrorKind::Io, "taken")));
    EXPECT_EQ(root.read("a/b/c/new"), "fresh");
}

// A file that is to be new lands only where nothing stands: anything there
// (a file, a link, a folder) stays as it is, the temporary file goes, and
// the caller's error says why.
TEST(RootFs, ANewFileReplacesNothing) {
    TempDir root;
    root.write("d/file", "theirs");
    fs::create_directory(hostPath(root.sub("d/folder")));
    std::error_code ec;
    fs::create_symlink("file", hostPath(root.sub("d/link")), ec);
    const bool links = !ec;
    std::vector<const char*> taken = {"file", "folder"};
    if (links) {
        taken.push_back("link");
    }
    for (const char* name : taken) {
        SCOPED_TRACE(name);
        auto temp = createTempUnder(root.str(), std::string("d/") + name, "new.part");
        ASSERT_TRUE(temp) << temp.error().message();
        ASSERT_TRUE(temp->write("mine"));
        auto st = temp->commitNew(base::Error(base::ErrorKind::Io, "d/" + std::string(name) + ": taken"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), base::ErrorKind::Io);
        EXPECT_EQ(st.error().message(), "d/" + std::string(name) + ": taken");
    }
    EXPECT_EQ(root.read("d/file"), "theirs");
    EXPECT_TRUE(fs::is_directory(hostPath(root.sub("d/folder"))));
    std::vector<std::string> names = {"file", "folder"};
    if (links) {
        names.push_back("link");
        EXPECT_TRUE(fs::is_symlink(hostPath(root.sub("d/link"))));
    }
    EXPECT_EQ(namesIn(root, "d"), names);

    auto temp = createTempUnder(root.str(), "d/new", "new.part");
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_TRUE(temp->write("mine"));
    ASSERT_TRUE(temp->commitNew(base::Error(base::ErrorKind::Io, "taken")));
    EXPECT_EQ(root.read("d/new"), "mine");
    names.push_back("new");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(namesIn(root, "d"), names);
}

TEST(RootFs, LinksBelowTheRootAreNeverFollowed) {
    TempDir root;
    TempDir outside;
    outside.write("secret", "outside");
    std::error_code ec;
    fs::create_directory_symlink(hostPath(outside.str()), hostPath(root.sub("out")), ec);
    if (ec) {
        GTEST_SKIP() << "this account cannot make links: " << ec.message();
    }
    fs::create_symlink(hostPath(outside.sub("secret")), hostPath(root.sub("file-link")), ec);
    ASSERT_FALSE(ec) << ec.message();

    auto through = createTempUnder(root.str(), "out/secret", "secret.part");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind(), base::ErrorKind::Invalid) << through.error().message();
    auto read = openUnder(root.str(), "file-link");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), base::ErrorKind::Invalid) << read.error().message();

    // Replacing or removing a link touches the link only.
    auto temp = createTempUnder(root.str(), "file-link", "file-link.part");
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_TRUE(temp->write("mine"));
    ASSERT_TRUE(temp->commit([](const RootNode& n) -> base::Status {
        EXPECT_EQ(n.kind(), NodeKind::Other);
        return {};
    }));
    EXPECT_EQ(root.read("file-link"), "mine");
    EXPECT_EQ(outside.read("secret"), "outside");
    ASSERT_TRUE(removeUnder(root.str(), "file-link", nullptr));
    EXPECT_EQ(outside.read("secret"), "outside");
}

// A target that is read-only, or that another program holds open while
// sharing its deletion, is replaced or removed as rename() and unlink() do
// on Linux; one held without that sharing (Windows) is left, and the error
// says another program holds it.
TEST(RootFs, AFileInTheWayIsReplacedAsOnLinux) {
    enum class Op { CommitChecked, CommitUnchecked, Remove };
    struct Case {
        const char* name;
        bool readOnly;
        std::optional<testing::Share> heldAs;
        bool refusedOnWindows;
    };
    const std::vector<Case> cases = {
        {"read-only", true, std::nullopt, false},
        {"open, sharing its deletion", false, testing::Share::ReadAndDelete, false},
        {"read-only and open, sharing its deletion", true, testing::Share::ReadAndDelete, false},
        {"open, not sharing its deletion", false, testing::Share::Read, true},
    };
    for (const Op op : {Op::CommitChecked, Op::CommitUnchecked, Op::Remove}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (op == Op::CommitChecked     ? ", a checked download"
                                                : op == Op::CommitUnchecked ? ", a conflict copy"
                                                                            : ", a removal"));
            TempDir root;
            root.write("d/f", "old");
            if (c.readOnly) {
                fs::permissions(hostPath(root.sub("d/f")), fs::perms::owner_read | fs::perms::group_read);
            }
            std::optional<testing::HeldOpen> held;
            if (c.heldAs) {
                held.emplace(root.sub("d/f"), *c.heldAs);
                ASSERT_EQ(held->failure(), "");
            }
            const HoldNames names{"f.hold", keeping()};
            const NodeCheck unchanged = [](const RootNode& n) -> base::Status {
                return n.kind() == NodeKind::Regular ? base::Status{} : base::fail(base::ErrorKind::Generic, "changed");
            };
            base::Status st;
            if (op == Op::Remove) {
                st = removeUnder(root.str(), "d/f", unchanged, names);
            } else {
                auto temp = createTempUnder(root.str(), "d/f", "f.part");
                ASSERT_TRUE(temp) << temp.error().message();
                ASSERT_TRUE(temp->write("new"));
                st = temp->commit(op == Op::CommitChecked ? unchanged : nullptr, names);
            }
            const bool refused = c.refusedOnWindows && onWindowsHost();
            if (refused) {
                ASSERT_FALSE(st);
                EXPECT_EQ(st.error().kind(), base::ErrorKind::Busy) << st.error().message();
            } else {
                EXPECT_TRUE(st) << st.error().message();
            }
            held.reset();
            if (op == Op::Remove && !refused) {
                EXPECT_EQ(namesIn(root, "d"), std::vector<std::string>{});
            } else {
                EXPECT_EQ(namesIn(root, "d"), std::vector<std::string>{"f"});
                EXPECT_EQ(root.read("d/f"), refused ? "old" : "new");
            }
        }
    }
}

// Where names are looked up without regard to letter case (Windows), a path
// whose folder the disk spells otherwise would put the file where it is not
// found under the path asked for: refused as a path that is not what it
// says. Elsewhere "Docs" and "docs" are two folders.
TEST(RootFs, AFolderSpelledOtherwiseOnDiskIsNotEntered) {
    TempDir root;
    root.write("docs/b.txt", "b");
    auto temp = createTempUnder(root.str(), "Docs/a.txt", "a.part");
    auto read = openUnder(root.str(), "Docs/b.txt");
    auto removed = removeUnder(root.str(), "Docs/b.txt", nullptr);
    if (onWindowsHost()) {
        ASSERT_FALSE(temp);
        EXPECT_EQ(temp.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(temp.error().message(), root.sub("Docs") + ": the folder on disk is spelled docs");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), base::ErrorKind::Invalid);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(namesIn(root, "docs"), std::vector<std::string>{"b.txt"});
        EXPECT_EQ(namesIn(root, ""), std::vector<std::string>{"docs"});
    } else {
        ASSERT_TRUE(temp) << temp.error().message();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), base::ErrorKind::NotFound);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), base::ErrorKind::NotFound);
    }
    // The folder's own spelling is entered as always.
    EXPECT_TRUE(openUnder(root.str(), "docs/b.txt"));
}

// A directory junction (and any other reparse point that stands for another
// name) under the root is never followed: the walk reports it as a link and
// does not enter it, and no write, read or removal goes through it. Where
// junctions cannot be made (wine), symbolic links stand in on POSIX only.
TEST(RootFs, JunctionsAreNeverFollowed) {
    TempDir root;
    TempDir outside;
    outside.write("secret", "outside");
    root.write("real/f", "inside");
    if (const std::string why = testing::makeDirectoryJunction(outside.str(), root.sub("j")); !why.empty()) {
        GTEST_SKIP() << "no junction can be made here: " << why;
    }
    std::vector<std::string> seen;
    auto walked = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (!e.isRoot) {
            seen.push_back(std::string(e.relPath) + (e.type == FileType::Symlink ? " link" : ""));
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"j link", "real", "real/f"}));

    auto write = createTempUnder(root.str(), "j/secret", "secret.part");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind(), base::ErrorKind::Invalid) << write.error().message();
    auto deeper = createTempUnder(root.str(), "j/new/x", "x.part");
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().kind(), base::ErrorKind::Invalid) << deeper.error().message();
    auto read = openUnder(root.str(), "j/secret");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), base::ErrorKind::Invalid) << read.error().message();
    auto removed = removeUnder(root.str(), "j/secret", nullptr);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), base::ErrorKind::Invalid) << removed.error().message();
    EXPECT_EQ(namesIn(outside, ""), std::vector<std::string>{"secret"});
    EXPECT_EQ(outside.read("secret"), "outside");
}

// Other reparse points the Linux subsystem makes: a name surrogate on a
// folder is a link, a socket or FIFO on a file is no regular file. Windows
// only, and only where the system lets a test set such tags.
TEST(RootFs, ReparsePointsOfTheLinuxSubsystem) {
    if (!onWindowsHost()) {
        GTEST_SKIP() << "reparse points are a Windows thing";
    }
    TempDir root;
    root.write("sock", "");
    root.write("plain", "p");
    std::filesystem::create_directories(hostPath(root.sub("lx")));
    for (const auto& [at, tag] : {std::pair<std::string, std::uint32_t>{"lx", 0xA000001D}, {"sock", 0x80000023}}) {
        if (const std::string why = testing::makeReparsePoint(root.sub(at), tag); !why.empty()) {
            GTEST_SKIP() << "no reparse point can be set here: " << why;
        }
    }
    std::vector<std::string> seen;
    auto walked = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (!e.isRoot) {
            const char* kinds[] = {"dir", "file", "link", "other"};
            seen.push_back(std::string(e.relPath) + " " + kinds[static_cast<int>(e.type)]);
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"lx link", "plain file", "sock other"}));
    auto read = openUnder(root.str(), "sock");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "open " + root.sub("sock") + ": not a regular file");
}

}  // namespace
}  // namespace vornlet::platform
