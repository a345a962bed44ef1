// The records' JSON forms: how each is written, read through the document
// tree, and read quickly straight from the text (base/json_fast.h).
//
// Each record's keys are listed once, in a table of fields (key, member,
// and whether the writer leaves it out when empty); the writer and both
// readers are driven by that table, so that the three cannot drift apart.
// The plain record types (records.h) know nothing of JSON: the pure
// planner includes them without this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/sync/records.h"

namespace vornlet::sync {

// JSON forms of the entries: all keys always written, in field order.
void writeFileEntry(base::JsonWriter& w, const FileEntry& e);
void writeLocalEntry(base::JsonWriter& w, const LocalEntry& e);
[[nodiscard]] base::Status decodeFileEntry(const base::Json& v, FileEntry& out);
[[nodiscard]] base::Status decodeLocalEntry(const base::Json& v, LocalEntry& out);
// The quick readers of the same: one entry (null leaves it), or a list
// (appended to `out`); false where they decline (see base/json_fast.h).
[[nodiscard]] bool readFileEntry(base::FastJsonReader& in, FileEntry& out);
[[nodiscard]] bool readLocalEntry(base::FastJsonReader& in, LocalEntry& out);
[[nodiscard]] bool readFileEntries(base::FastJsonReader& in, std::vector<FileEntry>& out);
[[nodiscard]] bool readLocalEntries(base::FastJsonReader& in, std::vector<LocalEntry>& out);

namespace json {

// One field of record T: its key, its member, and whether the writer leaves
// it out when it is empty (or 0).
template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    bool omitEmpty = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, bool omitEmpty = false) {
    return Field<T, M>{key, member, omitEmpty};
}

// A record's table: `Table::kName` names it in the tree reader's messages,
// `Table::kFields` is a tuple of Field.
template <class Table>
constexpr auto keysOf() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      Table::kFields);
}

// ---- the writer ----

template <class M>
[[nodiscard]] bool isEmptyValue(const M& v) {
    if constexpr (std::is_same_v<M, std::int64_t>) {
        return v == 0;
    } else if constexpr (std::is_same_v<M, bool>) {
        return !v;
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;  // a record is always written
    }
}

template <class M>
void writeValue(base::JsonWriter& w, const M& v) {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t> || std::is_same_v<M, bool>) {
        w.value(v);
    } else if constexpr (std::is_same_v<M, Digest>) {
        Digest::Spelled room;
        w.value(v.view(room));
    } else if constexpr (std::is_same_v<M, FileEntry>) {
        writeFileEntry(w, v);
    } else if constexpr (std::is_same_v<M, std::optional<FileEntry>>) {
        if (v) {
            writeFileEntry(w, *v);
        } else {
            w.null();
        }
    } else {
        static_assert(std::is_same_v<M, std::vector<FileEntry>>, "a field of a kind the writer does not know");
        w.beginArray();
        for (const FileEntry& e : v) {
            writeFileEntry(w, e);
        }
        w.endArray();
    }
}

template <class Table, class T>
void write(base::JsonWriter& w, const T& record) {
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& v = record.*(fd.member);
                if (fd.omitEmpty && isEmptyValue(v)) {
                    return;
                }
                w.key(fd.key);
                writeValue(w, v);
            };
            (one(f), ...);
        },
        Table::kFields);
    w.endObject();
}

// ---- the document tree's reading ----

template <class Table, class T>
[[nodiscard]] base::Status decode(const base::Json& v, T& out) {
    base::FieldDecoder d{std::string(Table::kName)};
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                M& target = out.*(fd.member);
                const std::string key(fd.key);
                if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t> ||
                              std::is_same_v<M, bool>) {
                    d.field(key, target);
                } else if constexpr (std::is_same_v<M, Digest>) {
                    // Read as a string, by the same rule and with the same
                    // message as a string field.
                    d.custom(key,
                             [&target, what = std::string(Table::kName) + "." +
                                              key](const base::Json& value) -> std::optional<base::Error> {
                                 std::string text;
                                 if (auto err = base::readString(value, what, text)) {
                                     return err;
                                 }
                                 target = Digest(text);
                                 return std::nullopt;
                             });
                } else if constexpr (std::is_same_v<M, std::vector<FileEntry>>) {
                    d.custom(key, [&target, key](const base::Json& value) -> std::optional<base::Error> {
                        if (auto st = base::decodeList<FileEntry>(value, key, target, decodeFileEntry); !st) {
                            return st.error();
                        }
                        return std::nullopt;
                    });
                } else {
                    static_assert(std::is_same_v<M, std::optional<FileEntry>>,
                                  "a field of a kind the tree reader does not know");
                    d.custom(key, [&target](const base::Json& value) -> std::optional<base::Error> {
                        FileEntry e;
                        auto st = decodeFileEntry(value, e);
                        target = std::move(e);
                        if (!st) {
                            return st.error();
                        }
                        return std::nullopt;
                    });
                }
            };
            (one(f), ...);
        },
        Table::kFields);
    return d.apply(v);
}

// ---- the quick reading ----

template <class M>
[[nodiscard]] bool readValue(base::FastJsonReader& in, M& target) {
    if constexpr (std::is_same_v<M, std::int64_t>) {
        return in.readInt64(target);
    } else if constexpr (std::is_same_v<M, bool>) {
        return in.readBool(target);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Digest>) {
        // A later member of the same field (a key in other letter case)
        // replaces the value, as in the tree's reading.
        std::string value;
        if (!in.readString(value)) {
            return false;
        }
        target = M(std::move(value));
        return true;
    } else if constexpr (std::is_same_v<M, std::vector<FileEntry>>) {
        return readFileEntries(in, target);
    } else {
        static_assert(std::is_same_v<M, std::optional<FileEntry>>, "a field of a kind the quick reader does not know");
        FileEntry e;
        if (!readFileEntry(in, e)) {
            return false;
        }
        target = std::move(e);
        return true;
    }
}

template <class Table, class T>
[[nodiscard]] bool read(base::FastJsonReader& in, T& out) {
    static constexpr auto kKeys = keysOf<Table>();
    return base::readFastRecord(in, std::span<const std::string_view>(kKeys), [&](std::size_t k, auto& reader) {
        bool ok = false;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    if (i++ == k) {
                        ok = readValue(reader, out.*(fd.member));
                    }
                };
                (one(f), ...);
            },
            Table::kFields);
        return ok;
    });
}

}  // namespace json

}  // namespace vornlet::sync
