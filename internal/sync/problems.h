// What the engine remembers between rounds about what went wrong with single
// paths: the problems the user has been told about, and the downloads that
// wait for an obstacle on this side to go. Pure, no input or output; the
// caller says what time it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/records.h"

namespace vornlet::sync {

// A key for the cause of a failure that is the same every time it happens:
// the name of the system's error code when there is one ("EACCES"), else the
// error's kind ("io", "busy"). Never the error's text, which may name a
// temporary file with a random name.
[[nodiscard]] std::string causeKey(const base::Error& e);

// The system's description of the failure when it gave one ("Permission
// denied"), else the error's text.
[[nodiscard]] std::string causeText(const base::Error& e);

// One problem with one path, as the user was told of it.
struct Problem {
    // The sync path (or, for a name that is not text, its quoted rendering).
    std::string Path;
    // What went wrong, as a stable key: causeKey(), or a key of the caller's
    // own ("rejected:" and the service's reason).
    std::string Cause;
    // What the user was told.
    std::string Message;
    // When it was first raised.
    std::chrono::system_clock::time_point Since;

    bool operator==(const Problem&) const = default;
};

// The problems the user has been told about and not yet told are over. Each
// path and cause is told once when it arises and once when it clears. A
// round raises again what it meets again; what a complete round did not
// raise (or keep) has cleared.
class Problems {
public:
    using Clock = std::chrono::system_clock;

    // Starts a round: what is neither raised nor kept from now until sweep()
    // clears then.
    void beginRound();

    // Records the problem. True when it is new, that is when the user is to
    // be told; false when it stands already (its message is updated).
    [[nodiscard]] bool raise(std::string path, std::string cause, std::string message, Clock::time_point now);

    // Every problem of `path` stands on in this round without being raised
    // again: the round did not look at the path anew (a download that waits
    // for its obstacle to go).
    void keep(std::string_view path);

    // The problems of `path` are over at once (it went through); gives them,
    // to be told cleared.
    [[nodiscard]] std::vector<Problem> clear(std::string_view path);

    // Ends a complete round: every problem neither raised nor kept since
    // beginRound() is over; gives those in the order they first arose, to be
    // told cleared. A round cut short must not sweep: it did not look again.
    [[nodiscard]] std::vector<Problem> sweep();

    // The problems that stand now, in the order they first arose.
    [[nodiscard]] std::vector<Problem> current() const;

private:
    struct Held {
        Problem problem;
        std::uint64_t order = 0;
        std::uint64_t round = 0;
    };
    using Key = std::pair<std::string, std::string>;
    [[nodiscard]] static std::vector<Problem> inOrder(std::vector<Held> held);

    std::map<Key, Held, std::less<>> held_;
    std::uint64_t round_ = 0;
    std::uint64_t arisen_ = 0;
};

// What stops a download from landing on this side, and so how the engine
// learns that it may have gone.
enum class Obstacle {
    // Another program holds the file to be replaced: asking the system
    // whether it could be replaced now costs no transfer.
    Held,
    // The folder takes no new file (no permission, a read-only disk):
    // creating an empty one there costs no transfer either.
    Unwritable,
    // Anything else the system refused (a full disk, a name too long): only
    // another try tells, so it waits, longer after every failure.
    Other,
};

// Downloads that could not be put in place because of an obstacle on this
// side. Such a download is not fetched again for the same remote version
// until the obstacle may have gone: a new remote version is fetched at once.
class BlockedDownloads {
public:
    using Clock = std::chrono::steady_clock;
    // The wait before the first try again for an Obstacle::Other, doubled
    // after each failure up to the longest.
    static constexpr std::chrono::seconds kFirstWait{60};
    static constexpr std::chrono::seconds kLongestWait{30 * 60};

    // The download of `record` failed on `why`.
    void block(const FileEntry& record, Obstacle why, Clock::time_point now);

    // Whether the planned download of `record` must wait: nothing when it is
    // to be fetched (never blocked, a new remote version, or its wait is
    // over); Held or Unwritable when it is to be fetched only if a check of
    // that obstacle passes; Other while it waits.
    [[nodiscard]] std::optional<Obstacle> blocking(const FileEntry& record, Clock::time_point now);

    // The download went through.
    void unblock(std::string_view path);

    // Forgets every blocked download not asked about with blocking() since
    // the last call: those the round no longer planned.
    void forgetUnasked();

    [[nodiscard]] bool empty() const noexcept { return blocked_.empty(); }

private:
    struct Block {
        std::int64_t revision = 0;
        Digest sha256;
        Obstacle why = Obstacle::Other;
        int failures = 0;
        Clock::time_point retryAt;
        bool asked = false;
    };
    std::map<std::string, Block, std::less<>> blocked_;
};

}  // namespace vornlet::sync
