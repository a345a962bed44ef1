// The rules each system's file names follow, and the Windows forms the
// Windows layer relies on: pure, so tried on every system.
#include "internal/platform/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/reparse.h"
#include "internal/platform/winpath.h"

namespace vornlet::platform {
namespace {

constexpr NameRules kPosix{};
constexpr NameRules kWindows{true, true};

TEST(NameRules, WhatWindowsRefusesAndPosixTakes) {
    const std::string device = "名称是 Windows 保留的设备名";
    const std::string trailing = "名称以点或空格结尾，Windows 无法保存";
    const std::string character = "名称含有 Windows 文件名不允许的字符（< > : \" | ? * \\）";
    const std::string control = "名称含有控制字符";
    struct Case {
        std::string name;
        std::string why;  // under the Windows rules; empty: a name
    };
    const std::vector<Case> cases = {
        {"CON", device},        {"con", device},      {"Con.txt", device},     {"nul.tar.gz", device},
        {"AUX", device},        {"prn.c", device},    {"COM1", device},        {"com9.log", device},
        {"LPT5", device},       {"lpt1.txt", device}, {"COM\xC2\xB9", device}, {"LPT\xC2\xB3.x", device},
        {"CON .txt", device},   {"CONIN$", device},   {"conout$.x", device},   {"COM0", ""},
        {"COM10", ""},          {"LPT", ""},          {"CONSOLE", ""},         {"nul-ish", ""},
        {"x.con", ""},          {"auxiliary.c", ""},  {"trail.", trailing},    {"trail ", trailing},
        {"..x.", trailing},     {".hidden", ""},      {"a b.txt", ""},         {"a<b", character},
        {"a>b", character},     {"a:b", character},   {"a\"b", character},     {"a|b", character},
        {"a?b", character},     {"a*b", character},   {"a\\b", character},     {"a\001b", control},
        {"tab\there", control}, {"del\x7F", control}, {"ünï €", ""},           {"日本語.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whyNotAName(c.name, kWindows), c.why);
        EXPECT_EQ(whyNotAName(c.name, kPosix), "");
    }
}

TEST(NameRules, KeysFoldLetterCaseOnlyWhereNamesDo) {
    EXPECT_EQ(nameKey("Docs/ReadMe.MD", kWindows), "docs/readme.md");
    EXPECT_EQ(nameKey("Docs/ReadMe.MD", kPosix), "Docs/ReadMe.MD");
    // ASCII only, as the exclusion list and the marker need: other letters
    // are left as they are.
    EXPECT_EQ(nameKey("ÄÖ", kWindows), "ÄÖ");
}

TEST(WindowsFileType, FromAttributesAndTag) {
    constexpr std::uint32_t kDirectory = 0x10, kArchive = 0x20, kDevice = 0x40, kReparse = 0x400;
    struct Case {
        const char* what;
        std::uint32_t attributes;
        std::uint32_t tag;
        FileType want;
    };
    const std::vector<Case> cases = {
        {"file", kArchive, 0, FileType::Regular},
        {"folder", kDirectory, 0, FileType::Directory},
        {"device", kDevice, 0, FileType::Other},
        {"symbolic link to a file", kArchive | kReparse, 0xA000000C, FileType::Symlink},
        {"symbolic link to a folder", kDirectory | kReparse, 0xA000000C, FileType::Symlink},
        {"junction", kDirectory | kReparse, 0xA0000003, FileType::Symlink},
        {"Linux-subsystem link (a name surrogate)", kArchive | kReparse, 0xA000001D, FileType::Symlink},
        {"another name surrogate", kDirectory | kReparse, 0xA0001234, FileType::Symlink},
        {"Linux-subsystem socket", kArchive | kReparse, 0x80000023, FileType::Other},
        {"Linux-subsystem FIFO", kArchive | kReparse, 0x80000024, FileType::Other},
        {"Linux-subsystem character device", kArchive | kReparse, 0x80000025, FileType::Other},
        {"Linux-subsystem block device", kArchive | kReparse, 0x80000026, FileType::Other},
        {"deduplicated file", kArchive | kReparse, 0x80000013, FileType::Regular},
        {"file kept in the cloud", kArchive | kReparse, 0x9000001A, FileType::Regular},
        {"a tag without the reparse attribute counts for nothing", kArchive, 0xA000000C, FileType::Regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windowsFileType(c.attributes, c.tag), c.want);
    }
}

TEST(ExtendedLengthPath, Forms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Users\\u\\proj\\.vornlet\\index.json", "\\\\?\\C:\\Users\\u\\proj\\.vornlet\\index.json"},
        {"c:/mixed\\seps/f", "\\\\?\\c:\\mixed\\seps\\f"},
        {"C:\\", "\\\\?\\C:\\"},
        {"\\\\server\\share\\dir\\f", "\\\\?\\UNC\\server\\share\\dir\\f"},
        {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
        {"relative\\f", "relative\\f"},
        {"C:relative", "C:relative"},
        {"\\rooted", "\\rooted"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(extendedLengthPath(in), want);
    }
}

}  // namespace
}  // namespace vornlet::platform
