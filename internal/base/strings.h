// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace vornlet::base {

// Removes white space at both ends, white space as Unicode defines it
// (ASCII blanks and line ends, NEL, NBSP, the Zs spaces, U+2028, U+2029,
// U+3000 ...). Invalid UTF-8 is never trimmed.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// A double-quoted rendering of `s` for messages: quotes, backslashes, control
// characters and invalid UTF-8 are escaped; printable text (Chinese included)
// stays as it is.
[[nodiscard]] std::string quote(std::string_view s);

// Compares two texts without regard to ASCII letter case.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

[[nodiscard]] std::string toLowerAscii(std::string_view s);
// One ASCII letter in lower case; any other byte as it is.
[[nodiscard]] constexpr char lowerAscii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// sets `len` to the bytes used; an invalid sequence gives -1 with len 1.
[[nodiscard]] long decodeUtf8(std::string_view s, std::size_t& len);

// True when all of `s` is well-formed UTF-8 (no surrogates, no overlong
// forms, nothing past U+10FFFF).
[[nodiscard]] bool validUtf8(std::string_view s);

// How many bytes at the end of `s` begin a UTF-8 character that is not
// complete yet: 0 when the text ends on a character boundary, or on bytes
// that can never become a character. Output that is written in pieces
// holds these back until the rest arrives.
[[nodiscard]] std::size_t incompleteUtf8Tail(std::string_view s);

// Converts UTF-16 text that arrives in pieces (console reads) to UTF-8. A
// high surrogate that ends one piece is carried over to the next, so that a
// character split between two reads arrives whole; a surrogate without its
// other half becomes U+FFFD.
class Utf16Decoder {
public:
    [[nodiscard]] std::string decode(std::u16string_view units);

private:
    char16_t high_ = 0;
};

}  // namespace vornlet::base
