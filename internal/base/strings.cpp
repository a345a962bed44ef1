#include "internal/base/strings.h"

#include <array>
#include <cstdio>

namespace vornlet::base {

long decodeUtf8(std::string_view s, std::size_t& len) {
    len = 1;
    if (s.empty()) {
        return -1;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return b0;
    }
    std::size_t need = 0;
    long cp = 0;
    long min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (s.size() < need + 1) {
        return -1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    len = need + 1;
    return cp;
}

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        // ASCII runs are the common case in file names.
        if (static_cast<unsigned char>(s.front()) < 0x80) {
            s.remove_prefix(1);
            continue;
        }
        std::size_t len = 0;
        if (decodeUtf8(s, len) < 0) {
            return false;
        }
        s.remove_prefix(len);
    }
    return true;
}

namespace {

bool isUnicodeSpace(long cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the last UTF-8 sequence of `s` if it is valid, else 0.
std::size_t lastRuneStart(std::string_view s) {
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        const auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xC0) != 0x80) {
            return s.size() - back;
        }
    }
    return s.size() - 1;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 0;
        const long cp = decodeUtf8(s, len);
        if (cp < 0 || !isUnicodeSpace(cp)) {
            break;
        }
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        const std::size_t start = lastRuneStart(s);
        std::size_t len = 0;
        const long cp = decodeUtf8(s.substr(start), len);
        if (cp < 0 || start + len != s.size() || !isUnicodeSpace(cp)) {
            break;
        }
        s.remove_suffix(len);
    }
    return s;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::array<char, 32> buf{};
    while (!s.empty()) {
        std::size_t len = 0;
        const long cp = decodeUtf8(s, len);
        if (cp < 0) {
            std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned char>(s[0]));
            out += buf.data();
        } else if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x20 || cp == 0x7F) {
            switch (cp) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned>(cp));
                    out += buf.data();
            }
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
            std::snprintf(buf.data(), buf.size(), "\\u%04lx", cp);
            out += buf.data();
        } else {
            out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
    }
    out.push_back('"');
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

std::size_t incompleteUtf8Tail(std::string_view s) {
    const std::size_t limit = s.size() < 3 ? s.size() : 3;
    for (std::size_t back = 1; back <= limit; ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) {
            continue;  // a continuation byte: look further back for the lead
        }
        std::size_t need = 0;
        if ((c & 0xE0) == 0xC0) {
            need = 2;
        } else if ((c & 0xF0) == 0xE0) {
            need = 3;
        } else if ((c & 0xF8) == 0xF0) {
            need = 4;
        }
        return need > back ? back : 0;
    }
    return 0;
}

namespace {

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string Utf16Decoder::decode(std::u16string_view units) {
    std::string out;
    out.reserve(units.size() * 3);
    for (const char16_t u : units) {
        if (high_ != 0) {
            const char16_t high = high_;
            high_ = 0;
            if (isLowSurrogate(u)) {
                appendUtf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
                continue;
            }
            appendUtf8(out, kReplacement);
        }
        if (isHighSurrogate(u)) {
            high_ = u;
        } else if (isLowSurrogate(u)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

}  // namespace vornlet::base
