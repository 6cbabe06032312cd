#pragma once
// Where errors become answers: every exception a handler lets out is turned
// into a status and {"detail": message} here, and nowhere else in the API.

#include <atomic>
#include <exception>

#include "core/error.h"
#include "http/http.h"

namespace vidloom::api {

// The status an error kind is answered with.
int status_of(ErrorKind kind);

class ErrorAnswers {
public:
    // `legacy_statuses`: the answers of earlier versions on the streaming and HLS endpoints (a source that
    // cannot be reached as 404 "file unavailable", every transcode failure as 500).
    explicit ErrorAnswers(bool legacy_statuses = false) : legacy_statuses_(legacy_statuses) {}
    // The answer for an exception thrown while handling `request`. Our own
    // faults are logged and answered "Internal Server Error" without detail.
    http::Response answer(const std::exception& error, const http::Request& request) const;

private:
    // A catalogue that cannot be written answers every write with the same
    // cause: it is logged the first time, not once per request.
    void note_catalogue_failure(int cause, const std::string& message) const;
    mutable std::atomic<unsigned> logged_catalogue_causes_{0};
    bool legacy_statuses_;
};

}  // namespace vidloom::api
