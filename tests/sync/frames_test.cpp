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
#include "internal/sync/records_json.h"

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
    ASSERT_TRUE(readLocalEntries(in, quick));
    EXPECT_EQ(quick, entries);
}

// A request's bytes: keys in their order, device, path and base_revision
// left out when empty or 0, the entry always there, a line feed at the end.
TEST(RequestWriting, KeysInOrderAndEmptyOnesLeftOut) {
    struct Case {
        const char* what;
        wsReq req;
        std::string want;
    };
    const std::string entry0 = R"({"path":"","size":0,"sha256":"","revision":0,"deleted":false})";
    const std::vector<Case> cases = {
        {.what = "only the op",
         .req = {.Op = "manifest", .Device = "", .Path = "", .Entry = {}, .BaseRevision = 0},
         .want = R"({"op":"manifest","entry":)" + entry0 + "}\n"},
        {.what = "every field",
         .req = {.Op = "put",
                 .Device = "dev",
                 .Path = "a/b",
                 .Entry = {.Path = "a/b", .Size = 3, .SHA256 = kDigest, .Revision = 4, .Deleted = true},
                 .BaseRevision = -2},
         .want = R"({"op":"put","device":"dev","path":"a/b","entry":{"path":"a/b","size":3,"sha256":")" + kDigest +
                 R"(","revision":4,"deleted":true},"base_revision":-2})" + "\n"},
        {.what = "escaped texts",
         .req = {.Op = "get", .Device = "", .Path = "R&D <1>", .Entry = {}, .BaseRevision = 0},
         .want = R"({"op":"get","path":"R\u0026D \u003c1\u003e","entry":)" + entry0 + "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encodeRequest(c.req), c.want);
    }
}

// Digests a peer may send besides the usual form: each comes back out of
// the reply readers, a request, the index text and the index file exactly.
const std::vector<std::string> kOddDigests = {
    "",
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 ",
    "abc",
    "q\"uote\\ <&> \xc3\xa9",
    kDigest,
};

TEST(DigestTexts, TravelExactlyThroughFramesAndTheIndex) {
    std::vector<LocalEntry> entries;
    for (std::size_t i = 0; i < kOddDigests.size(); ++i) {
        const std::string& text = kOddDigests[i];
        SCOPED_TRACE(text);
        std::string quoted;
        base::appendJsonString(quoted, text);
        const std::string reply = R"({"op":"file","entry":{"path":"p","sha256":)" + quoted +
                                  R"(},"entries":[{"path":"q","sha256":)" + quoted + "}]}";
        auto quick = decodeReplyQuickly(reply);
        ASSERT_TRUE(quick);
        ASSERT_TRUE(quick->Entry);
        EXPECT_EQ(quick->Entry->SHA256.str(), text);
        ASSERT_EQ(quick->Entries.size(), 1U);
        EXPECT_EQ(quick->Entries[0].SHA256.str(), text);
        auto tree = decodeReplyFromTree(reply);
        ASSERT_TRUE(tree) << tree.error().message();
        EXPECT_EQ(*tree, *quick);

        wsReq req;
        req.Op = "put";
        req.Entry.Path = "p";
        req.Entry.SHA256 = text;
        EXPECT_EQ(encodeRequest(req), R"({"op":"put","entry":{"path":"p","size":0,"sha256":)" + quoted +
                                          R"(,"revision":0,"deleted":false}})" + "\n");

        LocalEntry e;
        e.Path = "f" + std::to_string(i);
        e.BaseSHA256 = text;
        e.CurrentSHA256 = kOddDigests[kOddDigests.size() - 1 - i];
        e.State = "modified";
        entries.push_back(e);
    }
    const std::string text = encodeIndex(entries);
    base::FastJsonReader in(text);
    std::vector<LocalEntry> quick;
    ASSERT_TRUE(readLocalEntries(in, quick));
    EXPECT_EQ(quick, entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(quick[i].BaseSHA256.str(), kOddDigests[i]);
    }
    // The index text written in one string and in pieces are the same bytes.
    std::string pieces;
    ASSERT_TRUE(writeIndex(entries, [&pieces](std::string_view p) -> base::Status {
        pieces.append(p);
        return {};
    }));
    EXPECT_EQ(pieces, text);
}

// The index read a piece at a time reads what the reader of the whole text
// reads, and declines where it declines, wherever the pieces break.
TEST(IndexReading, PiecesReadAsTheWholeText) {
    const std::vector<LocalEntry> written = {
        clean("a/{[\"]}.txt", 1, kDigest),
        LocalEntry{"b\\c", 2, 3, "B", "", "modified"},
        clean("d,e]f", 4, kDigest),
    };
    const std::vector<std::string> texts = {
        encodeIndex(written),
        encodeIndex({}),
        "null",
        "nullx",
        "  [ ]  trailing",
        "[null, {\"path\":\"x\"} ,null]",
        R"([{"path":"a\"}]\\","size":1}])",
        R"([{"path":"x","extra":[1,{"y":"]}"}],"size":2}] {)",
        "[{}, ]",
        "[,{}]",
        "[{} {}]",
        "[{\"path\":\"x\"}",
        "[nul]",
        "[nullnull]",
        "[1]",
        "[\"x\"]",
        "[[]]",
        "{\"path\":\"x\"}",
        "",
        "   ",
        "[{\"path\":1}]",
        "[{\"path\":\"a\",\"PATH\":\"b\"}]",
        "[{\"size\":1.5}]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        base::FastJsonReader whole(text);
        std::vector<LocalEntry> want;
        const bool wantRead = readLocalEntries(whole, want);
        for (std::size_t step = 1; step <= text.size() + 1; ++step) {
            std::vector<LocalEntry> got;
            base::FastListPieces<LocalEntry> pieces(readLocalEntry, got, text.size());
            bool fed = true;
            for (std::size_t at = 0; at < text.size() && fed; at += step) {
                fed = pieces.feed(std::string_view(text).substr(at, step));
            }
            const bool read = fed && pieces.finish();
            ASSERT_EQ(read, wantRead) << "pieces of " << step;
            if (read) {
                EXPECT_EQ(got, want) << "pieces of " << step;
            }
        }
    }
}

}  // namespace
}  // namespace vornlet::sync
