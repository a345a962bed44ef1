#include "internal/sync/problems.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vornlet::sync {
namespace {

using namespace std::chrono_literals;

// One round of raising, keeping and clearing, and what the user is told.
struct Step {
    std::string description;
    std::vector<std::pair<std::string, std::string>> raised = {};  // (path, cause), message "<path> <cause>"
    std::vector<std::string> kept = {};                            // paths kept without a raise
    std::vector<std::string> cleared = {};                         // paths that went through
    bool complete = true;                                          // false: a round cut short, no sweep
    // What is told: "+ <path> <cause>" for a new problem, "- <path> <cause>"
    // for one that is over, in that order.
    std::vector<std::string> told = {};
    // The problems standing afterwards, with the round they arose in.
    std::vector<std::pair<std::string, int>> current = {};
};

TEST(Problems, EachIsToldOnceAndOnceMoreWhenOver) {
    const std::vector<Step> steps = {
        {.description = "two problems arise",
         .raised = {{"a.txt", "EACCES"}, {"d/b.txt", "rejected:quota"}},
         .told = {"+ a.txt EACCES", "+ d/b.txt rejected:quota"},
         .current = {{"a.txt", 0}, {"d/b.txt", 0}}},
        {.description = "raised again: nothing new to tell, the first time stays",
         .raised = {{"d/b.txt", "rejected:quota"}, {"a.txt", "EACCES"}},
         .current = {{"a.txt", 0}, {"d/b.txt", 0}}},
        {.description = "another cause of the same path is a problem of its own",
         .raised = {{"a.txt", "EACCES"}, {"a.txt", "EIO"}, {"d/b.txt", "rejected:quota"}},
         .told = {"+ a.txt EIO"},
         .current = {{"a.txt", 0}, {"d/b.txt", 0}, {"a.txt", 2}}},
        {.description = "a round cut short clears nothing it did not look at",
         .raised = {},
         .complete = false,
         .current = {{"a.txt", 0}, {"d/b.txt", 0}, {"a.txt", 2}}},
        {.description = "not raised again in a complete round: over",
         .raised = {{"a.txt", "EACCES"}},
         .kept = {"d/b.txt"},
         .told = {"- a.txt EIO"},
         .current = {{"a.txt", 0}, {"d/b.txt", 0}}},
        {.description = "kept stands; a path that went through is over at once",
         .raised = {},
         .kept = {"d/b.txt"},
         .cleared = {"a.txt"},
         .told = {"- a.txt EACCES"},
         .current = {{"d/b.txt", 0}}},
        {.description = "keeping a path with no problem raises nothing; the rest is over",
         .kept = {"d"},
         .told = {"- d/b.txt rejected:quota"},
         .current = {}},
        {.description = "back again: told again, since a new time",
         .raised = {{"a.txt", "EACCES"}},
         .told = {"+ a.txt EACCES"},
         .current = {{"a.txt", 7}}},
    };
    const auto start = std::chrono::system_clock::time_point{} + 1000h;
    Problems problems;
    for (std::size_t round = 0; round < steps.size(); ++round) {
        const Step& s = steps[round];
        SCOPED_TRACE(s.description);
        const auto now = start + round * 1min;
        std::vector<std::string> told;
        problems.beginRound();
        for (const auto& [path, cause] : s.raised) {
            if (problems.raise(path, cause, path + " " + cause, now)) {
                told.push_back("+ " + path + " " + cause);
            }
        }
        for (const auto& path : s.kept) {
            problems.keep(path);
        }
        for (const auto& path : s.cleared) {
            for (const Problem& p : problems.clear(path)) {
                told.push_back("- " + p.Path + " " + p.Cause);
            }
        }
        if (s.complete) {
            for (const Problem& p : problems.sweep()) {
                told.push_back("- " + p.Path + " " + p.Cause);
            }
        }
        EXPECT_EQ(told, s.told);
        std::vector<std::pair<std::string, int>> current;
        for (const Problem& p : problems.current()) {
            EXPECT_EQ(p.Message, p.Path + " " + p.Cause);
            current.emplace_back(p.Path, static_cast<int>((p.Since - start) / 1min));
        }
        EXPECT_EQ(current, s.current);
    }
}

TEST(CauseKey, NamesTheSystemCodeNeverTheText) {
    // Two failures of one kind whose texts name different temporaries.
    const base::Error first(base::ErrorKind::Io, "create /r/.vornlet/.vornlet.tmp.index-1a: Permission denied", 13);
    const base::Error second(base::ErrorKind::Io, "create /r/.vornlet/.vornlet.tmp.index-9f: Permission denied", 13);
    EXPECT_EQ(causeKey(first), causeKey(second));
    EXPECT_NE(causeKey(first), causeKey(base::Error(base::ErrorKind::Io, "x", 28)));
    EXPECT_EQ(causeKey(base::Error(base::ErrorKind::Busy, "held")), "busy");
    EXPECT_EQ(causeKey(base::Error(base::ErrorKind::Io, "changed since the scan")), "io");
    EXPECT_EQ(causeText(base::Error(base::ErrorKind::Io, "changed since the scan")), "changed since the scan");
}

// One planned download of a path over several rounds: what blocking() says
// to it, and whether it fails again.
struct Ask {
    std::string description;
    std::chrono::seconds at;  // since the first failure
    std::int64_t revision;    // of the remote record asked about
    std::optional<Obstacle> want;
    std::optional<Obstacle> failsWith;  // block() again with this
};

TEST(BlockedDownloads, WaitForTheObstacleOrANewVersion) {
    struct Case {
        std::string name;
        Obstacle first;
        std::vector<Ask> asks;
    };
    using std::chrono::seconds;
    const auto first = BlockedDownloads::kFirstWait;
    const std::vector<Case> cases = {
        {"a full disk waits, longer after every failure, up to the longest",
         Obstacle::Other,
         {
             {"at once", seconds(2), 1, Obstacle::Other, std::nullopt},
             {"just before the wait ends", first - seconds(1), 1, Obstacle::Other, std::nullopt},
             {"once it ends, tried again, and fails", first, 1, std::nullopt, Obstacle::Other},
             {"now twice as long", first + first * 2 - seconds(1), 1, Obstacle::Other, std::nullopt},
             {"then again", first + first * 2, 1, std::nullopt, Obstacle::Other},
             {"four times", first * 3 + first * 4 - seconds(1), 1, Obstacle::Other, std::nullopt},
         }},
        {"a new remote version is fetched at once, and waits only the first wait",
         Obstacle::Other,
         {
             {"same version waits", seconds(2), 1, Obstacle::Other, std::nullopt},
             {"new version fetched, fails", seconds(4), 2, std::nullopt, Obstacle::Other},
             {"first wait from then", seconds(4) + first - seconds(1), 2, Obstacle::Other, std::nullopt},
             {"over", seconds(4) + first, 2, std::nullopt, std::nullopt},
         }},
        {"a held file or an unwritable folder is checked every time",
         Obstacle::Unwritable,
         {
             {"check first", seconds(2), 1, Obstacle::Unwritable, std::nullopt},
             {"still to check", seconds(4), 1, Obstacle::Unwritable, Obstacle::Held},
             {"now held", seconds(6), 1, Obstacle::Held, std::nullopt},
             {"a new version is fetched", seconds(8), 2, std::nullopt, std::nullopt},
         }},
    };
    const auto start = BlockedDownloads::Clock::time_point{} + std::chrono::hours(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedDownloads blocked;
        blocked.block(FileEntry{"a.txt", 3, "d1", 1, false}, c.first, start);
        for (const Ask& a : c.asks) {
            SCOPED_TRACE(a.description);
            const FileEntry record{"a.txt", 3, a.revision == 1 ? "d1" : "d2", a.revision, false};
            EXPECT_EQ(blocked.blocking(record, start + a.at), a.want);
            if (a.failsWith) {
                blocked.block(record, *a.failsWith, start + a.at);
            }
        }
    }
    // The longest wait holds however often it failed.
    BlockedDownloads blocked;
    const FileEntry record{"a.txt", 3, "d1", 1, false};
    auto at = start;
    for (int i = 0; i < 20; ++i) {
        blocked.block(record, Obstacle::Other, at);
    }
    EXPECT_EQ(blocked.blocking(record, at + BlockedDownloads::kLongestWait - std::chrono::seconds(1)), Obstacle::Other);
    EXPECT_EQ(blocked.blocking(record, at + BlockedDownloads::kLongestWait), std::nullopt);
}

TEST(BlockedDownloads, WhatTheRoundNoLongerPlansIsForgotten) {
    const auto now = BlockedDownloads::Clock::time_point{} + std::chrono::hours(1);
    BlockedDownloads blocked;
    const FileEntry a{"a.txt", 1, "a", 1, false};
    const FileEntry b{"b.txt", 1, "b", 1, false};
    blocked.block(a, Obstacle::Other, now);
    blocked.block(b, Obstacle::Other, now);
    blocked.forgetUnasked();  // both were just blocked: asked in this round
    EXPECT_EQ(blocked.blocking(a, now), Obstacle::Other);
    blocked.forgetUnasked();  // b was not asked about
    EXPECT_EQ(blocked.blocking(b, now), std::nullopt);
    EXPECT_EQ(blocked.blocking(a, now), Obstacle::Other);
    blocked.unblock("a.txt");
    EXPECT_EQ(blocked.blocking(a, now), std::nullopt);
    EXPECT_TRUE(blocked.empty());
}

}  // namespace
}  // namespace vornlet::sync
