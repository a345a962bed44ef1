#include "internal/base/json_fast.h"

#include <limits>

namespace vornlet::base {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool FastJsonReader::take(char c) {
    skipSpace();
    if (p_ < end_ && *p_ == c) {
        ++p_;
        return true;
    }
    return false;
}

bool FastJsonReader::takeNull() {
    skipSpace();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
        p_ += 4;
        return true;
    }
    return false;
}

bool FastJsonReader::readHex4(unsigned& out) {
    if (end_ - p_ < 4) {
        return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p_++;
        unsigned v = 0;
        if (c >= '0' && c <= '9') {
            v = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        out = (out << 4) | v;
    }
    return true;
}

bool FastJsonReader::readString(std::string& out) {
    if (!take('"')) {
        return false;
    }
    for (;;) {
        // Plain ASCII goes over in runs.
        const char* run = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                break;
            }
            ++p_;
        }
        out.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) {
            return false;
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) {
            return false;  // control characters must be escaped
        }
        if (c >= 0x80) {
            // Well-formed UTF-8 only, as the JSON library demands.
            std::size_t len = 0;
            if (decodeUtf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), len) < 0) {
                return false;
            }
            out.append(p_, len);
            p_ += len;
            continue;
        }
        // A backslash.
        if (++p_ == end_) {
            return false;
        }
        switch (*p_++) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                unsigned cp = 0;
                // Surrogates (pairs, or lone ones the library refuses) are left
                // to the library.
                if (!readHex4(cp) || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    return false;
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
}

bool FastJsonReader::readInt64(std::int64_t& out) {
    skipSpace();
    const bool negative = p_ < end_ && *p_ == '-';
    const char* q = negative ? p_ + 1 : p_;
    if (q == end_ || !isDigit(*q)) {
        return false;
    }
    // A leading zero stands alone, as JSON demands.
    if (*q == '0' && q + 1 < end_ && isDigit(q[1])) {
        return false;
    }
    std::uint64_t magnitude = 0;
    int digits = 0;
    for (; q < end_ && isDigit(*q); ++q) {
        if (++digits > 19) {
            return false;  // beyond 64 bits here; the library reads it otherwise
        }
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    // Fractions and exponents make a number the integer fields refuse.
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) {
        return false;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) {
            return false;
        }
        out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > kMax) {
            return false;
        }
        out = static_cast<std::int64_t>(magnitude);
    }
    p_ = q;
    return true;
}

bool FastJsonReader::readBool(bool& out) {
    skipSpace();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "true") {
        p_ += 4;
        out = true;
        return true;
    }
    if (end_ - p_ >= 5 && std::string_view(p_, 5) == "false") {
        p_ += 5;
        out = false;
        return true;
    }
    return false;
}

bool FastJsonReader::skipValue() {
    // The containers still open, innermost last. Keys inside need no
    // duplicate check: nothing in a stepped-over value is used.
    std::string open;
    std::string scratch;
    auto key = [&] {
        scratch.clear();
        return readString(scratch) && take(':');
    };
    for (;;) {
        skipSpace();
        if (p_ == end_) {
            return false;
        }
        const char c = *p_;
        if (c == '{' || c == '[') {
            ++p_;
            if (!take(c == '{' ? '}' : ']')) {
                open.push_back(c);
                if (c == '{' && !key()) {
                    return false;
                }
                continue;  // the first item's value
            }
        } else if (c == '"') {
            scratch.clear();
            if (!readString(scratch)) {
                return false;
            }
        } else if (c == 't' || c == 'f') {
            bool b = false;
            if (!readBool(b)) {
                return false;
            }
        } else if (c == 'n') {
            if (!takeNull()) {
                return false;
            }
        } else {
            std::int64_t n = 0;
            if (!readInt64(n)) {
                return false;
            }
        }
        // A value is complete: on to the next item, or out of containers.
        for (;;) {
            if (open.empty()) {
                return true;
            }
            if (take(',')) {
                if (open.back() == '{' && !key()) {
                    return false;
                }
                break;
            }
            if (!take(open.back() == '{' ? '}' : ']')) {
                return false;
            }
            open.pop_back();
        }
    }
}

}  // namespace vornlet::base
