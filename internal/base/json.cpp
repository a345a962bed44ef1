#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "internal/base/strings.h"

namespace vornlet::base {

Result<Json> parseFirstJson(std::string_view text) {
    Json result;
    // A DOM builder driven by the SAX parser in non-strict mode: it stops
    // after the first complete value instead of insisting on end of input.
    nlohmann::detail::json_sax_dom_parser<Json> sax(result, /*allow_exceptions=*/false);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                             /*strict=*/false);
    } catch (const std::exception& e) {
        return fail(ErrorKind::Decode, std::string("json: ") + e.what());
    }
    if (!ok || sax.is_errored()) {
        if (trimSpace(text).empty()) {
            return fail(ErrorKind::Decode, "json: unexpected end of JSON input");
        }
        // Re-run with exceptions to get the parser's own description.
        try {
            nlohmann::detail::json_sax_dom_parser<Json> loud(result, true);
            (void)Json::sax_parse(text.begin(), text.end(), &loud, nlohmann::detail::input_format_t::json, false);
        } catch (const std::exception& e) {
            return fail(ErrorKind::Decode, std::string("json: ") + e.what());
        }
        return fail(ErrorKind::Decode, "json: invalid JSON");
    }
    return result;
}

namespace {

// Takes every event and keeps where the parser gave up.
struct SyntaxWatch {
    std::size_t failedAt = 0;  // characters read, the failing one included; 0 for none

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        failedAt = position;
        return false;
    }
};

}  // namespace

std::optional<JsonSyntaxError> locateJsonError(std::string_view text) {
    SyntaxWatch watch;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &watch, nlohmann::detail::input_format_t::json,
                             /*strict=*/false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok && watch.failedAt == 0) {
        return std::nullopt;
    }
    JsonSyntaxError where;
    where.blank = trimSpace(text).empty();
    // The parser counts the character it failed on; past the last one when
    // the text ran out.
    const std::size_t at = watch.failedAt > 0 ? watch.failedAt - 1 : text.size();
    where.truncated = at >= text.size();
    const std::string_view before = text.substr(0, std::min(at, text.size()));
    const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    where.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    // Characters, not bytes: a continuation byte of UTF-8 starts none.
    where.column = 1 + static_cast<std::size_t>(
                           std::count_if(before.begin() + static_cast<std::ptrdiff_t>(lineStart), before.end(),
                                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return where;
}

std::string jsonTypeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_float:
            return "number " + v.dump();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "number " + v.dump();
        default:
            return "value";
    }
}

namespace {
Error typeError(const Json& v, std::string_view what, std::string_view want) {
    return Error(ErrorKind::Decode, "json: cannot read " + jsonTypeName(v) + " into " + std::string(what) +
                                        " of type " + std::string(want));
}
}  // namespace

std::optional<Error> readString(const Json& v, std::string_view what, std::string& out) {
    if (v.is_null()) {
        return std::nullopt;
    }
    if (!v.is_string()) {
        return typeError(v, what, "string");
    }
    out = v.get<std::string>();
    return std::nullopt;
}

std::optional<Error> readInt64(const Json& v, std::string_view what, std::int64_t& out) {
    if (v.is_null()) {
        return std::nullopt;
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(u);
            return std::nullopt;
        }
    }
    return typeError(v, what, "int64");
}

std::optional<Error> readBool(const Json& v, std::string_view what, bool& out) {
    if (v.is_null()) {
        return std::nullopt;
    }
    if (!v.is_boolean()) {
        return typeError(v, what, "bool");
    }
    out = v.get<bool>();
    return std::nullopt;
}

FieldDecoder& FieldDecoder::field(std::string key, std::string& out) {
    fields_.push_back(Field{std::move(key), Kind::String, &out, {}});
    return *this;
}

FieldDecoder& FieldDecoder::field(std::string key, std::int64_t& out) {
    fields_.push_back(Field{std::move(key), Kind::Int64, &out, {}});
    return *this;
}

FieldDecoder& FieldDecoder::field(std::string key, bool& out) {
    fields_.push_back(Field{std::move(key), Kind::Bool, &out, {}});
    return *this;
}

FieldDecoder& FieldDecoder::custom(std::string key, Setter setter) {
    fields_.push_back(Field{std::move(key), Kind::Custom, nullptr, std::move(setter)});
    return *this;
}

Status FieldDecoder::apply(const Json& value) const {
    if (value.is_null()) {
        return {};
    }
    if (!value.is_object()) {
        return fail(ErrorKind::Decode, "json: cannot read " + jsonTypeName(value) + " as " + recordName_);
    }
    std::optional<Error> first;
    for (const auto& [key, member] : value.items()) {
        const Field* target = nullptr;
        for (const Field& f : fields_) {
            if (f.key == key) {
                target = &f;
                break;
            }
        }
        if (target == nullptr) {
            for (const Field& f : fields_) {
                if (equalFold(f.key, key)) {
                    target = &f;
                    break;
                }
            }
        }
        if (target == nullptr || member.is_null()) {
            continue;
        }
        std::optional<Error> err;
        switch (target->kind) {
            case Kind::String:
                if (member.is_string()) {
                    *static_cast<std::string*>(target->out) = member.get_ref<const std::string&>();
                } else {
                    err = readString(member, recordName_ + "." + target->key, *static_cast<std::string*>(target->out));
                }
                break;
            case Kind::Int64:
                // The name is made only for the message of a failure.
                if (member.is_number_integer() && !member.is_number_unsigned()) {
                    *static_cast<std::int64_t*>(target->out) = member.get<std::int64_t>();
                } else if (member.is_number_unsigned() &&
                           member.get<std::uint64_t>() <=
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    *static_cast<std::int64_t*>(target->out) = static_cast<std::int64_t>(member.get<std::uint64_t>());
                } else {
                    err = readInt64(member, recordName_ + "." + target->key, *static_cast<std::int64_t*>(target->out));
                }
                break;
            case Kind::Bool:
                if (member.is_boolean()) {
                    *static_cast<bool*>(target->out) = member.get<bool>();
                } else {
                    err = readBool(member, recordName_ + "." + target->key, *static_cast<bool*>(target->out));
                }
                break;
            case Kind::Custom:
                err = target->custom(member);
                break;
        }
        if (err && !first) {
            first = std::move(err);
        }
    }
    if (first) {
        return fail(*first);
    }
    return {};
}

namespace {
// An ASCII byte written as it is inside a JSON string.
constexpr bool isPlainJsonByte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr std::array<char, 16> hex{'0', '1', '2', '3', '4', '5', '6', '7',
                                              '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    auto u4 = [&](unsigned cp) {
        out += "\\u";
        out.push_back(hex[(cp >> 12) & 0xF]);
        out.push_back(hex[(cp >> 8) & 0xF]);
        out.push_back(hex[(cp >> 4) & 0xF]);
        out.push_back(hex[cp & 0xF]);
    };
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs that need no escaping go out in one piece.
        std::size_t plain = i;
        while (plain < s.size() && isPlainJsonByte(static_cast<unsigned char>(s[plain]))) {
            ++plain;
        }
        if (plain > i) {
            out.append(s.substr(i, plain - i));
            i = plain;
            if (i == s.size()) {
                break;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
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
                case '<':
                case '>':
                case '&':
                    u4(c);
                    break;
                default:
                    if (c < 0x20) {
                        u4(c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        std::size_t len = 0;
        const long cp = decodeUtf8(s.substr(i), len);
        if (cp < 0) {
            // Invalid UTF-8 cannot be represented; it becomes U+FFFD as in
            // every mainstream JSON encoder that validates.
            u4(0xFFFD);
        } else if (cp == 0x2028 || cp == 0x2029) {
            u4(static_cast<unsigned>(cp));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

void JsonWriter::newline(std::size_t depth) {
    const std::size_t blanks = depth * static_cast<std::size_t>(indent_);
    // One append for the usual depths: an index writes one per member.
    static constexpr std::string_view kLine = "\n                                ";
    if (blanks < kLine.size()) {
        out_.append(kLine.substr(0, blanks + 1));
        return;
    }
    out_.push_back('\n');
    out_.append(blanks, ' ');
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (counts_.empty()) {
        return;
    }
    if (counts_.back() > 0) {
        out_.push_back(',');
    }
    ++counts_.back();
    if (indent_ > 0) {
        newline(counts_.size());
    }
}

void JsonWriter::open(char c) {
    beforeValue();
    out_.push_back(c);
    counts_.push_back(0);
}

void JsonWriter::close(char c) {
    const std::size_t n = counts_.back();
    counts_.pop_back();
    if (indent_ > 0 && n > 0) {
        newline(counts_.size());
    }
    out_.push_back(c);
}

JsonWriter& JsonWriter::beginObject() {
    open('{');
    return *this;
}
JsonWriter& JsonWriter::endObject() {
    close('}');
    return *this;
}
JsonWriter& JsonWriter::beginArray() {
    open('[');
    return *this;
}
JsonWriter& JsonWriter::endArray() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    beforeValue();
    appendJsonString(out_, k);
    out_ += indent_ > 0 ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
    beforeValue();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

}  // namespace vornlet::base
