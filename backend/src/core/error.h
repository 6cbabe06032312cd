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

}  // namespace vidloom
