// The quick reader of reply frames and of the index against the document
// tree's reading: wherever it does not decline, both must give the same.
// And the index read in pieces against its reading as one text: the same
// entries, or both decline.
#include <vector>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/base/json_fast.h"
#include "internal/sync/frames.h"
#include "internal/sync/records.h"
#include "internal/sync/records_json.h"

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
    const bool whole = sync::readLocalEntries(in, quick);
    // Pieces of a length the input picks, so that they break anywhere.
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 17;
    std::vector<sync::LocalEntry> pieced;
    base::FastListPieces<sync::LocalEntry> pieces(sync::readLocalEntry, pieced, text.size());
    bool fed = true;
    for (std::size_t at = 0; at < text.size() && fed; at += step) {
        fed = pieces.feed(text.substr(at, step));
    }
    const bool read = fed && pieces.finish();
    fuzz::check(read == whole, "an index in pieces declines where the whole text does");
    fuzz::check(!read || pieced == quick, "an index reads the same in pieces");
    if (whole) {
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
