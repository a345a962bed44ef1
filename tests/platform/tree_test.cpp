#include "internal/platform/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "tests/platform/temp_root.h"

namespace vornlet::platform {
namespace {

using testing::hostPath;
using testing::TempRoot;
namespace fs = std::filesystem;

// Host-form paths beside '/'-separated relative ones, in byte order of the
// UTF-8 names (so "Z" before "a" before "é", whatever the system's own
// collation).
TEST(WalkTreeHost, PathsInHostFormRelativePathsWithSlashes) {
    TempRoot root;
    root.write("a/y.txt", "1");
    root.write("Z.txt", "2");
    root.write("é/x", "3");
    root.write("a.txt", "4");
    struct Seen {
        std::string path;
        std::string rel;
        std::string name;
        FileType type;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    std::string content;
    std::vector<char> buf(2);
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (!e.isRoot) {
            seen.push_back({std::string(e.path), std::string(e.relPath), std::string(e.name), e.type});
        }
        if (e.type == FileType::Regular) {
            auto r = readTreeFile(e, buf, [&](std::string_view piece) { content.append(piece); });
            EXPECT_TRUE(r) << r.error().message();
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    const std::vector<Seen> want = {
        {joinPath(root.str(), "Z.txt"), "Z.txt", "Z.txt", FileType::Regular},
        {joinPath(root.str(), "a"), "a", "a", FileType::Directory},
        {joinPath(root.str(), "a/y.txt"), "a/y.txt", "y.txt", FileType::Regular},
        {joinPath(root.str(), "a.txt"), "a.txt", "a.txt", FileType::Regular},
        {joinPath(root.str(), "é"), "é", "é", FileType::Directory},
        {joinPath(root.str(), "é/x"), "é/x", "x", FileType::Regular},
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(content, "2143");
}

TEST(WalkTreeHost, LinksAreReportedNotEntered) {
    TempRoot root;
    TempRoot outside;
    outside.write("secret/s", "x");
    std::error_code ec;
    fs::create_directory_symlink(hostPath(outside.sub("secret")), hostPath(root.sub("dirlink")), ec);
    if (ec) {
        GTEST_SKIP() << "this account cannot make links: " << ec.message();
    }
    std::vector<std::string> seen;
    auto st = walkTree(root.str(), [&](const TreeEntry& e) -> base::Result<WalkAction> {
        if (!e.isRoot) {
            seen.push_back(std::string(e.relPath) + (e.type == FileType::Symlink ? " link" : " other"));
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(seen, std::vector<std::string>{"dirlink link"});
}

TEST(WalkTreeHost, MissingRootIsNotFound) {
    TempRoot root;
    auto st = walkTree(root.sub("absent"), [](const TreeEntry&) -> base::Result<WalkAction> {
        return WalkAction::Continue;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), base::ErrorKind::NotFound) << st.error().message();
}

}  // namespace
}  // namespace vornlet::platform
