// Where every error becomes an answer: the status and body each kind of failure gets, on the endpoints whose
// earlier answers the legacy setting brings back.
#include "api/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "playback/thumbs.h"
#include "playback/transcode.h"
#include "sources/source.h"

namespace vidloom::api {
namespace {

struct ErrorCase {
    std::string name;
    std::function<void()> raise;
    std::string path;
    int status;
    int legacy_status;
    std::string detail;  // the same with and without the setting
};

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
    const ErrorAnswers current(false), legacy(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.method = "GET";
        request.path = request.target = c.path;
        try {
            c.raise();
        } catch (const std::exception& e) {
            const http::Response now = current.answer(e, request);
            const http::Response before = legacy.answer(e, request);
            EXPECT_EQ(now.status, c.status);
            EXPECT_EQ(before.status, c.legacy_status);
            const auto body = nlohmann::json::parse(std::get<std::string>(now.body), nullptr, false);
            EXPECT_EQ(body["detail"], c.detail.empty() ? std::string(e.what()) : c.detail);
        }
    }
}

}  // namespace
}  // namespace vidloom::api
