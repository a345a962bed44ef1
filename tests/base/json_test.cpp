#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <optional>

namespace vornlet::base {
namespace {

struct Rec {
    std::string name;
    std::int64_t count = 0;
    bool flag = false;
};

Status decodeRec(std::string_view text, Rec& r) {
    auto v = parseFirstJson(text);
    if (!v) {
        return fail(v.error());
    }
    FieldDecoder d("Rec");
    d.field("name", r.name).field("count", r.count).field("flag", r.flag);
    return d.apply(*v);
}

TEST(ParseFirstJson, TakesOnlyTheFirstValue) {
    auto v = parseFirstJson(R"(  {"a":1} {"b":2} trailing garbage)");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"a":1})");
}

TEST(ParseFirstJson, EmptyAndMalformedInputAreDecodeErrors) {
    for (std::string_view text : {"", "   \n", "{", "nul", "{\"a\" 1}"}) {
        auto v = parseFirstJson(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().kind(), ErrorKind::Decode) << text;
    }
    EXPECT_EQ(parseFirstJson("").error().message(), "json: unexpected end of JSON input");
}

// A person fixing a file by hand needs the place, counted as an editor
// counts it: lines from 1, columns in characters.
TEST(LocateJsonError, LineAndColumnOfTheFirstFault) {
    struct Case {
        std::string_view what;
        std::string_view text;
        std::optional<JsonSyntaxError> want;
    };
    const Case cases[] = {
        {.what = "valid", .text = "{\n  \"a\": 1\n}\n", .want = std::nullopt},
        {.what = "valid, garbage after the value", .text = "{} trailing", .want = std::nullopt},
        {.what = "a bad literal",
         .text = "{\n  \"api\": x\n}",
         .want = JsonSyntaxError{.line = 2, .column = 10, .truncated = false, .blank = false}},
        {.what = "cut short after a line end",
         .text = "{\n  \"api\": \"x\",\n  \"cdk\": \n",
         .want = JsonSyntaxError{.line = 4, .column = 1, .truncated = true, .blank = false}},
        {.what = "cut short inside a line",
         .text = "{\"a\": \"unterminated",
         .want = JsonSyntaxError{.line = 1, .column = 20, .truncated = true, .blank = false}},
        {.what = "a comma before the brace",
         .text = "{\"a\":1,}",
         .want = JsonSyntaxError{.line = 1, .column = 8, .truncated = false, .blank = false}},
        {.what = "columns count characters",
         .text = "{\"名\": \"值\" x}",
         .want = JsonSyntaxError{.line = 1, .column = 11, .truncated = false, .blank = false}},
        {.what = "empty",
         .text = "",
         .want = JsonSyntaxError{.line = 1, .column = 1, .truncated = true, .blank = true}},
        {.what = "white space only",
         .text = "  \n\n  ",
         .want = JsonSyntaxError{.line = 3, .column = 3, .truncated = true, .blank = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = locateJsonError(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->line, c.want->line);
            EXPECT_EQ(got->column, c.want->column);
            EXPECT_EQ(got->truncated, c.want->truncated);
            EXPECT_EQ(got->blank, c.want->blank);
        }
        // Both readers agree on what is broken.
        EXPECT_EQ(parseFirstJson(c.text).has_value(), !got.has_value());
    }
}

TEST(FieldDecoder, ReadingRules) {
    struct Case {
        const char* name;
        const char* json;
        bool ok;
        std::string wantName;
        std::int64_t wantCount;
        bool wantFlag;
    };
    const Case cases[] = {
        {"exact keys", R"({"name":"x","count":3,"flag":true})", true, "x", 3, true},
        {"keys in other letter case", R"({"NAME":"x","Count":3})", true, "x", 3, false},
        {"exact key wins over folded when later", R"({"NAME":"folded","name":"exact"})", true, "exact", 0, false},
        {"later duplicate wins", R"({"name":"exact","NAME":"folded"})", true, "folded", 0, false},
        {"unknown keys ignored", R"({"other":[1,2],"name":"x"})", true, "x", 0, false},
        {"null leaves field empty", R"({"name":null,"count":null})", true, "", 0, false},
        {"whole record null", "null", true, "", 0, false},
        {"int64 max", R"({"count":9223372036854775807})", true, "", INT64_MAX, false},
        {"int64 min", R"({"count":-9223372036854775808})", true, "", INT64_MIN, false},
        {"wrong type stores the rest", R"({"count":"3","name":"kept","flag":true})", false, "kept", 0, true},
        {"fraction", R"({"count":1.5})", false, "", 0, false},
        {"exponent", R"({"count":1e3})", false, "", 0, false},
        {"beyond int64", R"({"count":9223372036854775808})", false, "", 0, false},
        {"number for string", R"({"name":5})", false, "", 0, false},
        {"array instead of object", "[1]", false, "", 0, false},
        {"string instead of object", "\"x\"", false, "", 0, false},
    };
    for (const auto& c : cases) {
        Rec r;
        auto st = decodeRec(c.json, r);
        EXPECT_EQ(st.has_value(), c.ok) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().kind(), ErrorKind::Decode) << c.name;
        }
        EXPECT_EQ(r.name, c.wantName) << c.name;
        EXPECT_EQ(r.count, c.wantCount) << c.name;
        EXPECT_EQ(r.flag, c.wantFlag) << c.name;
    }
}

TEST(FieldDecoder, ReportsTheFirstOfSeveralErrors) {
    Rec r;
    auto st = decodeRec(R"({"count":"a","flag":"b"})", r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "json: cannot read string into Rec.count of type int64");
}

TEST(JsonWriter, CompactWithEscapes) {
    JsonWriter w;
    w.beginObject().key("cdk").value("a<b>&\"\\\n\x01\u2028z").key("n").value(-5).key("b").value(false);
    w.key("e").beginArray().endArray().key("o").beginObject().endObject().endObject();
    EXPECT_EQ(w.str(), R"({"cdk":"a\u003cb\u003e\u0026\"\\\n\u0001\u2028z","n":-5,"b":false,"e":[],"o":{}})");

    // Text beyond ASCII passes unchanged, between and after escapes.
    std::string out;
    appendJsonString(out, "d/h\xc3\xa9llo<\xe4\xb8\x96\xe7\x95\x8c>x");
    EXPECT_EQ(out, "\"d/h\xc3\xa9llo\\u003c\xe4\xb8\x96\xe7\x95\x8c\\u003ex\"");
}

TEST(JsonWriter, IndentedLayouts) {
    JsonWriter one(1);
    one.beginArray().beginObject().key("path").value("a").key("size").value(0).endObject().endArray();
    EXPECT_EQ(one.str(), "[\n {\n  \"path\": \"a\",\n  \"size\": 0\n }\n]");

    JsonWriter two(2);
    two.beginObject().key("api").value("").key("cdk").value("k").endObject();
    EXPECT_EQ(two.str(), "{\n  \"api\": \"\",\n  \"cdk\": \"k\"\n}");

    JsonWriter empty(1);
    empty.beginArray().endArray();
    EXPECT_EQ(empty.str(), "[]");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
    std::string out;
    appendJsonString(out, std::string("a\xff") + "b");
    EXPECT_EQ(out, "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace vornlet::base
