// The quick reader of reply frames and of the index against the document
// tree's reading: wherever it does not decline, both must give the same.
#include <vector>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/sync/frames.h"
#include "internal/sync/records.h"

using namespace vornlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);

    if (const auto quick = sync::decodeReplyQuickly(text)) {
        const auto tree = sync::decodeReplyFromTree(text);
        if (!tree) {
            fuzz::propertyFailed("a reply read quickly fails the usual way", tree.error().message());
        }
        fuzz::check(*quick == *tree, "a reply reads the same both ways");
    }

    base::FastJsonReader in(text);
    std::vector<sync::LocalEntry> quick;
    if (sync::localEntryFields().readList(in, quick)) {
        auto json = base::parseFirstJson(text);
        if (!json) {
            fuzz::propertyFailed("an index read quickly does not parse", json.error().message());
        }
        std::vector<sync::LocalEntry> tree;
        auto st = base::decodeList<sync::LocalEntry>(*json, "[]LocalEntry", tree, sync::decodeLocalEntry);
        if (!st) {
            fuzz::propertyFailed("an index read quickly fails the usual way", st.error().message());
        }
        fuzz::check(quick == tree, "an index reads the same both ways");
    }
    return 0;
}
