#pragma once
// Where errors become answers: every exception a handler lets out is turned
// into a status and {"detail": message} here, and nowhere else in the API.
// Handlers throw typed errors (`NotFound`, `InvalidInput`, … of core/error.h,
// `http::ValidationError` for a body or query that does not fit); the few
// statuses an endpoint's contract fixes for one kind of failure, and the
// answers of earlier versions, are chosen here too.

#include <atomic>
#include <exception>

#include "core/error.h"
#include "http/http.h"

namespace vidloom::api {

// The status an error kind is answered with.
int status_of(ErrorKind kind);

// A failure of the indexer search that is not the indexers' own (ours, or one the search did not expect). It is
// answered by the kind of the failure it stands for; earlier versions answered it like the indexers' failures.
class UnexpectedSearchFailure : public Error {
public:
    explicit UnexpectedSearchFailure(const std::exception& cause);
};

class ErrorAnswers {
public:
    // `legacy_statuses`: the answers of earlier versions on the streaming, HLS and search endpoints (a source
    // that cannot be reached as 404 "file unavailable", every transcode failure as 500, every search failure as
    // 502).
    explicit ErrorAnswers(bool legacy_statuses = false) : legacy_statuses_(legacy_statuses) {}
    // The answer for an exception thrown while handling `request`. Our own
    // faults are logged and answered "Internal Server Error" without detail.
    http::Response answer(const std::exception& error, const http::Request& request) const;
    bool legacy_statuses() const { return legacy_statuses_; }

private:
    // A catalogue that cannot be written answers every write with the same
    // cause: it is logged the first time, not once per request.
    void note_catalogue_failure(int cause, const std::string& message) const;
    mutable std::atomic<unsigned> logged_catalogue_causes_{0};
    bool legacy_statuses_;
};

}  // namespace vidloom::api
