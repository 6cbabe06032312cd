#pragma once
// The one base of the errors our modules throw. Each carries a kind that says
// what went wrong in terms any caller understands; the API turns the kind into
// an HTTP status in one place, so no layer below it speaks HTTP to report a
// failure.

#include <stdexcept>
#include <string>

namespace vidloom {

enum class ErrorKind {
    NotFound,      // the thing asked for does not exist
    InvalidInput,  // the caller sent something unusable
    Conflict,      // the request clashes with the current state
    OutOfRange,    // the part asked for lies outside the thing (a byte range or a start past the end)
    Forbidden,     // the caller may not do this (a path leaving its root, say)
    Unavailable,   // a needed service or file cannot be reached right now
    BadGateway,    // a peer we depend on answered wrongly or failed
    TimedOut,      // work the request started gave no result in the time allowed
    Failed,        // the work asked for failed (a broken file, say); the reason is for the caller too
    Internal,      // our own fault; the details are for the log only
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

// An error of one fixed kind, for code that refuses a request itself rather than passing on a failure:
// `throw NotFound("item not found")`.
template <ErrorKind Kind>
class KindError : public Error {
public:
    explicit KindError(const std::string& message) : Error(Kind, message) {}
};

using NotFound = KindError<ErrorKind::NotFound>;
using InvalidInput = KindError<ErrorKind::InvalidInput>;
using Conflict = KindError<ErrorKind::Conflict>;
using OutOfRange = KindError<ErrorKind::OutOfRange>;
using Forbidden = KindError<ErrorKind::Forbidden>;
using Unavailable = KindError<ErrorKind::Unavailable>;
using BadGateway = KindError<ErrorKind::BadGateway>;
using Failed = KindError<ErrorKind::Failed>;
using InternalError = KindError<ErrorKind::Internal>;

}  // namespace vidloom
