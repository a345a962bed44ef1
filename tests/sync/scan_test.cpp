// The local scan over real trees: walk order, exclusions, links, what cannot
// be read, names the index would not keep.
#include "internal/sync/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/strings.h"

#include "internal/platform/sha256.h"
#include "internal/sync/paths.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace vornlet::sync {
namespace {

namespace fs = std::filesystem;
using testing::onWindowsHost;
using testing::readAll;
using testing::TempDir;

std::string hexOf(const std::string& data) { return platform::sha256Hex(data).value(); }

std::vector<std::string> pathsOf(const std::vector<FileEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) {
        out.push_back(e.Path);
    }
    return out;
}

TEST(ScanDir, EmptyRoot) {
    TempDir root;
    auto got = ScanDir(root.str());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST(ScanDir, RecordsSizeAndDigest) {
    TempDir root;
    root.write("empty", "");
    root.write("abc", "abc");
    std::string big(3 * (1 << 20) + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 + (i >> 13));
    }
    root.write("big.bin", big);
    auto got = ScanDir(root.str());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0],
              (FileEntry{"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0, false}));
    EXPECT_EQ((*got)[1].Path, "big.bin");
    EXPECT_EQ((*got)[1].Size, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ((*got)[1].SHA256, hexOf(big));
    EXPECT_EQ((*got)[2],
              (FileEntry{"empty", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0, false}));
}

TEST(ScanDir, WalkOrderExclusionsAndTemporaries) {
    TempDir root;
    for (const char* rel : {
             // order: the name "a" sorts before "a.txt"; bytes, not letters
             "a.txt",
             "a/b.txt",
             "B.txt",
             "a/Z",
             "a/c/d",
             "\xc3\xa9t\xc3\xa9",
             // excluded
             "build/x.o",
             ".env.production",
             ".git/config",
             ".vornlet/index.json",
             "node_modules/m/i.js",
             ".config/gcloud/creds",
             ".DS_Store",
             ".envs/e",
             // scanned although close to an excluded name
             "src/build/x.o",
             ".gitignore",
             ".github/ci.yml",
             ".config/app.json",
             "sub/.DS_Store",
             "build.gradle",
             "sub/.env",
             // temporaries: our marker anywhere is skipped, a download's name is not ours
             ".vornlet.tmp.123",
             "a/c/.vornlet.tmp.x",
             "x.txt.vornlet.dl.tmp",
             ".vornlet.tmp.dir/f",
         }) {
        root.write(rel, rel);
    }
    root.write("build2", "build2");
    fs::create_directories(root / "emptydir");
    // A top-level file named exactly as a directory entry is excluded.
    TempDir second;
    second.write("build", "x");
    second.write("vendor", "y");
    second.write("venvx", "z");

    auto got = ScanDir(root.str());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pathsOf(*got), (std::vector<std::string>{
                                 ".config/app.json", ".github/ci.yml", ".gitignore", ".vornlet.tmp.dir/f", "B.txt",
                                 "a/Z", "a/b.txt", "a/c/d", "a.txt", "build.gradle", "build2", "src/build/x.o",
                                 "sub/.DS_Store", "sub/.env", "x.txt.vornlet.dl.tmp", "\xc3\xa9t\xc3\xa9"}));
    for (const auto& e : *got) {
        EXPECT_EQ(e.Revision, 0);
        EXPECT_FALSE(e.Deleted);
        EXPECT_EQ(e.SHA256, hexOf(e.Path)) << e.Path;
        EXPECT_EQ(e.Size, static_cast<std::int64_t>(e.Path.size()));
    }

    auto got2 = ScanDir(second.str());
    ASSERT_TRUE(got2) << got2.error().message();
    EXPECT_EQ(pathsOf(*got2), (std::vector<std::string>{"venvx"}));
}

TEST(ScanDir, LinksAndSpecialFilesAreSkippedNotFollowed) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links and FIFOs (tests/platform covers junctions)";
    }
    TempDir outside;
    outside.write("secret.txt", "secret");
    outside.write("dir/inner.txt", "inner");
    TempDir root;
    root.write("real.txt", "real");
    root.write("sub/keep.txt", "keep");
    fs::create_symlink(outside / "secret.txt", root / "link-to-file");
    fs::create_directory_symlink(outside / "dir", root / "link-to-dir");
    fs::create_directory_symlink(root / "sub", root / "sub/loop");
    fs::create_symlink(root / "missing", root / "dangling");
    const std::string fifo = (root / "pipe").string();
    ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);

    auto got = ScanDir(root.str());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pathsOf(*got), (std::vector<std::string>{"real.txt", "sub/keep.txt"}));
}

TEST(ScanDir, RootGivenThroughALinkIsWalked) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "symbolic links";
    }
    TempDir root;
    root.write("d/f", "f");
    TempDir holder;
    fs::create_directory_symlink(fs::path(root.str()), holder / "root-link");
    auto got = ScanDir((holder / "root-link").string());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pathsOf(*got), (std::vector<std::string>{"d/f"}));
}

TEST(ScanDir, RootErrors) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "names the POSIX error texts";
    }
    TempDir root;
    const std::string missing = root.str() + "/nope";
    auto got = ScanDir(missing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::NotFound);
    EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");

    root.write("file", "x");
    got = ScanDir(root.str() + "/file");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "open " + root.str() + "/file: Not a directory");
}

// What one scan could not read is set aside with why, and the rest of the
// tree is scanned: a file without read permission, a folder that cannot be
// listed. Root reads past permission bits, so the scan runs in a child as an
// unprivileged user. ScanDir keeps to its first error.
TEST(ScanTree, WhatCannotBeReadIsSetAsideAndTheRestIsScanned) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "POSIX permission bits";
    }
    TempDir root;
    root.write("a.txt", "a");
    root.write("closed/in.txt", "i");
    root.write("locked.txt", "l");
    root.write("z/z.txt", "z");
    fs::permissions(root / "closed", fs::perms::none);
    fs::permissions(root / "locked.txt", fs::perms::none);
    auto got = testing::runInChild({.unprivileged = true}, [&] {
        std::string out;
        auto scan = ScanTree(root.str());
        if (!scan) {
            return "scan failed: " + scan.error().message();
        }
        for (const auto& f : scan->Files) {
            out += "file " + f.Path + "\n";
        }
        for (const auto& u : scan->Unreadable) {
            out += "unreadable " + u.Path + ": " + u.Error.message() + "\n";
        }
        auto list = ScanDir(root.str());
        out += "ScanDir: " + (list ? std::string("no error") : list.error().message());
        return out;
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got,
              "file a.txt\nfile z/z.txt\n"
              "unreadable closed: open " +
                  root.str() +
                  "/closed: Permission denied\n"
                  "unreadable locked.txt: open " +
                  root.str() +
                  "/locked.txt: Permission denied\n"
                  "ScanDir: open " +
                  root.str() + "/closed: Permission denied");
}

// Build tools create and remove files all the time: one that is listed and
// gone before it is opened is set aside as missing, never the end of the
// scan. Many scans race a thread that keeps removing and making files.
TEST(ScanTree, FilesThatVanishWhileScannedAreSetAside) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "a file removed there stays until its last handle closes";
    }
    TempDir root;
    root.write("keep.txt", "k");
    constexpr int kFiles = 64;
    for (int i = 0; i < kFiles; ++i) {
        root.write("churn/f" + std::to_string(i), "x");
    }
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; !done.load(); i = (i + 1) % kFiles) {
            const fs::path p = root / ("churn/f" + std::to_string(i));
            std::error_code ec;
            fs::remove(p, ec);
            std::ofstream(p) << "x";
        }
    });
    int vanished = 0;
    std::string failure;
    // Until the race has been met a few times; a scan takes well under a
    // millisecond here, so this ends quickly.
    for (int scans = 0; scans < 20000 && vanished < 5 && failure.empty(); ++scans) {
        auto scan = ScanTree(root.str());
        if (!scan) {
            failure = scan.error().message();
            break;
        }
        for (const auto& u : scan->Unreadable) {
            if (u.Error.kind() != base::ErrorKind::NotFound || !u.Path.starts_with("churn/")) {
                failure = u.Path + ": " + u.Error.message();
            }
            ++vanished;
        }
        if (std::none_of(scan->Files.begin(), scan->Files.end(),
                         [](const FileEntry& f) { return f.Path == "keep.txt"; })) {
            failure = "keep.txt was not scanned";
        }
    }
    done = true;
    churn.join();
    EXPECT_EQ(failure, "");
    EXPECT_GE(vanished, 5) << "the race between listing and opening was not met";
}

// A name the index would not keep is set aside, never scanned: the round
// would upload it, forget it and upload it again as new.
TEST(ScanTree, NamesTheIndexWouldNotKeepAreSetAside) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "a colon or a backslash cannot be part of a Windows name";
    }
    TempDir root;
    for (const char* rel : {"C:notes.txt", "D:dir/in.txt", "\\lead", "trail\\", "a\\\\b", "a\\..\\b", "a\\.\\b",
                            "ok\\fine.txt", "sub/C:inner.txt", "sub/x\\\\y", "plain.txt"}) {
        root.write(rel, rel);
    }
    auto scan = ScanTree(root.str());
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(pathsOf(scan->Files), (std::vector<std::string>{"ok\\fine.txt", "plain.txt", "sub/C:inner.txt"}));
    std::vector<std::string> skipped;
    for (const auto& u : scan->Unindexable) {
        skipped.push_back(u.Name);
        EXPECT_EQ(u.Reason, whyNotIndexed("C:x")) << u.Name;
    }
    EXPECT_EQ(skipped,
              (std::vector<std::string>{base::quote("C:notes.txt"), base::quote("D:dir"), base::quote("\\lead"),
                                        base::quote("a\\..\\b"), base::quote("a\\.\\b"), base::quote("a\\\\b"),
                                        base::quote("sub/x\\\\y"), base::quote("trail\\")}));
}

// A file even root may not read: write-only kernel settings. This runs the
// open-failure path whatever our privileges are, where the host has it.
TEST(ScanDir, UnreadableKernelFileEndsTheScan) {
    if (onWindowsHost()) {
        GTEST_SKIP() << "Linux's /proc";
    }
    const std::string dir = "/proc/sys/vm";
    std::error_code ec;
    if (!fs::exists(dir + "/compact_memory", ec) || std::ifstream(dir + "/compact_memory").is_open()) {
        GTEST_SKIP() << "no write-only file in " << dir;
    }
    auto got = ScanDir(dir);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::Io);
    EXPECT_EQ(got.error().message(), "open " + dir + "/compact_memory: Permission denied");
}

}  // namespace
}  // namespace vornlet::sync
