// A digest holds its text exactly, whatever a peer sent: the usual form as
// bytes, anything else as given, and the two never mistaken for each other.
#include "internal/sync/digest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vornlet::sync {
namespace {

const std::string kLower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string s) {
    for (char& c : s) {
        c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return s;
}

TEST(Digest, KeepsEveryTextExactly) {
    struct Case {
        const char* what;
        std::string text;
    };
    std::string withNul = kLower;
    withNul[10] = '\0';
    const std::vector<Case> cases = {
        {.what = "empty", .text = ""},
        {.what = "the usual form", .text = kLower},
        {.what = "all zero", .text = std::string(64, '0')},
        {.what = "upper case", .text = upper(kLower)},
        {.what = "one upper-case digit", .text = "E" + kLower.substr(1)},
        {.what = "one character short", .text = kLower.substr(1)},
        {.what = "one character more", .text = kLower + "0"},
        {.what = "not hex at the end", .text = kLower.substr(0, 63) + "g"},
        {.what = "a NUL inside", .text = withNul},
        {.what = "a short fake", .text = "abc"},
        {.what = "quotes, escapes and UTF-8", .text = "x\"y\\z <&> \xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Digest d(c.text);
        EXPECT_EQ(d.str(), c.text);
        EXPECT_EQ(d.size(), c.text.size());
        EXPECT_EQ(d.empty(), c.text.empty());
        Digest::Spelled room;
        EXPECT_EQ(d.view(room), c.text);
        EXPECT_TRUE(d == c.text);
        EXPECT_TRUE(d == std::string_view(c.text));
        EXPECT_TRUE(d == Digest(c.text));
        std::ostringstream out;
        out << d;
        EXPECT_EQ(out.str(), c.text);

        Digest copy = d;
        EXPECT_EQ(copy, d);
        Digest moved = std::move(copy);
        EXPECT_EQ(moved.str(), c.text);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from digest is empty
        Digest assigned("something else");
        assigned = moved;
        EXPECT_EQ(assigned.str(), c.text);
        assigned = Digest(kLower);
        EXPECT_EQ(assigned.str(), kLower);
    }
}

// Texts compare as bytes: the same value in upper case, a prefix, or the
// same text one byte longer is another digest.
TEST(Digest, ComparesAsBytes) {
    struct Case {
        const char* what;
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {.what = "the same usual form", .a = kLower, .b = kLower, .equal = true},
        {.what = "the same value in upper case", .a = kLower, .b = upper(kLower), .equal = false},
        {.what = "the same upper-case text", .a = upper(kLower), .b = upper(kLower), .equal = true},
        {.what = "last digit differs", .a = kLower, .b = kLower.substr(0, 63) + "4", .equal = false},
        {.what = "first digit differs", .a = kLower, .b = "f" + kLower.substr(1), .equal = false},
        {.what = "a prefix", .a = kLower, .b = kLower.substr(0, 32), .equal = false},
        {.what = "empty and usual", .a = "", .b = kLower, .equal = false},
        {.what = "empty and empty", .a = "", .b = "", .equal = true},
        {.what = "short fakes", .a = "abc", .b = "abd", .equal = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Digest a(c.a);
        const Digest b(c.b);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        EXPECT_EQ(a != b, !c.equal);
        EXPECT_EQ(a == c.b, c.equal);
        EXPECT_EQ(c.b == a, c.equal);
        EXPECT_EQ(a == c.b.c_str(), c.equal);
    }
}

TEST(Digest, OfBytesSpellsLowerCaseHex) {
    Digest::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
    }
    const Digest d = Digest::ofBytes(bytes);
    const std::string want =
        "052a4f74"
        "99bee308"
        "2d52779c"
        "c1e60b30"
        "557a9fc4"
        "e90e3358"
        "7da2c7ec"
        "11365b80";
    EXPECT_EQ(d.str(), want);
    EXPECT_EQ(d, Digest(want));
}

}  // namespace
}  // namespace vornlet::sync
