#include "internal/sync/records.h"

namespace vornlet::sync {

namespace {

// A digest field of the tree's reading: read as a string, by the same rule.
base::FieldDecoder::Setter digestField(std::string_view what, Digest& out) {
    return [what, &out](const base::Json& v) -> std::optional<base::Error> {
        std::string text;
        if (auto err = base::readString(v, what, text)) {
            return err;
        }
        out = Digest(text);
        return std::nullopt;
    };
}

// A digest as a JSON string.
void writeDigest(base::JsonWriter& w, const Digest& d) {
    Digest::Spelled room;
    w.value(d.view(room));
}

}  // namespace

LocalEntry clean(std::string path, std::int64_t revision, Digest digest) {
    LocalEntry e;
    e.Path = std::move(path);
    e.BaseRevision = revision;
    e.BaseSHA256 = digest;
    e.CurrentSHA256 = std::move(digest);
    e.State = std::string(kStateClean);
    return e;
}

void writeFileEntry(base::JsonWriter& w, const FileEntry& e) {
    w.beginObject().key("path").value(e.Path).key("size").value(e.Size).key("sha256");
    writeDigest(w, e.SHA256);
    w.key("revision").value(e.Revision).key("deleted").value(e.Deleted).endObject();
}

void writeLocalEntry(base::JsonWriter& w, const LocalEntry& e) {
    w.beginObject()
        .key("path")
        .value(e.Path)
        .key("size")
        .value(e.Size)
        .key("base_revision")
        .value(e.BaseRevision)
        .key("base_sha256");
    writeDigest(w, e.BaseSHA256);
    w.key("current_sha256");
    writeDigest(w, e.CurrentSHA256);
    w.key("state").value(e.State).endObject();
}

base::Status decodeFileEntry(const base::Json& v, FileEntry& out) {
    base::FieldDecoder d("FileEntry");
    d.field("path", out.Path)
        .field("size", out.Size)
        .custom("sha256", digestField("FileEntry.sha256", out.SHA256))
        .field("revision", out.Revision)
        .field("deleted", out.Deleted);
    return d.apply(v);
}

base::Status decodeLocalEntry(const base::Json& v, LocalEntry& out) {
    base::FieldDecoder d("LocalEntry");
    d.field("path", out.Path)
        .field("size", out.Size)
        .field("base_revision", out.BaseRevision)
        .custom("base_sha256", digestField("LocalEntry.base_sha256", out.BaseSHA256))
        .custom("current_sha256", digestField("LocalEntry.current_sha256", out.CurrentSHA256))
        .field("state", out.State);
    return d.apply(v);
}

const base::FastFields<FileEntry>& fileEntryFields() {
    static const auto fields = base::FastFields<FileEntry>()
                                   .field("path", &FileEntry::Path)
                                   .field("size", &FileEntry::Size)
                                   .field("sha256", [](FileEntry& e, std::string&& v) { e.SHA256 = Digest(v); })
                                   .field("revision", &FileEntry::Revision)
                                   .field("deleted", &FileEntry::Deleted);
    return fields;
}

const base::FastFields<LocalEntry>& localEntryFields() {
    static const auto fields =
        base::FastFields<LocalEntry>()
            .field("path", &LocalEntry::Path)
            .field("size", &LocalEntry::Size)
            .field("base_revision", &LocalEntry::BaseRevision)
            .field("base_sha256", [](LocalEntry& e, std::string&& v) { e.BaseSHA256 = Digest(v); })
            .field("current_sha256", [](LocalEntry& e, std::string&& v) { e.CurrentSHA256 = Digest(v); })
            .field("state", &LocalEntry::State);
    return fields;
}

}  // namespace vornlet::sync
