// Reply frames from the sync service, and what the reconciliation makes of
// the paths they name.
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/sync/frames.h"
#include "internal/sync/paths.h"
#include "internal/sync/plan.h"
#include "internal/sync/records.h"
#include "internal/sync/records_json.h"
#include "internal/sync/view.h"

using namespace vornlet;

namespace {

// An independent reading of "inside the root": resolve the elements one by
// one and never climb above the root; end below it.
bool staysInsideRoot(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    if (path.size() >= 2 && letter && path[1] == ':') {
        return false;  // a drive on Windows
    }
    long depth = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return depth > 0;
}

// Remote paths that the plan lets us write or remove locally.
void checkActedOn(std::string_view path) {
    if (!staysInsideRoot(path) || sync::DefaultExcluded(path) || sync::isTempName(path)) {
        fuzz::propertyFailed("plan acts on a remote path it must leave alone", path);
    }
}

std::vector<sync::FileEntry> roundTripEntries(const std::vector<sync::FileEntry>& entries) {
    base::JsonWriter w;
    w.beginArray();
    for (const auto& e : entries) {
        sync::writeFileEntry(w, e);
    }
    w.endArray();
    auto json = base::parseFirstJson(w.str());
    fuzz::check(json.has_value(), "written entries parse");
    std::vector<sync::FileEntry> back;
    auto st = base::decodeList<sync::FileEntry>(*json, "entries", back, sync::decodeFileEntry);
    fuzz::check(st.has_value(), "written entries decode");
    return back;
}

void checkRequestEncoding(const sync::wsResp& r) {
    sync::wsReq req;
    req.Op = r.Op;
    req.Device = r.Mode;
    req.Path = r.Path;
    req.Entry = r.Entry.value_or(sync::FileEntry{});
    req.BaseRevision = r.Revision;
    const std::string frame = sync::encodeRequest(req);
    fuzz::check(frame.ends_with('\n') && frame.find('\n') == frame.size() - 1,
                "a request frame is one line ended by a line feed");
    fuzz::check(frame.find_first_of("<>&") == std::string::npos, "'<', '>' and '&' are escaped in frames");
    auto json = base::parseFirstJson(frame);
    fuzz::check(json.has_value() && json->is_object(), "a request frame is a JSON object");
    sync::wsReq back;
    base::FieldDecoder d("wsReq");
    d.field("op", back.Op)
        .field("device", back.Device)
        .field("path", back.Path)
        .custom("entry",
                [&back](const base::Json& v) -> std::optional<base::Error> {
                    if (auto st = sync::decodeFileEntry(v, back.Entry); !st) {
                        return st.error();
                    }
                    return std::nullopt;
                })
        .field("base_revision", back.BaseRevision);
    fuzz::check(d.apply(*json).has_value(), "a request frame decodes");
    fuzz::check(back.Op == req.Op && back.Device == req.Device && back.Path == req.Path && back.Entry == req.Entry &&
                    back.BaseRevision == req.BaseRevision,
                "a request frame reads back as written");
    fuzz::check(json->contains("entry"), "every request carries an entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = sync::decodeReply(fuzz::asText(data, size));
    if (!reply) {
        fuzz::check(reply.error().kind() == base::ErrorKind::Decode, "an unreadable frame is a decode error");
        return 0;
    }
    std::vector<sync::FileEntry> entries = reply->Entries;
    if (reply->Entry) {
        entries.push_back(*reply->Entry);
    }
    fuzz::check(roundTripEntries(entries) == entries, "entries survive writing and reading");
    checkRequestEncoding(*reply);

    // A local side that knows every remote path in each of the three
    // states, at the same and at another revision, so that every rule of
    // the plan gets to see the remote paths.
    std::vector<sync::LocalEntry> local;
    const std::string_view states[] = {sync::kStateClean, sync::kStateModified, sync::kStateDeleted};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        sync::LocalEntry l;
        l.Path = entries[i].Path;
        l.BaseRevision = (i / 3) % 2 == 0 ? entries[i].Revision : entries[i].Revision ^ 1;
        l.BaseSHA256 = "base";
        l.CurrentSHA256 = i % 2 == 0 ? "base" : "edited";
        l.State = std::string(states[i % 3]);
        local.push_back(std::move(l));
    }
    // Everything the service names reaches the plan through the round's
    // view, as in a real round (a scan that found one file, so that the
    // round does not halt).
    sync::Scan scan;
    scan.Files.push_back(sync::FileEntry{"kept", 1, "k", 0, false});
    const sync::RoundView view = sync::viewRound(scan, local, entries);
    for (const auto& plan : {sync::Diff(view.Stored, view.Remote), sync::Diff({}, view.Remote)}) {
        for (const auto& e : plan.Downloads) {
            checkActedOn(e.Path);
        }
        for (const auto& e : plan.LocalDeletes) {
            checkActedOn(e.Path);
        }
        for (const auto& c : plan.Conflicts) {
            checkActedOn(c.Path);
        }
    }
    return 0;
}
