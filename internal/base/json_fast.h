// A quick path for the large, regular documents read every sync round (the
// manifest, the stored index) and the reply to every request.
//
// parseFirstJson builds a document tree with nlohmann-json, whose reader
// takes 6 to 15 ms per MiB here, and the FieldDecoder then copies every value
// out of the tree: for 10,000 files that was a third of a no-op round's CPU
// time. The reader below takes the records straight from the text, for a
// subset of JSON: strings (escapes and UTF-8 included, except \u escapes of
// surrogates), integers within 64 bits, true, false, null, objects and
// arrays. On anything else it declines, and nothing it read may be used: the
// caller then reads the text the usual way, whose result and errors stand.
// Where it does not decline, it gives exactly what parseFirstJson and the
// FieldDecoder give (the reading rules in json.h), which a fuzz target
// checks on arbitrary input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"

namespace vornlet::base {

class FastJsonReader {
public:
    explicit FastJsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Each reads one token after white space; false when the text holds
    // something else (nothing is then consumed that matters: the reading is
    // given up).
    [[nodiscard]] bool take(char c);
    [[nodiscard]] bool takeNull();
    // Appends the string's text to `out`.
    [[nodiscard]] bool readString(std::string& out);
    [[nodiscard]] bool readInt64(std::int64_t& out);
    [[nodiscard]] bool readBool(bool& out);
    // Steps over one value of the subset, of any type.
    [[nodiscard]] bool skipValue();
    // How many bytes of the text are left to read.
    [[nodiscard]] std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

    // Reads the members of an object whose '{' has been taken: for each, its
    // key, then `member(key)`, which must read the value; false when the
    // text leaves the subset or `member` fails.
    //
    // A key that comes twice in one object declines: the document tree keeps
    // one member per key, the last value at the first one's place, so member
    // order and thus which of two differently cased keys wins would differ.
    template <class Member>
    [[nodiscard]] bool members(Member&& member) {
        if (take('}')) {
            return true;
        }
        const std::size_t base = keys_.size();
        std::string key;
        bool ok = false;
        for (;;) {
            key.clear();
            if (!readString(key) || !take(':')) {
                break;
            }
            if (std::find(keys_.begin() + static_cast<std::ptrdiff_t>(base), keys_.end(), key) != keys_.end()) {
                break;
            }
            keys_.push_back(key);
            if (!member(std::string_view(key))) {
                break;
            }
            if (take(',')) {
                continue;
            }
            ok = take('}');
            break;
        }
        keys_.resize(base);
        return ok;
    }

private:
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    [[nodiscard]] bool readHex4(unsigned& out);

    const char* p_;
    const char* end_;
    std::vector<std::string> keys_;  // of the objects being read, outermost first
};

// One record: an object, or null (which leaves the record as it is). Each
// member whose key names one of `keys` (exactly, else without regard to
// letter case, as in FieldDecoder) is read by `field(i, in)`, i its place in
// `keys`, which must read the value; unknown members are stepped over and
// null values leave the field. False when the text leaves the subset or
// `field` declines.
template <class Field>
[[nodiscard]] bool readFastRecord(FastJsonReader& in, std::span<const std::string_view> keys, Field&& field) {
    if (in.takeNull()) {
        return true;
    }
    if (!in.take('{')) {
        return false;
    }
    return in.members([&](std::string_view key) {
        std::size_t k = keys.size();
        for (std::size_t i = 0; i < keys.size() && k == keys.size(); ++i) {
            k = keys[i] == key ? i : k;
        }
        for (std::size_t i = 0; i < keys.size() && k == keys.size(); ++i) {
            k = equalFold(keys[i], key) ? i : k;
        }
        if (k == keys.size()) {
            return in.skipValue();
        }
        if (in.takeNull()) {
            return true;
        }
        return field(k, in);
    });
}

// After this many items, a long list's length is guessed from the text
// left: a list that grows by doubling holds up to twice its entries at once
// while it moves, and keeps up to twice the room it needs.
inline constexpr std::size_t kFastListSample = 64;

// Makes room in `out` for the items that `left` bytes of text hold, when
// `items` items took `used` bytes.
template <class T>
void makeFastListRoom(std::vector<T>& out, std::size_t items, std::size_t used, std::size_t left) {
    if (used == 0) {
        return;
    }
    // Records of one list are alike in size; an eighth more covers the
    // difference of their lengths, and a longer list still grows. A record
    // is taken to be no shorter than kMinRecordBytes, so that a list of
    // empty items cannot make room for far more than it holds.
    constexpr std::size_t kMinRecordBytes = 32;
    const std::size_t perItem = std::max(used / items, kMinRecordBytes);
    const std::size_t more = left / perItem;
    out.reserve(out.size() + more + more / 8 + 16);
}

// An array of records read by `item` (which reads one, null included), or
// null; appends to `out`.
template <class T, class Item>
[[nodiscard]] bool readFastList(FastJsonReader& in, std::vector<T>& out, Item&& item) {
    if (in.takeNull()) {
        return true;
    }
    if (!in.take('[')) {
        return false;
    }
    if (in.take(']')) {
        return true;
    }
    const std::size_t first = out.size();
    const std::size_t start = in.remaining();
    for (;;) {
        T value{};
        if (!item(in, value)) {
            return false;
        }
        out.push_back(std::move(value));
        if (out.size() - first == kFastListSample) {
            makeFastListRoom(out, kFastListSample, start - in.remaining(), in.remaining());
        }
        if (in.take(',')) {
            continue;
        }
        return in.take(']');
    }
}

// readFastList for a text that arrives in pieces (a long file read a
// piece at a time): each item is read on its own once its text is whole, so
// that no more than one item's text is ever held. It reads what readList
// reads and declines where readList declines; nothing read may be used once
// it declined.
template <class T>
class FastListPieces {
public:
    // Reads one item, as readFastList's `item` does.
    using Item = bool (*)(FastJsonReader&, T&);

    // `size`, when known, is the length of the whole text, to make room by.
    FastListPieces(Item item, std::vector<T>& out, std::size_t size = 0) : read_(item), out_(out), size_(size) {}

    // False once the reading declined.
    bool feed(std::string_view piece) {
        for (std::size_t i = 0; i < piece.size();) {
            // Inside an item, a run of bytes that cannot end a string or
            // change the depth is taken in one go.
            if (state_ == State::Item && !escaped_) {
                std::size_t end = i;
                while (end < piece.size() && plain(piece[end])) {
                    ++end;
                }
                item_.append(piece.substr(i, end - i));
                offset_ += end - i;
                i = end;
                if (i == piece.size()) {
                    break;
                }
            }
            if (!step(piece[i])) {
                state_ = State::Declined;
                return false;
            }
            ++offset_;
            ++i;
        }
        return state_ != State::Declined;
    }

    // Whether the text held a whole list; call once the last piece is in.
    [[nodiscard]] bool finish() {
        if (state_ == State::Scalar && !endItem()) {
            state_ = State::Declined;
        }
        if (state_ == State::NullList && nullSeen_ == 4) {
            state_ = State::Done;
        }
        return state_ == State::Done;
    }

private:
    enum class State { Before, NullList, Open, Item, Scalar, After, Done, Declined };

    static bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    // A byte of an item that step() would only append.
    [[nodiscard]] bool plain(char c) const {
        if (inString_) {
            return c != '"' && c != '\\';
        }
        return c != '"' && c != '{' && c != '}' && c != '[' && c != ']';
    }

    bool step(char c) {
        switch (state_) {
            case State::Before:
                if (blank(c)) {
                    return true;
                }
                if (c == '[') {
                    state_ = State::Open;
                    return true;
                }
                if (c == 'n') {
                    state_ = State::NullList;
                    nullSeen_ = 1;
                    return true;
                }
                return false;
            case State::NullList:
                // "null" is an empty list; whatever follows a value is not read.
                if (nullSeen_ == 4) {
                    state_ = State::Done;
                    return true;
                }
                if (c != "null"[nullSeen_]) {
                    return false;
                }
                ++nullSeen_;
                return true;
            case State::Open:
                if (blank(c)) {
                    return true;
                }
                if (c == ']' && !afterComma_) {
                    state_ = State::Done;
                    return true;
                }
                return beginItem(c);
            case State::Item:
                item_.push_back(c);
                if (inString_) {
                    if (escaped_) {
                        escaped_ = false;
                    } else if (c == '\\') {
                        escaped_ = true;
                    } else if (c == '"') {
                        inString_ = false;
                    }
                    return true;
                }
                if (c == '"') {
                    inString_ = true;
                } else if (c == '{' || c == '[') {
                    ++depth_;
                } else if ((c == '}' || c == ']') && --depth_ == 0) {
                    return endItem();
                }
                return true;
            case State::Scalar:
                if (blank(c) || c == ',' || c == ']') {
                    if (!endItem()) {
                        return false;
                    }
                    return step(c);
                }
                item_.push_back(c);
                return true;
            case State::After:
                if (blank(c)) {
                    return true;
                }
                if (c == ',') {
                    state_ = State::Open;
                    afterComma_ = true;
                    return true;
                }
                if (c == ']') {
                    state_ = State::Done;
                    return true;
                }
                return false;
            case State::Done:
                return true;
            case State::Declined:
                return false;
        }
        return false;
    }

    bool beginItem(char c) {
        afterComma_ = false;
        item_.clear();
        item_.push_back(c);
        if (c == '{' || c == '[') {
            depth_ = 1;
            state_ = State::Item;
            return true;
        }
        // Only null is a record besides an object; it is read when it ends.
        if (c == 'n') {
            state_ = State::Scalar;
            return true;
        }
        return false;
    }

    bool endItem() {
        FastJsonReader in(item_);
        T item{};
        if (!read_(in, item) || in.remaining() != 0) {
            return false;
        }
        out_.push_back(std::move(item));
        if (++items_ == kFastListSample && size_ > offset_) {
            makeFastListRoom(out_, items_, offset_ - start_, size_ - offset_);
        }
        if (items_ == 1) {
            start_ = offset_ + 1 - item_.size();
        }
        state_ = State::After;
        return true;
    }

    Item read_;
    std::vector<T>& out_;
    std::size_t size_;
    State state_ = State::Before;
    std::string item_;
    std::size_t offset_ = 0;  // of the byte being read, in the whole text
    std::size_t start_ = 0;   // where the first item began
    std::size_t items_ = 0;
    int depth_ = 0;
    unsigned nullSeen_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool afterComma_ = false;
};

}  // namespace vornlet::base
