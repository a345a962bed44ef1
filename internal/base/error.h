// The error value every layer returns, and the result types built on it.
//
// An Error carries the full text a user sees and, when it wraps another
// error, that cause unchanged, so a caller can still ask what went wrong
// underneath ("is this a cancellation?", "was the file missing?") after
// context has been added on top.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vornlet::base {

// What kind of failure an error is, independent of its text. Callers branch
// on this, never on the message.
enum class ErrorKind {
    Generic,
    Canceled,  // the session context ended
    NotFound,  // a file or directory on the path does not exist
    Io,        // any other file-system or stream failure
    Busy,      // another program holds the file so that it cannot be opened now (Windows sharing)
    Network,   // no answer from a peer: resolve, connect, TLS, reset, closed
    Timeout,   // a deadline passed
    Protocol,  // the peer answered, but not as the protocol requires
    Decode,    // malformed or mistyped JSON (or another encoding)
    Rejected,  // the peer refused the request (HTTP 4xx, upgrade refused)
    Invalid,   // the caller's input is malformed (a URL, a flag, a path)
    // Standard input ended before a prompt was answered.
    EndOfInput,
    // A prompt needs a terminal (a console) and standard input is none.
    NoTerminal,
};

class [[nodiscard]] Error {
public:
    Error() : Error(ErrorKind::Generic, "unknown error") {}
    explicit Error(std::string message) : Error(ErrorKind::Generic, std::move(message)) {}
    Error(ErrorKind kind, std::string message, int sysCode = 0)
        : kind_(kind), message_(std::move(message)), sysCode_(sysCode) {}

    // A new error whose text is `message` (which normally already contains
    // the cause's text, as with Go's %w) and which keeps `cause` inspectable.
    // The kind is inherited from the cause unless given.
    static Error wrap(std::string message, Error cause) {
        Error e(cause.kind_, std::move(message), cause.sysCode_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }
    static Error wrap(ErrorKind kind, std::string message, Error cause) {
        Error e = wrap(std::move(message), std::move(cause));
        e.kind_ = kind;
        return e;
    }

    // The cancellation error of an ended session context.
    static Error canceled() { return Error(ErrorKind::Canceled, "context canceled"); }

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
    // errno (POSIX) or the platform's error code; 0 when none applies.
    [[nodiscard]] int sysCode() const noexcept { return sysCode_; }
    // The directly wrapped error, or nullptr.
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

    // True when this error or any error in its cause chain is of `kind`.
    [[nodiscard]] bool is(ErrorKind kind) const noexcept {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->kind_ == kind) {
                return true;
            }
        }
        return false;
    }

private:
    ErrorKind kind_;
    std::string message_;
    int sysCode_ = 0;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return fail(ErrorKind::Io, "...")`.
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message, int sysCode = 0) {
    return std::unexpected<Error>(Error(kind, std::move(message), sysCode));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace vornlet::base
