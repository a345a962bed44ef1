#include "internal/platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornlet::platform {
namespace {

std::string hex(const Sha256Digest::Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : b) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

struct Vector {
    const char* name;
    std::vector<std::string> pieces;  // fed one update() each
    const char* want;
};

TEST(Sha256Digest, KnownDigestsWhateverTheSplit) {
    const std::string million(1000000, 'a');
    const std::vector<Vector> cases = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"empty pieces", {"", ""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc split", {"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks",
         {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", {million}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"million a in odd pieces",
         {million.substr(0, 63), million.substr(63, 65), million.substr(128)},
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256Digest d;
        for (const auto& p : c.pieces) {
            d.update(p);
        }
        auto got = d.finish();
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(hex(*got), c.want) << c.name;
    }
}

TEST(Sha256Digest, FinishStartsAfresh) {
    Sha256Digest d;
    d.update("abc");
    ASSERT_TRUE(d.finish());
    // Nothing of "abc" may leak into the next digest.
    auto empty = d.finish();
    ASSERT_TRUE(empty);
    EXPECT_EQ(hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    d.update("abc");
    auto again = d.finish();
    ASSERT_TRUE(again);
    EXPECT_EQ(hex(*again), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Sha256Digest moved = std::move(d);
    moved.update("abc");
    auto afterMove = moved.finish();
    ASSERT_TRUE(afterMove);
    EXPECT_EQ(hex(*afterMove), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vornlet::platform
