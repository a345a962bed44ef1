#include "internal/sync/records.h"

namespace vornlet::sync {

LocalEntry clean(std::string path, std::int64_t revision, std::string digest) {
    LocalEntry e;
    e.Path = std::move(path);
    e.BaseRevision = revision;
    e.BaseSHA256 = digest;
    e.CurrentSHA256 = std::move(digest);
    e.State = std::string(kStateClean);
    return e;
}

void writeFileEntry(base::JsonWriter& w, const FileEntry& e) {
    w.beginObject()
        .key("path")
        .value(e.Path)
        .key("size")
        .value(e.Size)
        .key("sha256")
        .value(e.SHA256)
        .key("revision")
        .value(e.Revision)
        .key("deleted")
        .value(e.Deleted)
        .endObject();
}

void writeLocalEntry(base::JsonWriter& w, const LocalEntry& e) {
    w.beginObject()
        .key("path")
        .value(e.Path)
        .key("size")
        .value(e.Size)
        .key("base_revision")
        .value(e.BaseRevision)
        .key("base_sha256")
        .value(e.BaseSHA256)
        .key("current_sha256")
        .value(e.CurrentSHA256)
        .key("state")
        .value(e.State)
        .endObject();
}

base::Status decodeFileEntry(const base::Json& v, FileEntry& out) {
    base::FieldDecoder d("FileEntry");
    d.field("path", out.Path)
        .field("size", out.Size)
        .field("sha256", out.SHA256)
        .field("revision", out.Revision)
        .field("deleted", out.Deleted);
    return d.apply(v);
}

base::Status decodeLocalEntry(const base::Json& v, LocalEntry& out) {
    base::FieldDecoder d("LocalEntry");
    d.field("path", out.Path)
        .field("size", out.Size)
        .field("base_revision", out.BaseRevision)
        .field("base_sha256", out.BaseSHA256)
        .field("current_sha256", out.CurrentSHA256)
        .field("state", out.State);
    return d.apply(v);
}

const base::FastFields<FileEntry>& fileEntryFields() {
    static const auto fields = base::FastFields<FileEntry>()
                                   .field("path", &FileEntry::Path)
                                   .field("size", &FileEntry::Size)
                                   .field("sha256", &FileEntry::SHA256)
                                   .field("revision", &FileEntry::Revision)
                                   .field("deleted", &FileEntry::Deleted);
    return fields;
}

const base::FastFields<LocalEntry>& localEntryFields() {
    static const auto fields = base::FastFields<LocalEntry>()
                                   .field("path", &LocalEntry::Path)
                                   .field("size", &LocalEntry::Size)
                                   .field("base_revision", &LocalEntry::BaseRevision)
                                   .field("base_sha256", &LocalEntry::BaseSHA256)
                                   .field("current_sha256", &LocalEntry::CurrentSHA256)
                                   .field("state", &LocalEntry::State);
    return fields;
}

}  // namespace vornlet::sync
