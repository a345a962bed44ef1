#include "internal/sync/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vornlet::sync {

void PrintTo(const FileEntry& e, std::ostream* os) {
    *os << "{" << e.Path << " size=" << e.Size << " sha=" << e.SHA256 << " rev=" << e.Revision
        << (e.Deleted ? " deleted" : "") << "}";
}
void PrintTo(const LocalEntry& e, std::ostream* os) {
    *os << "{" << e.Path << " size=" << e.Size << " baseRev=" << e.BaseRevision << " base=" << e.BaseSHA256
        << " cur=" << e.CurrentSHA256 << " state=" << e.State << "}";
}
void PrintTo(const Conflict& c, std::ostream* os) {
    *os << "{" << c.Path << " local=" << c.LocalSHA << " remote=" << c.RemoteSHA << "}";
}

namespace {

FileEntry rec(std::string path, std::int64_t rev, std::string sha, bool deleted = false, std::int64_t size = 0) {
    return FileEntry{std::move(path), size, std::move(sha), rev, deleted};
}

LocalEntry loc(std::string path, std::string state, std::int64_t baseRev, std::string base, std::string cur,
               std::int64_t size = 0) {
    return LocalEntry{std::move(path), size, baseRev, std::move(base), std::move(cur), std::move(state)};
}

void expectPlan(const Plan& got, const Plan& want, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.Uploads, want.Uploads);
    EXPECT_EQ(got.Downloads, want.Downloads);
    EXPECT_EQ(got.Conflicts, want.Conflicts);
    EXPECT_EQ(got.RemoteDeletes, want.RemoteDeletes);
    EXPECT_EQ(got.LocalDeletes, want.LocalDeletes);
}

// ---- BuildLocal -----------------------------------------------------------

TEST(BuildLocal, Table) {
    struct Case {
        std::string name;
        std::vector<FileEntry> scanned;
        std::vector<LocalEntry> stored;
        std::vector<LocalEntry> want;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"unknown file is modified without a base",
         {rec("a", 0, "S", false, 3)},
         {},
         {loc("a", "modified", 0, "", "S", 3)}},
        {"digest equal to the base is clean with the base revision",
         {rec("a", 0, "B", false, 7)},
         {loc("a", "clean", 4, "B", "B")},
         {loc("a", "clean", 4, "B", "B", 7)}},
        {"digest different from the base is modified",
         {rec("a", 0, "N", false, 7)},
         {loc("a", "clean", 4, "B", "B")},
         {loc("a", "modified", 4, "B", "N", 7)}},
        {"stored state, size and current digest play no part",
         {rec("a", 0, "B", false, 1)},
         {loc("a", "deleted", 4, "B", "X", 99)},
         {loc("a", "clean", 4, "B", "B", 1)}},
        {"stored deleted whose file exists again is judged by digest",
         {rec("a", 0, "N", false, 1)},
         {loc("a", "deleted", 4, "B", "")},
         {loc("a", "modified", 4, "B", "N", 1)}},
        {"stored clean, file gone", {}, {loc("a", "clean", 4, "B", "B", 5)}, {loc("a", "deleted", 4, "B", "")}},
        {"stored modified, file gone", {}, {loc("a", "modified", 4, "B", "C", 5)}, {loc("a", "deleted", 4, "B", "")}},
        {"stored with another state text, file gone",
         {},
         {loc("a", "Deleted", 4, "B", "")},
         {loc("a", "deleted", 4, "B", "")}},
        {"stored deleted, file gone: dropped", {}, {loc("a", "deleted", 4, "B", "")}, {}},
        {"later duplicate in the index gives the base",
         {rec("a", 0, "B2", false, 1)},
         {loc("a", "clean", 1, "B1", "B1"), loc("a", "clean", 2, "B2", "B2")},
         {loc("a", "clean", 2, "B2", "B2", 1)}},
        {"later duplicate gives the deleted entry, once",
         {},
         {loc("a", "clean", 1, "B1", "B1"), loc("a", "clean", 2, "B2", "B2")},
         {loc("a", "deleted", 2, "B2", "")}},
        {"lists in one order: an earlier duplicate met next does not count",
         {rec("a", 0, "A"), rec("b", 0, "B2")},
         {loc("a", "clean", 1, "A", "A"), loc("b", "clean", 1, "B1", "B1"), loc("b", "clean", 2, "B2", "B2")},
         {loc("a", "clean", 1, "A", "A", 0), loc("b", "clean", 2, "B2", "B2", 0)}},
        {"later duplicate already deleted: dropped",
         {},
         {loc("a", "clean", 1, "B1", "B1"), loc("a", "deleted", 2, "B2", "")},
         {}},
        {"scanned files in scan order, then deleted entries in stored order",
         {rec("z", 0, "Z"), rec("m", 0, "M2"), rec("a", 0, "A")},
         {loc("y", "clean", 1, "Y", "Y"), loc("m", "clean", 2, "M", "M"), loc("b", "modified", 3, "Bb", "Bb2"),
          loc("c", "deleted", 4, "C", ""), loc("a", "clean", 5, "A", "A")},
         {loc("z", "modified", 0, "", "Z"), loc("m", "modified", 2, "M", "M2"), loc("a", "clean", 5, "A", "A"),
          loc("y", "deleted", 1, "Y", ""), loc("b", "deleted", 3, "Bb", "")}},
        {"paths compare as exact bytes",
         {rec("A.txt", 0, "B")},
         {loc("a.txt", "clean", 4, "B", "B")},
         {loc("A.txt", "modified", 0, "", "B"), loc("a.txt", "deleted", 4, "B", "")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildLocal(c.scanned, c.stored), c.want);
        // Taking the scan over gives the same and leaves nothing behind.
        std::vector<FileEntry> taken = c.scanned;
        EXPECT_EQ(BuildLocal(std::move(taken), c.stored), c.want);
        EXPECT_EQ(taken, std::vector<FileEntry>{});
        // So does taking the stored index over as well.
        taken = c.scanned;
        std::vector<LocalEntry> storedTaken = c.stored;
        EXPECT_EQ(BuildLocal(std::move(taken), std::move(storedTaken)), c.want);
        EXPECT_EQ(taken, std::vector<FileEntry>{});
        EXPECT_EQ(storedTaken, std::vector<LocalEntry>{});
    }
}

TEST(BuildLocal, EditUndoneIsCleanAgain) {
    const std::vector<LocalEntry> stored = {clean("f", 9, "ORIG")};
    EXPECT_EQ(BuildLocal({rec("f", 0, "EDIT")}, stored)[0].State, "modified");
    EXPECT_EQ(BuildLocal({rec("f", 0, "ORIG")}, stored)[0], loc("f", "clean", 9, "ORIG", "ORIG"));
}

// ---- Diff: one local entry against at most one record -----------------------

struct DiffCase {
    std::string name;
    LocalEntry local;
    std::optional<FileEntry> remote;
    Plan want;
};

Plan uploads(std::vector<LocalEntry> v) {
    Plan p;
    p.Uploads = std::move(v);
    return p;
}
Plan downloads(std::vector<FileEntry> v) {
    Plan p;
    p.Downloads = std::move(v);
    return p;
}
Plan conflicts(std::vector<Conflict> v) {
    Plan p;
    p.Conflicts = std::move(v);
    return p;
}
Plan remoteDeletes(std::vector<LocalEntry> v) {
    Plan p;
    p.RemoteDeletes = std::move(v);
    return p;
}
Plan localDeletes(std::vector<FileEntry> v) {
    Plan p;
    p.LocalDeletes = std::move(v);
    return p;
}

TEST(Diff, DecisionTable) {
    // Base revision 5 and digest B throughout; L is the local content, R the
    // remote one.
    const LocalEntry cleanE = loc("p", "clean", 5, "B", "B", 10);
    const LocalEntry modE = loc("p", "modified", 5, "B", "L", 11);
    const LocalEntry delE = loc("p", "deleted", 5, "B", "");
    const FileEntry unchanged = rec("p", 5, "B", false, 10);
    const FileEntry changed = rec("p", 6, "R", false, 12);
    const FileEntry changedToL = rec("p", 6, "L", false, 11);
    const FileEntry marker = rec("p", 6, "R", true);
    const FileEntry markerSameRev = rec("p", 5, "B", true);
    LocalEntry modOnMarker = modE;
    modOnMarker.BaseRevision = 6;

    const std::vector<DiffCase> cases = {
        {"clean/absent", cleanE, std::nullopt, {}},
        {"clean/unchanged", cleanE, unchanged, {}},
        {"clean/changed", cleanE, changed, downloads({changed})},
        {"clean/changed to the same digest", cleanE, rec("p", 6, "B"), downloads({rec("p", 6, "B")})},
        {"clean/deleted", cleanE, marker, localDeletes({marker})},
        {"clean/deleted at the base revision", cleanE, markerSameRev, localDeletes({markerSameRev})},

        {"modified/absent", modE, std::nullopt, uploads({modE})},
        {"modified/unchanged", modE, unchanged, uploads({modE})},
        {"modified/changed, digests differ", modE, changed, conflicts({{"p", "L", "R"}})},
        {"modified/changed to identical content", modE, changedToL, {}},
        {"modified/deleted: the local edit is sent on top of the marker", modE, marker, uploads({modOnMarker})},
        {"modified/deleted at the base revision", modE, markerSameRev, uploads({modE})},
        {"modified/deleted, marker digest equals local", modE, rec("p", 8, "L", true),
         uploads({loc("p", "modified", 8, "B", "L", 11)})},
        {"modified without base/remote at revision 3, other digest", loc("p", "modified", 0, "", "L"), rec("p", 3, "R"),
         conflicts({{"p", "L", "R"}})},
        {"modified without base/remote at revision 3, same digest",
         loc("p", "modified", 0, "", "L"),
         rec("p", 3, "L"),
         {}},
        {"modified without base/remote at revision 0", loc("p", "modified", 0, "", "L"), rec("p", 0, "R"),
         uploads({loc("p", "modified", 0, "", "L")})},

        {"deleted/absent", delE, std::nullopt, remoteDeletes({delE})},
        {"deleted/unchanged", delE, unchanged, remoteDeletes({delE})},
        {"deleted/changed", delE, changed, conflicts({{"p", "", "R"}})},
        {"deleted/deleted", delE, marker, {}},
        {"deleted/deleted at the base revision", delE, markerSameRev, {}},

        {"other state/absent", loc("p", "Clean", 5, "B", "B"), std::nullopt, {}},
        {"other state/unchanged", loc("p", "", 5, "B", "B"), unchanged, {}},
        {"other state/changed: not downloaded", loc("p", "weird", 5, "B", "L"), changed, {}},
        {"other state/deleted", loc("p", "MODIFIED", 5, "B", "L"), marker, {}},
    };
    for (const auto& c : cases) {
        std::vector<FileEntry> remote;
        if (c.remote) {
            remote.push_back(*c.remote);
        }
        expectPlan(Diff({c.local}, remote), c.want, c.name);
    }
}

TEST(Agreements, SameContentOnBothSidesWithoutATransfer) {
    struct Case {
        std::string name;
        LocalEntry local;
        std::optional<FileEntry> remote;
        std::vector<LocalEntry> want;
    };
    const std::vector<Case> cases = {
        {"new on both sides, same content", loc("p", "modified", 0, "", "S"), rec("p", 5, "S"), {clean("p", 5, "S")}},
        {"changed on both sides to the same content",
         loc("p", "modified", 3, "B", "S"),
         rec("p", 4, "S"),
         {clean("p", 4, "S")}},
        {"different content is a conflict, not an agreement", loc("p", "modified", 3, "B", "S"), rec("p", 4, "R"), {}},
        {"remote unchanged: an upload, not an agreement", loc("p", "modified", 3, "B", "S"), rec("p", 3, "S"), {}},
        {"a deletion marker is never an agreement", loc("p", "modified", 3, "B", "S"), rec("p", 4, "S", true), {}},
        {"a record without a revision is no agreement", loc("p", "modified", 3, "B", "S"), rec("p", 0, "S"), {}},
        {"clean entries need none", loc("p", "clean", 3, "S", "S"), rec("p", 4, "S"), {}},
        {"nothing remote", loc("p", "modified", 0, "", "S"), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileEntry> remote;
        if (c.remote) {
            remote.push_back(*c.remote);
        }
        EXPECT_EQ(Agreements({c.local}, remote), c.want);
        // Diff plans nothing for an agreement: it rests on the new index.
        if (!c.want.empty()) {
            expectPlan(Diff({c.local}, remote), {}, "diff");
        }
    }
    // Several agreements come in the order of the local list.
    EXPECT_EQ(Agreements({loc("m1", "modified", 0, "", "S1"), loc("c", "clean", 1, "C", "C"),
                          loc("m2", "modified", 0, "", "S2")},
                         {rec("m2", 4, "S2"), rec("c", 1, "C"), rec("m1", 5, "S1")}),
              (std::vector<LocalEntry>{clean("m1", 5, "S1"), clean("m2", 4, "S2")}));
    // A later duplicate in the manifest wins, as in Diff.
    EXPECT_EQ(Agreements({loc("p", "modified", 0, "", "S")}, {rec("p", 4, "S"), rec("p", 6, "R")}),
              std::vector<LocalEntry>{});
}

TEST(Diff, NoLocalEntriesDownloadsEveryLiveRecord) {
    const std::vector<FileEntry> remote = {rec("a", 1, "A"), rec("gone", 2, "G", true), rec("b/c", 3, "C")};
    const Plan p = Diff({}, remote);
    expectPlan(p, downloads({rec("a", 1, "A"), rec("b/c", 3, "C")}), "");
}

TEST(Diff, EmptyManifest) {
    const std::vector<LocalEntry> local = {loc("c", "clean", 1, "C", "C"), loc("m", "modified", 0, "", "M"),
                                           loc("d", "deleted", 2, "D", ""), loc("m2", "modified", 3, "X", "Y")};
    Plan want;
    want.Uploads = {local[1], local[3]};
    want.RemoteDeletes = {local[2]};
    expectPlan(Diff(local, {}), want, "");
}

TEST(Diff, LaterDuplicateInTheManifestWins) {
    // A known path: the later record decides.
    expectPlan(Diff({loc("p", "clean", 1, "A", "A")}, {rec("p", 1, "A"), rec("p", 2, "Z", true)}),
               localDeletes({rec("p", 2, "Z", true)}), "marker last");
    expectPlan(Diff({loc("p", "clean", 1, "A", "A")}, {rec("p", 2, "Z", true), rec("p", 1, "A")}), {},
               "unchanged last");
    // Remote-only: fetched at most once, the later record.
    expectPlan(Diff({loc("o", "clean", 1, "O", "O"), loc("p", "clean", 1, "A", "A")},
                    {rec("o", 1, "O"), rec("p", 1, "A"), rec("p", 2, "Z", true)}),
               localDeletes({rec("p", 2, "Z", true)}), "both lists in one order");
    expectPlan(Diff({}, {rec("q", 1, "A"), rec("q", 2, "B")}), downloads({rec("q", 2, "B")}), "two live");
    expectPlan(Diff({}, {rec("q", 1, "A"), rec("q", 2, "B", true)}), {}, "live then marker");
    expectPlan(Diff({}, {rec("q", 1, "A", true), rec("q", 3, "C")}), downloads({rec("q", 3, "C")}), "marker then live");
}

// Over lists longer than the few paths the tables are filled ahead by, a
// later duplicate still decides, wherever the two stand.
TEST(Diff, LaterDuplicateWinsInALongManifest) {
    struct Case {
        const char* description;
        std::size_t first;   // where the earlier record of "dup" stands
        std::size_t second;  // and the later one
    };
    const Case cases[] = {
        {.description = "next to each other", .first = 40, .second = 41},
        {.description = "within the look ahead", .first = 3, .second = 12},
        {.description = "beyond it", .first = 2, .second = 90},
        {.description = "at both ends", .first = 0, .second = 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<FileEntry> remote;
        for (std::size_t i = 0; i < 100; ++i) {
            if (i == c.first) {
                remote.push_back(rec("dup", 1, "A"));
            } else if (i == c.second) {
                remote.push_back(rec("dup", 2, "Z", true));
            } else {
                remote.push_back(rec("f" + std::to_string(i), 1, "S"));
            }
        }
        std::vector<LocalEntry> local = {loc("dup", "clean", 1, "A", "A")};
        for (std::size_t i = 0; i < 100; ++i) {
            if (i != c.first && i != c.second) {
                local.push_back(loc("f" + std::to_string(i), "clean", 1, "S", "S"));
            }
        }
        expectPlan(Diff(local, remote), localDeletes({rec("dup", 2, "Z", true)}), "the marker last");
        std::swap(remote[c.first], remote[c.second]);
        expectPlan(Diff(local, remote), {}, "the unchanged record last");
        // The stored index the same way: the later entry gives the base.
        std::vector<LocalEntry> stored;
        for (std::size_t i = 0; i < 100; ++i) {
            stored.push_back(i == c.first    ? clean("dup", 1, "A")
                             : i == c.second ? clean("dup", 2, "B")
                                             : clean("f" + std::to_string(i), 1, "S"));
        }
        const auto built = BuildLocal(std::vector<FileEntry>{rec("dup", 0, "B")}, stored);
        ASSERT_EQ(built.size(), 99U);
        EXPECT_EQ(built[0], loc("dup", "clean", 2, "B", "B"));
    }
}

TEST(Diff, OrderOfTheLists) {
    const std::vector<LocalEntry> local = {
        loc("m1", "modified", 0, "", "1"),  loc("c1", "clean", 1, "C", "C"),  loc("x1", "modified", 1, "X", "Y"),
        loc("m2", "modified", 0, "", "2"),  loc("c2", "clean", 1, "C", "C"),  loc("d1", "deleted", 1, "D", ""),
        loc("x2", "modified", 1, "X", "Y"), loc("d2", "deleted", 1, "D", ""), loc("c3", "clean", 1, "C", "C"),
        loc("c4", "clean", 1, "C", "C"),
    };
    const std::vector<FileEntry> remote = {
        rec("r1", 1, "R"), rec("c2", 2, "C2"), rec("x2", 2, "Q"),       rec("c1", 2, "C1"),
        rec("r2", 1, "R"), rec("x1", 2, "P"),  rec("c4", 3, "C", true), rec("c3", 3, "C", true),
    };
    const Plan p = Diff(local, remote);
    EXPECT_EQ(p.Uploads, (std::vector<LocalEntry>{local[0], local[3]}));
    // Records for clean entries first in local order, then the remote-only ones.
    ASSERT_EQ(p.Downloads.size(), 4u);
    EXPECT_EQ(p.Downloads[0], rec("c1", 2, "C1"));
    EXPECT_EQ(p.Downloads[1], rec("c2", 2, "C2"));
    std::vector<std::string> remoteOnly = {p.Downloads[2].Path, p.Downloads[3].Path};
    std::sort(remoteOnly.begin(), remoteOnly.end());
    EXPECT_EQ(remoteOnly, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(p.Conflicts, (std::vector<Conflict>{{"x1", "Y", "P"}, {"x2", "Y", "Q"}}));
    EXPECT_EQ(p.RemoteDeletes, (std::vector<LocalEntry>{local[5], local[7]}));
    EXPECT_EQ(p.LocalDeletes, (std::vector<FileEntry>{rec("c3", 3, "C", true), rec("c4", 3, "C", true)}));
}

TEST(Diff, EntryWithUnknownStateStillCountsAsKnown) {
    expectPlan(Diff({loc("p", "stale", 0, "", "")}, {rec("p", 4, "R")}), {}, "");
}

// ---- ConflictName ------------------------------------------------------------

TEST(ConflictName, StampIsUtcToTheSecond) {
    using namespace std::chrono;
    struct Case {
        sys_time<milliseconds> t;
        std::string_view path;
        std::string_view want;
    };
    const Case cases[] = {
        {sys_days{2024y / March / 5} + 14h + 7min + 9s, "docs/a.txt", "docs/a.txt.conflict-remote-20240305T140709Z"},
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms, "a", "a.conflict-remote-19991231T235959Z"},
        {sys_days{1970y / January / 1}, "x y/ü.txt", "x y/ü.txt.conflict-remote-19700101T000000Z"},
        {sys_days{2038y / January / 19} + 3h + 14min + 8s, "b", "b.conflict-remote-20380119T031408Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConflictName(c.path, "remote", time_point_cast<system_clock::duration>(c.t)), c.want);
    }
}

// A name of the same second that is taken already gives way to the next
// number; the numbers keep the copies of a file in the order made when a
// folder is listed by name.
TEST(ConflictName, LaterCopiesOfOneSecondAreNumberedInOrder) {
    using namespace std::chrono;
    const auto t = time_point_cast<system_clock::duration>(sys_days{2024y / March / 5} + 14h + 7min + 9s);
    const auto next = t + 1s;
    EXPECT_EQ(ConflictName("d/a.txt", "remote", t, 1), "d/a.txt.conflict-remote-20240305T140709Z-02");
    EXPECT_EQ(ConflictName("d/a.txt", "remote", t, 8), "d/a.txt.conflict-remote-20240305T140709Z-09");
    EXPECT_EQ(ConflictName("d/a.txt", "local", t, kConflictAttempts - 1), "d/a.txt.conflict-local-20240305T140709Z-99");
    const std::vector<std::string> made = {
        ConflictName("a", "remote", t),    ConflictName("a", "remote", t, 1),
        ConflictName("a", "remote", t, 9), ConflictName("a", "remote", t, kConflictAttempts - 1),
        ConflictName("a", "remote", next), ConflictName("a", "remote", next, 1),
    };
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end())) << ::testing::PrintToString(made);
}

// A copy's name must fit where the file's own did: a long name is cut, never
// inside a character, and keeps the stamp and the number; only the last
// element of the path is cut.
TEST(ConflictName, ALongNameIsCutToFitOneNameOfTheFileSystem) {
    using namespace std::chrono;
    const auto t = time_point_cast<system_clock::duration>(sys_days{2024y / March / 5} + 14h + 7min + 9s);
    const std::string stamp = ".conflict-remote-20240305T140709Z";
    std::string twoByte;  // 240 bytes of "é", then ".txt"
    for (int i = 0; i < 120; ++i) {
        twoByte += "\xc3\xa9";
    }
    twoByte += ".txt";
    const std::string ascii(250, 'n');
    // Room: 255 bytes, less the stamp (33) and a number ("-NN"): 219.
    struct Case {
        std::string name;
        std::string path;
        std::string kept;  // what is left of the file's own name
    };
    const std::vector<Case> cases = {
        {"ascii", "deep/dir/" + ascii, std::string(219, 'n')},
        // Byte 219 is the second half of an "é": the cut goes before it.
        {"two-byte characters", "docs/" + twoByte, twoByte.substr(0, 218)},
        {"a name that fits with its number is kept", "x/" + std::string(219, 'k'), std::string(219, 'k')},
        {"one byte more is cut", "x/" + std::string(220, 'k'), std::string(219, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.path.substr(0, c.path.rfind('/') + 1);
        for (const unsigned attempt : {0U, 1U, kConflictAttempts - 1}) {
            const std::string name = ConflictName(c.path, "remote", t, attempt);
            const std::string number = attempt == 0 ? "" : attempt == 1 ? "-02" : "-99";
            EXPECT_EQ(name, dir + c.kept + stamp + number);
            EXPECT_LE(name.size() - dir.size(), kNameMax);
        }
    }
}

}  // namespace
}  // namespace vornlet::sync
