#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vornlet::base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\nx\r\n", "x"},
        {"\xe3\x80\x80key\xe3\x80\x80", "key"},  // U+3000 ideographic space
        {"\xc2\xa0x\xc2\xa0", "x"},              // U+00A0
        {"\xe2\x80\x83x", "x"},                  // U+2003 em space
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},        // a CJK character is not space
        {"\xff ", "\xff"},                       // invalid UTF-8 is kept
        {"\xe3\x80\x80", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
    }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
    EXPECT_EQ(quote("ftp://x"), "\"ftp://x\"");
    EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
    EXPECT_EQ(quote("\xe4\xb8\xad"), "\"\xe4\xb8\xad\"");
    EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

TEST(EqualFold, AsciiOnly) {
    EXPECT_TRUE(equalFold("Session_Token", "session_token"));
    EXPECT_FALSE(equalFold("session_token", "session_tokens"));
    EXPECT_EQ(toLowerAscii("HTTPS://X"), "https://x");
}

// Console output is written in pieces; a character cut between two of them
// is held back until it is whole.
TEST(IncompleteUtf8Tail, OnlyTheStartOfACharacterThatCanStillEnd) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"abc", 0},
        {"\xC3", 1},        // é cut after its lead
        {"ab\xC3\xA9", 0},  // é whole
        {"\xE4\xB8", 2},    // 中 after two of three
        {"x\xE4", 1},
        {"\xE4\xB8\xAD", 0},  // 中 whole
        {"\xF0\x9F\x98", 3},  // 😀 after three of four
        {"\xF0\x9F", 2},
        {"\xF0\x9F\x98\x80", 0},
        {"\x80", 0},  // a stray continuation byte never ends anything
        {"\x80\x80\x80", 0},
        {"\xFF", 0},  // nor does a byte that cannot start one
        {"\xC3\xA9\xC3", 1},
    };
    for (const auto& [text, tail] : cases) {
        SCOPED_TRACE(quote(text));
        EXPECT_EQ(incompleteUtf8Tail(text), tail);
    }
}

// Console input arrives as UTF-16 in reads of any size.
TEST(Utf16Decoder, CarriesAHalfPairToTheNextRead) {
    struct Case {
        const char* what;
        std::vector<std::u16string> reads;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"plain", {u"ab", u"é中"}, {"ab", "\xC3\xA9\xE4\xB8\xAD"}},
        {"a pair in one read", {u"\xD83D\xDE00!"}, {"\xF0\x9F\x98\x80!"}},
        {"a pair split between reads", {u"x\xD83D", u"\xDE00y"}, {"x", "\xF0\x9F\x98\x80y"}},
        {"only the high half so far", {u"\xD83D", u"", u"\xDE00"}, {"", "", "\xF0\x9F\x98\x80"}},
        {"a high half followed by no low half",
         {u"\xD83D", u"a"},
         {"",
          "\xEF\xBF\xBD"
          "a"}},
        {"a lone low half",
         {u"\xDE00"
          u"b"},
         {"\xEF\xBF\xBD"
          "b"}},
        {"control keys pass as they are", {u"\x03\x1B[A\r"}, {"\x03\x1B[A\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Utf16Decoder decoder;
        std::vector<std::string> got;
        for (const auto& r : c.reads) {
            got.push_back(decoder.decode(r));
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace vornlet::base
