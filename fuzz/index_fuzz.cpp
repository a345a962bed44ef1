// The per-root index file, as Load finds it on disk (possibly cut short or
// edited by hand).
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/platform/fs.h"
#include "internal/sync/index.h"
#include "internal/sync/plan.h"

using namespace vornlet;

namespace {

const sync::LocalIndex& scratchIndex() {
    static const sync::LocalIndex index = [] {
        sync::LocalIndex i{fuzz::scratchDir()};
        if (!platform::makeDirs(platform::joinPath(i.Root, ".vornlet"), 0755)) {
            fuzz::propertyFailed("scratch index directory", i.Root);
        }
        return i;
    }();
    return index;
}

std::vector<sync::LocalEntry> loadBytes(std::string_view bytes, base::Result<std::vector<sync::LocalEntry>>& out) {
    const auto& index = scratchIndex();
    if (!platform::writeFile(index.path(), bytes, 0644)) {
        fuzz::propertyFailed("scratch index write", index.path());
    }
    out = index.Load();
    return out ? *out : std::vector<sync::LocalEntry>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::Result<std::vector<sync::LocalEntry>> loaded;
    const auto entries = loadBytes(fuzz::asText(data, size), loaded);
    if (!loaded) {
        fuzz::check(loaded.error().kind() == base::ErrorKind::Decode, "unreadable index content is a decode error");
        return 0;
    }

    // What was read must be written in the fixed layout and read back the
    // same: a round that changes nothing must not change the index.
    const std::string encoded = sync::encodeIndex(entries);
    fuzz::check(encoded.starts_with('[') && encoded.ends_with(']'), "the index is one array, no line feed after it");
    fuzz::check(encoded.find_first_of("<>&") == std::string::npos, "'<', '>' and '&' are escaped in the index");
    base::Result<std::vector<sync::LocalEntry>> again;
    const auto reread = loadBytes(encoded, again);
    fuzz::check(again.has_value(), "a written index loads");
    fuzz::check(reread == entries, "the index survives writing and reading");
    fuzz::check(sync::encodeIndex(reread) == encoded, "writing the index is deterministic");

    // The state derivation takes the stored entries as they are, duplicates
    // and unknown states included. With nothing on disk every stored path
    // that counts is gone.
    const auto local = sync::BuildLocal({}, entries);
    for (const auto& l : local) {
        fuzz::check(l.State == sync::kStateDeleted && l.Size == 0 && l.CurrentSHA256.empty(),
                    "a stored path with no file is a deletion with no content");
    }
    (void)sync::Diff(local, {});
    return 0;
}
