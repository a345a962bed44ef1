#include "internal/sync/problems.h"

#include <algorithm>

#include "internal/platform/syserror.h"

namespace vornlet::sync {

namespace {

std::string_view kindName(base::ErrorKind kind) {
    switch (kind) {
        case base::ErrorKind::Generic:
            return "error";
        case base::ErrorKind::Canceled:
            return "canceled";
        case base::ErrorKind::NotFound:
            return "not-found";
        case base::ErrorKind::Io:
            return "io";
        case base::ErrorKind::Busy:
            return "busy";
        case base::ErrorKind::Network:
            return "network";
        case base::ErrorKind::Timeout:
            return "timeout";
        case base::ErrorKind::Protocol:
            return "protocol";
        case base::ErrorKind::Decode:
            return "decode";
        case base::ErrorKind::Rejected:
            return "rejected";
        case base::ErrorKind::Invalid:
            return "invalid";
        case base::ErrorKind::EndOfInput:
            return "end-of-input";
        case base::ErrorKind::NoTerminal:
            return "no-terminal";
    }
    return "error";
}

}  // namespace

std::string causeKey(const base::Error& e) {
    if (e.sysCode() != 0) {
        return platform::sysErrorName(e.sysCode());
    }
    return std::string(kindName(e.kind()));
}

std::string causeText(const base::Error& e) {
    if (e.sysCode() != 0) {
        return platform::sysErrorText(e.sysCode());
    }
    return e.message();
}

void Problems::beginRound() { ++round_; }

bool Problems::raise(std::string path, std::string cause, std::string message, Clock::time_point now) {
    Key key{std::move(path), std::move(cause)};
    if (auto it = held_.find(key); it != held_.end()) {
        it->second.round = round_;
        it->second.problem.Message = std::move(message);
        return false;
    }
    Held h;
    h.problem = Problem{key.first, key.second, std::move(message), now};
    h.order = arisen_++;
    h.round = round_;
    held_.emplace(std::move(key), std::move(h));
    return true;
}

void Problems::keep(std::string_view path) {
    for (auto it = held_.lower_bound(Key{std::string(path), std::string()});
         it != held_.end() && it->first.first == path; ++it) {
        it->second.round = round_;
    }
}

std::vector<Problem> Problems::clear(std::string_view path) {
    std::vector<Held> over;
    auto it = held_.lower_bound(Key{std::string(path), std::string()});
    while (it != held_.end() && it->first.first == path) {
        over.push_back(std::move(it->second));
        it = held_.erase(it);
    }
    return inOrder(std::move(over));
}

std::vector<Problem> Problems::sweep() {
    std::vector<Held> over;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.round != round_) {
            over.push_back(std::move(it->second));
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    return inOrder(std::move(over));
}

std::vector<Problem> Problems::current() const {
    std::vector<Held> all;
    all.reserve(held_.size());
    for (const auto& [key, h] : held_) {
        all.push_back(h);
    }
    return inOrder(std::move(all));
}

std::vector<Problem> Problems::inOrder(std::vector<Held> held) {
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.order < b.order; });
    std::vector<Problem> out;
    out.reserve(held.size());
    for (Held& h : held) {
        out.push_back(std::move(h.problem));
    }
    return out;
}

void BlockedDownloads::block(const FileEntry& record, Obstacle why, Clock::time_point now) {
    Block& b = blocked_[record.Path];
    if (b.revision != record.Revision || b.sha256 != record.SHA256) {
        b.failures = 0;
    }
    b.revision = record.Revision;
    b.sha256 = record.SHA256;
    b.why = why;
    b.asked = true;
    ++b.failures;
    auto wait = kFirstWait;
    for (int i = 1; i < b.failures && wait < kLongestWait; ++i) {
        wait *= 2;
    }
    b.retryAt = now + std::min(wait, kLongestWait);
}

std::optional<Obstacle> BlockedDownloads::blocking(const FileEntry& record, Clock::time_point now) {
    const auto it = blocked_.find(record.Path);
    if (it == blocked_.end()) {
        return std::nullopt;
    }
    Block& b = it->second;
    b.asked = true;
    if (b.revision != record.Revision || b.sha256 != record.SHA256) {
        return std::nullopt;
    }
    if (b.why == Obstacle::Other && now >= b.retryAt) {
        return std::nullopt;
    }
    return b.why;
}

void BlockedDownloads::unblock(std::string_view path) {
    if (const auto it = blocked_.find(path); it != blocked_.end()) {
        blocked_.erase(it);
    }
}

void BlockedDownloads::forgetUnasked() {
    for (auto it = blocked_.begin(); it != blocked_.end();) {
        if (!it->second.asked) {
            it = blocked_.erase(it);
        } else {
            it->second.asked = false;
            ++it;
        }
    }
}

}  // namespace vornlet::sync
