#include "internal/sync/records_json.h"

namespace vornlet::sync {

namespace {

// The tables: each record's keys, once, in the order they are written.
struct FileEntryTable {
    static constexpr std::string_view kName = "FileEntry";
    static constexpr auto kFields =
        std::make_tuple(json::field("path", &FileEntry::Path), json::field("size", &FileEntry::Size),
                        json::field("sha256", &FileEntry::SHA256), json::field("revision", &FileEntry::Revision),
                        json::field("deleted", &FileEntry::Deleted));
};

struct LocalEntryTable {
    static constexpr std::string_view kName = "LocalEntry";
    static constexpr auto kFields = std::make_tuple(
        json::field("path", &LocalEntry::Path), json::field("size", &LocalEntry::Size),
        json::field("base_revision", &LocalEntry::BaseRevision), json::field("base_sha256", &LocalEntry::BaseSHA256),
        json::field("current_sha256", &LocalEntry::CurrentSHA256), json::field("state", &LocalEntry::State));
};

}  // namespace

void writeFileEntry(base::JsonWriter& w, const FileEntry& e) { json::write<FileEntryTable>(w, e); }

void writeLocalEntry(base::JsonWriter& w, const LocalEntry& e) { json::write<LocalEntryTable>(w, e); }

base::Status decodeFileEntry(const base::Json& v, FileEntry& out) { return json::decode<FileEntryTable>(v, out); }

base::Status decodeLocalEntry(const base::Json& v, LocalEntry& out) { return json::decode<LocalEntryTable>(v, out); }

bool readFileEntry(base::FastJsonReader& in, FileEntry& out) { return json::read<FileEntryTable>(in, out); }

bool readLocalEntry(base::FastJsonReader& in, LocalEntry& out) { return json::read<LocalEntryTable>(in, out); }

bool readFileEntries(base::FastJsonReader& in, std::vector<FileEntry>& out) {
    return base::readFastList(in, out, readFileEntry);
}

bool readLocalEntries(base::FastJsonReader& in, std::vector<LocalEntry>& out) {
    return base::readFastList(in, out, readLocalEntry);
}

}  // namespace vornlet::sync
