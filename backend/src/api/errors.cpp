#include "api/errors.h"

#include "account/relay.h"
#include "catalogue/sqlite.h"
#include "clouds/bridge.h"
#include "core/log.h"
#include "sources/source.h"
#include "torrents/indexers.h"

namespace vidloom::api {

namespace {

http::Response detail_answer(int status, const nlohmann::json& detail) {
    nlohmann::ordered_json body;
    body["detail"] = detail;
    return http::Response::json(status, body);
}

http::Response internal_error(const http::Request& request, const std::exception& error) {
    log::get("http")->error("{} {} failed: {}", request.method, request.path, error.what());
    return detail_answer(500, "Internal Server Error");
}

bool below(const http::Request& request, std::string_view prefix) {
    return request.path == prefix || (request.path.starts_with(prefix) && request.path[prefix.size()] == '/');
}

const std::string SEARCH_FAILED = "indexer search failed: ";

// The statuses an endpoint's contract fixes for one kind of failure, whatever that kind is answered elsewhere.
std::optional<http::Response> contract_answer(const std::exception& error, const http::Request& request) {
    if (dynamic_cast<const clouds::BridgeError*>(&error) && below(request, "/api/clouds")) {
        // Listing the drives cannot be done without the bridge (503); on the other cloud endpoints the bridge
        // refused what was asked of it (400).
        const bool listing = (request.method == "GET" || request.method == "HEAD") &&
                             (request.path == "/api/clouds" || request.path == "/api/clouds/");
        return detail_answer(listing ? 503 : 400, std::string(error.what()));
    }
    // The relay's refusals of a sign-in reach the client with the relay's own status.
    if (const auto* relay = dynamic_cast<const account::RelayError*>(&error); relay && below(request, "/api/auth"))
        if (const auto status = relay->refusal_status())
            return http::Error(*status, std::string(error.what())).answer();
    // The indexers failed the search: a peer's fault, whichever way it showed.
    if (dynamic_cast<const torrents::IndexerError*>(&error) && below(request, "/api/torrents/search"))
        return detail_answer(502, SEARCH_FAILED + error.what());
    return std::nullopt;
}

// Earlier versions answered an unreachable source on /api/stream like a missing file, every failure of a
// transcode with 500 and every failure of the indexer search with 502; clients written against them get those
// answers back with the legacy setting.
std::optional<http::Response> legacy_answer(const std::exception& error, const http::Request& request) {
    if (dynamic_cast<const http::Error*>(&error)) return std::nullopt;
    if (below(request, "/api/stream") && dynamic_cast<const sources::IoError*>(&error))
        return detail_answer(404, "file unavailable");
    if (dynamic_cast<const UnexpectedSearchFailure*>(&error)) return detail_answer(502, SEARCH_FAILED + error.what());
    const auto* domain = dynamic_cast<const Error*>(&error);
    if (!domain || !below(request, "/api/hls")) return std::nullopt;
    switch (domain->kind()) {
        case ErrorKind::TimedOut:
        case ErrorKind::Failed:
        case ErrorKind::Unavailable:
            return detail_answer(500, std::string(error.what()));
        default:
            return std::nullopt;
    }
}

ErrorKind kind_of(const std::exception& error) {
    const auto* domain = dynamic_cast<const Error*>(&error);
    return domain ? domain->kind() : ErrorKind::Internal;
}

}  // namespace

UnexpectedSearchFailure::UnexpectedSearchFailure(const std::exception& cause) : Error(kind_of(cause), cause.what()) {}

int status_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return 404;
        case ErrorKind::InvalidInput:
            return 400;
        case ErrorKind::Conflict:
            return 409;
        case ErrorKind::OutOfRange:
            return 416;
        case ErrorKind::Forbidden:
            return 403;
        case ErrorKind::Unavailable:
            return 503;
        case ErrorKind::BadGateway:
            return 502;
        case ErrorKind::TimedOut:
            return 504;
        case ErrorKind::Failed:
        case ErrorKind::Internal:
            return 500;
    }
    return 500;
}

http::Response ErrorAnswers::answer(const std::exception& error, const http::Request& request) const {
    // A body or query that does not fit (422 with the list of issues), or a status the HTTP layer itself chose.
    if (const auto* answer = dynamic_cast<const http::Error*>(&error)) return answer->answer();
    if (legacy_statuses_)
        if (auto answer = legacy_answer(error, request)) return std::move(*answer);
    if (auto answer = contract_answer(error, request)) return std::move(*answer);
    if (const auto* catalogue_error = dynamic_cast<const catalogue::CatalogueError*>(&error)) {
        // Read-only or full storage is for the user to mend: the answer names it.
        const auto cause = catalogue_error->cause();
        if (cause != catalogue::CatalogueError::Cause::Other) {
            note_catalogue_failure(static_cast<int>(cause), error.what());
            return detail_answer(
                500, cause == catalogue::CatalogueError::Cause::ReadOnly ? "catalogue is read-only" : "disk full");
        }
    }
    // A file its source says is not there, in the same words whichever adapter read it. A source that cannot be
    // reached is an I/O error of kind Unavailable: 503 with the source's reason, below.
    if (dynamic_cast<const sources::FileMissing*>(&error)) return detail_answer(404, "file unavailable");
    if (const auto* domain = dynamic_cast<const Error*>(&error)) {
        if (domain->kind() == ErrorKind::Internal) return internal_error(request, error);
        if (domain->kind() == ErrorKind::Failed)
            log::get("http")->warn("{} {} failed: {}", request.method, request.path, error.what());
        return detail_answer(status_of(domain->kind()), std::string(error.what()));
    }
    return internal_error(request, error);
}

void ErrorAnswers::note_catalogue_failure(int cause, const std::string& message) const {
    const unsigned bit = 1u << cause;
    if (logged_catalogue_causes_.fetch_or(bit) & bit) return;
    log::get("http")->error("the catalogue cannot be written: {}", message);
}

}  // namespace vidloom::api
