// Where every error becomes an answer: the status and body each kind of failure gets, on the endpoints whose
// earlier answers the legacy setting brings back.
#include "api/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "account/relay.h"
#include "catalogue/sqlite.h"
#include "clouds/bridge.h"
#include "playback/thumbs.h"
#include "playback/transcode.h"
#include "sources/source.h"
#include "torrents/indexers.h"

namespace vidloom::api {
namespace {

// One thrown error and the answers expected for it, both with the legacy setting off (status) and
// on (legacy_status).
struct ErrorCase {
    std::string name;
    // Throws the error under test. It is called once per answer and once more to read its message.
    std::function<void()> raise;
    std::string path;
    int status;
    int legacy_status;
    std::string detail;  // the same with and without the setting; empty: the error's own message
    // Some endpoints give a status only for one method, so the method is part of the case.
    std::string method = "GET";
};

struct Answered {
    int status;
    nlohmann::json body;
};

// Builds a request for the case's method and path, throws the case's error and turns it into a
// response through ErrorAnswers::answer. It returns the status and the body parsed as JSON.
Answered answer_of(const ErrorAnswers& answers, const ErrorCase& c) {
    http::Request request;
    request.method = c.method;
    request.path = request.target = c.path;
    try {
        c.raise();
    } catch (const std::exception& e) {
        const http::Response response = answers.answer(e, request);
        // The body is read as a string. With exceptions off, an unparsable body becomes a
        // discarded value instead of throwing.
        return {response.status, nlohmann::json::parse(std::get<std::string>(response.body), nullptr, false)};
    }
    // This is a non-fatal failure. Status 0 then also fails the status checks that follow.
    ADD_FAILURE() << "nothing was thrown";
    return {0, nullptr};
}

void expect_answers(const std::vector<ErrorCase>& cases) {
    // false gives the current answers, and true gives the answers the legacy setting brings back.
    const ErrorAnswers current(false), legacy(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answered now = answer_of(current, c);
        const Answered before = answer_of(legacy, c);
        EXPECT_EQ(now.status, c.status);
        EXPECT_EQ(before.status, c.legacy_status);
        std::string message;
        try {
            c.raise();
        } catch (const std::exception& e) {
            message = e.what();
        }
        // An empty detail stands for the error's own message: "a share that is off" expects
        // "connection refused". A detail starting with '[' is a JSON array, as validation errors
        // give. Anything else is the literal text.
        const nlohmann::json expected = c.detail.empty()          ? nlohmann::json(message)
                                        : c.detail.front() == '[' ? nlohmann::json::parse(c.detail)
                                                                  : nlohmann::json(c.detail);
        EXPECT_EQ(now.body["detail"], expected);
        // Whole bodies are compared only when both settings give the same status. Otherwise only
        // the current detail is checked.
        if (c.status == c.legacy_status) {
            EXPECT_EQ(now.body, before.body);
        }
    }
}

// The same error can get a different status by path. An IoError is 503 on the stream path but 404
// with the legacy setting, and 503 on both elsewhere. The three transcode reasons become 504, 500
// and 503, but all are 500 when legacy. A logic_error hides its message, and an http::Error keeps
// the status it carries.
TEST(ErrorAnswers, EachFailureSaysWhoseFaultItIs) {
    using playback::TranscodeError;
    const std::string stream = "/api/stream/7";
    const std::string hls = "/api/hls/7/a0/o0/index.m3u8";
    const ErrorCase cases[] = {
        {"a file that is gone", [] { throw sources::FileMissing("no such file: a.mkv"); }, stream, 404, 404,
         "file unavailable"},
        {"a share that is off", [] { throw sources::IoError("connection refused"); }, stream, 503, 404, ""},
        {"a share that is off, elsewhere", [] { throw sources::IoError("connection refused"); }, "/api/subtitles/7",
         503, 503, "connection refused"},
        {"a late transcode", [] { throw TranscodeError(TranscodeError::Reason::TimedOut, "late"); }, hls, 504, 500,
         "late"},
        {"ffmpeg's failure", [] { throw TranscodeError(TranscodeError::Reason::Failed, "ffmpeg failed: bad"); }, hls,
         500, 500, "ffmpeg failed: bad"},
        {"a stopping server", [] { throw TranscodeError(TranscodeError::Reason::Closed, "server is shutting down"); },
         hls, 503, 500, "server is shutting down"},
        {"a busy thumbnailer", [] { throw playback::ThumbError(ErrorKind::Unavailable, "thumbnailer busy"); },
         "/api/thumb/7", 503, 503, "thumbnailer busy"},
        {"a failed thumbnail", [] { throw playback::ThumbError(ErrorKind::Failed, "thumbnail failed: x"); },
         "/api/thumb/7", 500, 500, "thumbnail failed: x"},
        {"our own fault", [] { throw std::logic_error("secret internals"); }, hls, 500, 500, "Internal Server Error"},
        {"a status chosen by the endpoint", [] { throw http::Error(409, "taken"); }, stream, 409, 409, "taken"},
    };
    // The array is copied into a vector because expect_answers takes one.
    expect_answers(std::vector<ErrorCase>(std::begin(cases), std::end(cases)));
}

// Every kind a handler may throw has one status, the same on every endpoint, and its message is the detail; our
// own faults say nothing of themselves.
TEST(ErrorAnswers, EachKindHasOneStatus) {
    const std::string path = "/api/library/items/7";
    expect_answers({
        {"not found", [] { throw NotFound("item not found"); }, path, 404, 404, ""},
        {"invalid input", [] { throw InvalidInput("invalid show key"); }, path, 400, 400, ""},
        {"conflict", [] { throw Conflict("scan already in progress"); }, path, 409, 409, ""},
        {"out of range", [] { throw OutOfRange("invalid range"); }, path, 416, 416, ""},
        {"forbidden", [] { throw Forbidden("sign-in is only available on the home network"); }, path, 403, 403, ""},
        {"unavailable", [] { throw Unavailable("ffmpeg not installed on the server"); }, path, 503, 503, ""},
        {"bad gateway", [] { throw BadGateway("TMDB did not answer"); }, path, 502, 502, ""},
        {"timed out", [] { throw Error(ErrorKind::TimedOut, "late"); }, path, 504, 504, ""},
        {"failed", [] { throw Failed("thumbnail extraction produced no frame"); }, path, 500, 500, ""},
        {"internal", [] { throw InternalError("a row vanished"); }, path, 500, 500, "Internal Server Error"},
        {"a body that does not fit",
         [] {
             // This is a list of one field error: the location path, the message and the type. Its
             // detail is the list itself as JSON.
             throw http::ValidationError({{{"body", "name"}, "Field required", "missing"}});
         },
         path, 422, 422, R"([{"loc":["body","name"],"msg":"Field required","type":"missing"}])"},
        {"a read-only catalogue",
         [] { throw catalogue::CatalogueError("attempt to write", catalogue::CatalogueError::Cause::ReadOnly); }, path,
         500, 500, "catalogue is read-only"},
        {"a full disk",
         [] {
             // A catalogue error's detail is its cause, "disk full", not the database's own
             // message.
             throw catalogue::CatalogueError("database or disk is full", catalogue::CatalogueError::Cause::DiskFull);
         },
         path, 500, 500, "disk full"},
    });
}

// The statuses that one endpoint's contract gives a kind of failure, and only there.
TEST(ErrorAnswers, EndpointsWhoseContractFixesAStatus) {
    // The bridge error's status depends on path and method. Listing drives gives 503, while a
    // provider's fields, a DELETE and a POST give 400. "/api/cloudsx" only shares the prefix, so
    // it gets the general 502.
    const auto bridge_off = [] { throw clouds::BridgeError("cloud bridge is not configured on this server"); };
    // The relay's own status, 429, is passed on only for the sign-in start. Elsewhere the refusal
    // is a 400.
    const auto relay_refuses = [] { throw account::RelayError::refusal(429, "too many codes"); };
    // On the search path, the indexer's message is put after "indexer search failed: ".
    const auto indexers_fail = [] { throw torrents::IndexerError("Torznab: 401"); };
    // The wrapper takes its status and detail from the error it wraps, so a bug gives 500 with a
    // hidden message. With the legacy setting, every wrapped failure is a 502.
    const auto search_breaks = [] { throw UnexpectedSearchFailure(std::logic_error("a bug in the search")); };
    const auto search_times_out = [] { throw UnexpectedSearchFailure(Error(ErrorKind::TimedOut, "too slow")); };
    expect_answers({
        {"listing the drives without the bridge", bridge_off, "/api/clouds", 503, 503, ""},
        {"a provider's fields without the bridge", bridge_off, "/api/clouds/providers/s3/fields", 400, 400, ""},
        {"removing a drive the bridge refuses", bridge_off, "/api/clouds/3", 400, 400, "", "DELETE"},
        {"adding a drive the bridge refuses", bridge_off, "/api/clouds", 400, 400, "", "POST"},
        {"the bridge elsewhere", bridge_off, "/api/cloudsx", 502, 502, ""},
        {"the relay refusing a sign-in", relay_refuses, "/api/auth/start", 429, 429, "", "POST"},
        {"the relay refusing elsewhere", relay_refuses, "/api/library/match", 400, 400, ""},
        {"the indexers failing a search", indexers_fail, "/api/torrents/search", 502, 502,
         "indexer search failed: Torznab: 401"},
        {"our fault in a search", search_breaks, "/api/torrents/search", 500, 502, "Internal Server Error"},
        {"a late search", search_times_out, "/api/torrents/search", 504, 502, "too slow"},
    });
}

}  // namespace
}  // namespace vidloom::api
