// Reading and writing JSON the way every record of the program does it.
//
// Reading rules (control API replies, sync frames, the index, config.json):
//  - only the first JSON value of the input counts; whatever follows it is
//    ignored; an empty input or malformed JSON is a decode error;
//  - object members are matched to fields by exact key, else without regard
//    to letter case; unknown members are ignored; members are applied in
//    document order, so a later duplicate wins;
//  - null leaves the field as it is (empty in a fresh record);
//  - a value of the wrong type, a number with a fraction or exponent, or one
//    outside the signed 64-bit range for an integer field is an error; the
//    other fields are still stored and the first such error is reported at
//    the end.
//
// Writing rules: keys in the order the caller writes them; '<', '>' and '&'
// written as \u003c, \u003e and \u0026 (as are U+2028 and U+2029); compact,
// or indented by a given number of blanks per level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace vornlet::base {

using Json = nlohmann::ordered_json;

// Parses the first JSON value of `text`; anything after it is ignored.
[[nodiscard]] Result<Json> parseFirstJson(std::string_view text);

// Where the first JSON value of a text breaks off: the line and column
// (both from 1; the column counts characters, not bytes) of the first
// character the parser could not take, or of the end when the text ended
// before the value did.
struct JsonSyntaxError {
    std::size_t line = 1;
    std::size_t column = 1;
    bool truncated = false;  // the text ended before the value was complete
    bool blank = false;      // nothing but white space
};

// Nothing when `text` begins with a complete JSON value (what parseFirstJson
// accepts); otherwise where and how it is broken. For telling a person where
// to look: parseFirstJson's error says what the parser met.
[[nodiscard]] std::optional<JsonSyntaxError> locateJsonError(std::string_view text);

// Describes a JSON value's type for messages ("string", "number", ...).
[[nodiscard]] std::string jsonTypeName(const Json& v);

// Decodes one JSON object into a record by a table of fields.
//
//   FieldDecoder d("ConnectionResponse");
//   d.field("project_slug", r.ProjectSlug).field("disk_used", r.DiskUsed);
//   auto st = d.apply(json);
class FieldDecoder {
public:
    // Sets the field from a non-null value; returns an error for a wrong type.
    using Setter = std::function<std::optional<Error>(const Json&)>;

    explicit FieldDecoder(std::string recordName) : recordName_(std::move(recordName)) { fields_.reserve(8); }

    FieldDecoder& field(std::string key, std::string& out);
    FieldDecoder& field(std::string key, std::int64_t& out);
    FieldDecoder& field(std::string key, bool& out);
    FieldDecoder& custom(std::string key, Setter setter);

    // Applies the members of `value`, which must be an object or null (null
    // leaves everything as it is). Returns the first error after storing
    // every field that could be stored.
    [[nodiscard]] Status apply(const Json& value) const;

private:
    // Plain fields need no setter object: large lists decode one record per
    // element, and a heap allocation per field showed in every profile.
    enum class Kind { String, Int64, Bool, Custom };
    struct Field {
        std::string key;
        Kind kind;
        void* out;
        Setter custom;
    };
    std::string recordName_;
    std::vector<Field> fields_;
};

// Single-value readers with the same rules, for use inside custom setters.
[[nodiscard]] std::optional<Error> readString(const Json& v, std::string_view what, std::string& out);
[[nodiscard]] std::optional<Error> readInt64(const Json& v, std::string_view what, std::int64_t& out);
[[nodiscard]] std::optional<Error> readBool(const Json& v, std::string_view what, bool& out);

// Decodes a JSON array (null reads as empty) with `element` applied to each
// item in order. Like objects, it goes on after a mistyped item and reports
// the first error at the end.
template <class T>
[[nodiscard]] Status decodeList(const Json& v, std::string_view what, std::vector<T>& out,
                                const std::function<Status(const Json&, T&)>& element) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_array()) {
        return fail(ErrorKind::Decode,
                    "json: cannot read " + jsonTypeName(v) + " as " + std::string(what) + " (a list)");
    }
    std::optional<Error> first;
    out.reserve(out.size() + v.size());
    for (const auto& item : v) {
        T value{};
        if (auto st = element(item, value); !st && !first) {
            first = st.error();
        }
        out.push_back(std::move(value));
    }
    if (first) {
        return fail(*first);
    }
    return {};
}

// Appends `s` as a JSON string literal with the escaping rules above.
void appendJsonString(std::string& out, std::string_view s);

// A streaming writer that lays JSON out with a fixed key order.
//
// indent == 0 writes compactly with no white space at all; indent > 0 puts
// every element and member on its own line, `indent` blanks per level, with
// ": " between key and value (empty containers stay "[]" and "{}").
class JsonWriter {
public:
    explicit JsonWriter(int indent = 0) : indent_(indent) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);
    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(std::int64_t n);
    JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
    JsonWriter& value(bool b);
    JsonWriter& null();

    [[nodiscard]] const std::string& str() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }
    // Forgets the text written so far, keeping the place in the document and
    // the room: a long document goes out in pieces, str() each time before.
    void clearText() noexcept { out_.clear(); }

private:
    void beforeValue();
    void open(char c);
    void close(char c);
    void newline(std::size_t depth);

    int indent_;
    std::string out_;
    // Number of items written so far in each open container.
    std::vector<std::size_t> counts_;
    bool afterKey_ = false;
};

}  // namespace vornlet::base
