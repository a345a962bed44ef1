#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace vornlet::base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\nx\r\n", "x"},
        {"\xe3\x80\x80key\xe3\x80\x80", "key"},      // U+3000 ideographic space
        {"\xc2\xa0x\xc2\xa0", "x"},                  // U+00A0
        {"\xe2\x80\x83x", "x"},                      // U+2003 em space
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},            // a CJK character is not space
        {"\xff ", "\xff"},                           // invalid UTF-8 is kept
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

}  // namespace
}  // namespace vornlet::base
