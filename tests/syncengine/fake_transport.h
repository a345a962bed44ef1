// A scripted SyncTransport for engine tests: answers from tables, records
// every call in order, and delivers get content in small pieces so that
// streaming code paths are exercised.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sync/transport.h"

namespace vornlet::testing {

struct FakeGet {
    // The reply's entry, or the error Get returns (then no content goes out).
    base::Result<sync::FileEntry> reply;
    std::string content;
};

class FakeTransport final : public sync::SyncTransport {
public:
    std::string mode;
    std::vector<sync::FileEntry> manifest;
    std::optional<base::Error> helloError;
    std::optional<base::Error> manifestError;
    // By path; a put or delete with no row is accepted at revision 100.
    std::map<std::string, base::Result<sync::WriteReply>> putReplies;
    std::map<std::string, base::Result<sync::WriteReply>> deleteReplies;
    // By path; a get with no row is refused.
    std::map<std::string, FakeGet> gets;
    // Called with the path once a get's content went out whole.
    std::function<void(std::string_view)> afterGet;
    // Called with the path once a put's content was read whole.
    std::function<void(std::string_view)> afterPut;

    // "hello <device>", "manifest", "put <path>", "get <path>", "delete <path>".
    std::vector<std::string> calls;
    // What each put sent, by path.
    std::map<std::string, std::string> putContent;
    std::map<std::string, sync::LocalEntry> putEntries;
    std::map<std::string, sync::LocalEntry> deleteEntries;

    base::Result<sync::WriteReply> Delete(const sync::LocalEntry& entry) override {
        calls.push_back("delete " + entry.Path);
        deleteEntries[entry.Path] = entry;
        if (auto it = deleteReplies.find(entry.Path); it != deleteReplies.end()) {
            return it->second;
        }
        return sync::WriteReply{100, {}};
    }

    base::Result<sync::FileEntry> Get(std::string_view path, sync::ContentSink& sink) override {
        calls.push_back("get " + std::string(path));
        auto it = gets.find(std::string(path));
        if (it == gets.end()) {
            return base::fail(base::ErrorKind::Rejected, std::string(sync::kErrGetRejected));
        }
        if (!it->second.reply) {
            return it->second.reply;
        }
        if (auto st = sink.begin(*it->second.reply); !st) {
            return base::fail(st.error());
        }
        std::string_view rest = it->second.content;
        while (!rest.empty()) {
            const std::string_view piece = rest.substr(0, 3);
            rest.remove_prefix(piece.size());
            if (auto st = sink.write(piece); !st) {
                return base::fail(st.error());
            }
        }
        if (afterGet) {
            afterGet(path);
        }
        return it->second.reply;
    }

    base::Result<std::string> Hello(std::string_view device) override {
        calls.push_back("hello " + std::string(device));
        if (helloError) {
            return base::fail(*helloError);
        }
        return mode;
    }

    base::Result<std::vector<sync::FileEntry>> Manifest() override {
        calls.push_back("manifest");
        if (manifestError) {
            return base::fail(*manifestError);
        }
        return manifest;
    }

    base::Result<sync::WriteReply> Put(const sync::LocalEntry& entry, sync::ContentSource& content) override {
        calls.push_back("put " + entry.Path);
        putEntries[entry.Path] = entry;
        std::string data;
        std::vector<char> buf(5);
        for (;;) {
            auto n = content.read(buf);
            if (!n) {
                return base::fail(n.error());
            }
            if (*n == 0) {
                break;
            }
            data.append(buf.data(), *n);
        }
        putContent[entry.Path] = data;
        if (afterPut) {
            afterPut(entry.Path);
        }
        if (auto it = putReplies.find(entry.Path); it != putReplies.end()) {
            return it->second;
        }
        return sync::WriteReply{100, {}};
    }
};

}  // namespace vornlet::testing
