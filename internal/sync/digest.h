// A content digest as the sync records carry it: the text of a SHA-256 in
// 64 lower-case hex characters, or empty for none.
//
// Every record holds one or two of these, and a round holds several lists of
// records over the whole tree, so the usual form is kept as its 32 bytes, in
// place. Whatever else a record may carry (upper-case hex, a short text, any
// other string a peer sent) is kept exactly as it came, on the heap: digests
// compare as exact byte strings, and a text must come back out byte for byte
// in the index and on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vornlet::sync {

class Digest {
public:
    // Room for the text of the usual form.
    using Spelled = std::array<char, 64>;
    using Bytes = std::array<std::uint8_t, 32>;

    Digest() noexcept = default;
    // NOLINTBEGIN(google-explicit-constructor): a digest reads as its text.
    Digest(std::string_view text);
    Digest(const char* text) : Digest(std::string_view(text)) {}
    Digest(const std::string& text) : Digest(std::string_view(text)) {}
    // NOLINTEND(google-explicit-constructor)
    // The usual form of these bytes.
    [[nodiscard]] static Digest ofBytes(const Bytes& bytes) noexcept;

    Digest(const Digest& other);
    Digest(Digest&& other) noexcept;
    Digest& operator=(const Digest& other);
    Digest& operator=(Digest&& other) noexcept;
    ~Digest();

    [[nodiscard]] bool empty() const noexcept { return form_ == Form::Empty; }
    // The text's length in bytes.
    [[nodiscard]] std::size_t size() const noexcept;
    // The text, spelled out in `room` when it is held as bytes; valid while
    // both this digest and `room` stand unchanged.
    [[nodiscard]] std::string_view view(Spelled& room) const noexcept;
    // The text.
    [[nodiscard]] std::string str() const;

    friend bool operator==(const Digest& a, const Digest& b) noexcept;
    friend bool operator==(const Digest& a, std::string_view b) noexcept;
    friend bool operator==(const Digest& a, const std::string& b) noexcept { return a == std::string_view(b); }
    friend bool operator==(const Digest& a, const char* b) noexcept { return a == std::string_view(b); }

private:
    enum class Form : std::uint8_t {
        Empty,
        Bytes,  // data_ holds the 32 bytes
        Text,   // data_ begins with a std::string* that this digest owns
    };

    [[nodiscard]] const std::string* text() const noexcept {
        const std::string* p = nullptr;
        std::memcpy(&p, data_, sizeof p);
        return p;
    }
    void setText(std::string* p) noexcept { std::memcpy(data_, &p, sizeof p); }
    void release() noexcept;

    // Bytes, so that the digest packs into a record with no padding of its
    // own: 33 bytes in all.
    unsigned char data_[32] = {};
    Form form_ = Form::Empty;
};

// The text, for messages and test output.
std::ostream& operator<<(std::ostream& out, const Digest& d);

}  // namespace vornlet::sync
