// The two ways of reading a reply frame and the stored index agree: the
// quick reader either declines or gives what the document tree gives, and
// it does not decline the layouts this program and its service write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/sync/frames.h"
#include "internal/sync/index.h"
#include "internal/sync/records.h"

namespace vornlet::sync {
namespace {

const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ReplyReading, QuickReaderAgreesWithTheTreeOrDeclines) {
    struct Case {
        const char* name;
        std::string text;
        bool quick;  // read without the tree
    };
    const Case cases[] = {
        {"acceptance", R"({"op":"ok","revision":12})", true},
        {"rejection", R"({"op":"reject","reason":"conflict"})", true},
        {"file reply",
         R"({"op":"file","entry":{"path":"d/x.bin","size":4,"sha256":")" + kDigest +
             R"(","revision":9,"deleted":false}})",
         true},
        {"manifest",
         R"({"op":"manifest","entries":[{"path":"a","size":1,"sha256":"d","revision":2,"deleted":false},)"
         R"(null,{"path":"gone","deleted":true,"revision":3}]})",
         true},
        {"white space and trailing garbage", " \n{ \"op\" : \"ok\" ,\t\"revision\" : 7 } {\"x\":1} junk", true},
        {"null reply", "null", true},
        {"keys in other letter case", R"({"OP":"ok","Revision":3,"ENTRY":{"Path":"p","SIZE":2}})", true},
        {"one field under two keys", R"({"op":"a","OP":"b","entries":[{"path":"x"}],"Entries":[{"path":"y"}]})", true},
        {"unknown members of every kind", R"({"x":[1,{"y":[null,true,"s"]},[]],"op":"ok","z":{},"w":-5})", true},
        {"escapes", R"({"op":"a\"b\\c\/d\n\t\u003c\u00e9\u4e16","path":"\u0000"})", true},
        {"UTF-8", "{\"op\":\"h\xc3\xa9llo \xe4\xb8\x96\xf0\x9f\x98\x80\"}", true},
        {"int64 limits", R"({"revision":-9223372036854775808,"entry":{"size":9223372036854775807}})", true},
        {"null members", R"({"op":null,"entries":null,"entry":null,"revision":null})", true},
        // Declined: the tree's reading stands.
        {"duplicate key", R"({"op":"a","OP":"b","op":"c"})", false},
        {"surrogate pair", R"({"op":"\ud83d\ude00"})", false},
        {"fraction", R"({"revision":1.5})", false},
        {"beyond int64", R"({"revision":9223372036854775808})", false},
        {"number for a string", R"({"op":5})", false},
        {"entry not an object", R"({"op":"file","entry":5})", false},
        {"entries not a list", R"({"entries":{}})", false},
        {"list item not an object", R"({"entries":[1]})", false},
        {"invalid UTF-8", "{\"op\":\"\xff\"}", false},
        {"control character", "{\"op\":\"a\x01\"}", false},
        {"byte order mark", "\xef\xbb\xbf{\"op\":\"ok\"}", false},
        {"leading zero", R"({"revision":01})", false},
        {"unclosed", R"({"op":"ok")", false},
        {"empty", "", false},
        {"array", "[1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quick = decodeReplyQuickly(c.text);
        const auto tree = decodeReplyFromTree(c.text);
        EXPECT_EQ(quick.has_value(), c.quick);
        if (quick) {
            ASSERT_TRUE(tree.has_value()) << tree.error().message();
            EXPECT_EQ(*quick, *tree);
        }
        const auto either = decodeReply(c.text);
        ASSERT_EQ(either.has_value(), tree.has_value());
        if (tree) {
            EXPECT_EQ(*either, *tree);
        } else {
            EXPECT_EQ(either.error().message(), tree.error().message());
        }
    }
}

TEST(ReplyReading, DuplicateKeysKeepTheTreesOrder) {
    // The tree keeps one member per key, the last value at the first
    // place: here "NAME"-like keys then decide differently from reading in
    // text order, which is why the quick reader declines them.
    const std::string text = R"({"op":"first","OP":"second","op":"third"})";
    EXPECT_FALSE(decodeReplyQuickly(text));
    auto r = decodeReply(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Op, "second");
}

TEST(IndexReading, QuickReaderReadsTheWrittenIndexAsTheTreeDoes) {
    std::vector<LocalEntry> entries;
    for (int i = 0; i < 50; ++i) {
        LocalEntry e = clean("d" + std::to_string(i % 3) + "/f<" + std::to_string(i) + ">&\xc3\xa9", i, kDigest);
        e.Size = i * 1000;
        if (i % 7 == 0) {
            e.State = std::string(kStateDeleted);
        }
        entries.push_back(e);
    }
    const std::string text = encodeIndex(entries);
    base::FastJsonReader in(text);
    std::vector<LocalEntry> quick;
    ASSERT_TRUE(localEntryFields().readList(in, quick));
    EXPECT_EQ(quick, entries);
}

}  // namespace
}  // namespace vornlet::sync
