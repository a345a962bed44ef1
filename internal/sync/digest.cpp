#include "internal/sync/digest.h"

#include <ostream>
#include <utility>

namespace vornlet::sync {

// Texts are compared with compare() here: an == between two texts would
// also see the Digest comparisons defined below, which take a text through
// Digest's constructor, and might call itself.

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The value of a lower-case hex digit, or -1.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

Digest::Digest(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (text.size() == 2 * sizeof data_) {
        bool usual = true;
        for (std::size_t i = 0; i < sizeof data_ && usual; ++i) {
            const int hi = hexValue(text[2 * i]);
            const int lo = hexValue(text[2 * i + 1]);
            usual = hi >= 0 && lo >= 0;
            if (usual) {
                data_[i] = static_cast<unsigned char>((hi << 4) | lo);
            }
        }
        if (usual) {
            form_ = Form::Bytes;
            return;
        }
        std::memset(data_, 0, sizeof data_);
    }
    setText(new std::string(text));
    form_ = Form::Text;
}

Digest Digest::ofBytes(const Bytes& bytes) noexcept {
    Digest d;
    std::memcpy(d.data_, bytes.data(), sizeof d.data_);
    d.form_ = Form::Bytes;
    return d;
}

Digest::Digest(const Digest& other) : form_(other.form_) {
    if (form_ == Form::Text) {
        setText(new std::string(*other.text()));
    } else {
        std::memcpy(data_, other.data_, sizeof data_);
    }
}

Digest::Digest(Digest&& other) noexcept : form_(other.form_) {
    std::memcpy(data_, other.data_, sizeof data_);
    std::memset(other.data_, 0, sizeof other.data_);
    other.form_ = Form::Empty;
}

Digest& Digest::operator=(const Digest& other) {
    if (this != &other) {
        Digest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        release();
        std::memcpy(data_, other.data_, sizeof data_);
        form_ = other.form_;
        std::memset(other.data_, 0, sizeof other.data_);
        other.form_ = Form::Empty;
    }
    return *this;
}

Digest::~Digest() { release(); }

void Digest::release() noexcept {
    if (form_ == Form::Text) {
        delete text();
    }
    std::memset(data_, 0, sizeof data_);
    form_ = Form::Empty;
}

std::size_t Digest::size() const noexcept {
    switch (form_) {
        case Form::Empty:
            return 0;
        case Form::Bytes:
            return 2 * sizeof data_;
        case Form::Text:
            return text()->size();
    }
    return 0;
}

std::string_view Digest::view(Spelled& room) const noexcept {
    switch (form_) {
        case Form::Empty:
            return {};
        case Form::Bytes:
            for (std::size_t i = 0; i < sizeof data_; ++i) {
                room[2 * i] = kHex[data_[i] >> 4];
                room[2 * i + 1] = kHex[data_[i] & 0xF];
            }
            return {room.data(), room.size()};
        case Form::Text:
            return *text();
    }
    return {};
}

std::string Digest::str() const {
    Spelled room;
    return std::string(view(room));
}

bool operator==(const Digest& a, const Digest& b) noexcept {
    // Only a text that is not in the usual form is held as text, so the two
    // forms never hold the same text.
    if (a.form_ != b.form_) {
        return false;
    }
    switch (a.form_) {
        case Digest::Form::Empty:
            return true;
        case Digest::Form::Bytes:
            return std::memcmp(a.data_, b.data_, sizeof a.data_) == 0;
        case Digest::Form::Text:
            return std::string_view(*a.text()).compare(*b.text()) == 0;
    }
    return false;
}

bool operator==(const Digest& a, std::string_view b) noexcept {
    switch (a.form_) {
        case Digest::Form::Empty:
            return b.empty();
        case Digest::Form::Bytes: {
            if (b.size() != 2 * sizeof a.data_) {
                return false;
            }
            Digest::Spelled room;
            return a.view(room).compare(b) == 0;
        }
        case Digest::Form::Text:
            return std::string_view(*a.text()).compare(b) == 0;
    }
    return false;
}

std::ostream& operator<<(std::ostream& out, const Digest& d) {
    Digest::Spelled room;
    return out << d.view(room);
}

}  // namespace vornlet::sync
