// The store's workspace helpers against a real temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "devserver/workspace.h"
#include "tests/support/temp_dir.h"

namespace vornlet::devserver {
namespace {

namespace fs = std::filesystem;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A descriptor handed to a directory stream is closed however that ends:
// with the stream, or at once when no stream can be made of it.
TEST(DevserverWorkspace, ADescriptorGivenToADirectoryStreamIsClosedOnEveryWayOut) {
    testing::TempDir tmp;
    const fs::path root = testing::hostPath(tmp.str());
    fs::create_directories(root / "d");
    std::ofstream(root / "d" / "x") << "x";
    std::ofstream(root / "f") << "f";
    struct Row {
        const char* description = "";
        const char* name = "";
        std::vector<std::string> names = {};  // when it is listed
        std::string error = {};               // when it is not
    };
    const std::vector<Row> rows = {
        {.description = "a directory, listed", .name = "d", .names = {".", "..", "x"}},
        {.description = "a file, refused", .name = "f", .error = "list f: Not a directory"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.description);
        UniqueFd fd(::open((root / r.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        const int number = fd.get();
        {
            auto dir = UniqueDir::adopt(std::move(fd), r.name);
            if (r.error.empty()) {
                ASSERT_TRUE(dir) << dir.error().message();
                auto names = dir->names();
                ASSERT_TRUE(names) << names.error().message();
                std::sort(names->begin(), names->end());
                EXPECT_EQ(*names, r.names);
                EXPECT_TRUE(isOpen(number));
            } else {
                ASSERT_FALSE(dir);
                EXPECT_EQ(dir.error().message(), r.error);
                EXPECT_EQ(dir.error().sysCode(), ENOTDIR);
            }
        }
        EXPECT_FALSE(isOpen(number)) << "descriptor " << number << " left open";
    }
}

}  // namespace
}  // namespace vornlet::devserver
