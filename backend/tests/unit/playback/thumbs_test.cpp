/*
 * Checks the thumbnail helpers: bucket_time rounds a time to a 5 s bucket, picture_times lists the
 * times to try for an item's picture, and thumb_command builds the ffmpeg arguments that grab one
 * scaled frame.
 */
#include "playback/thumbs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vidloom::playback {
namespace {

TEST(ThumbBucket, NearestMultipleOfFiveHalvesToEven) {
    struct Case {
        double t;
        int64_t expected;
    };
    // Halfway times go to the even multiple of five: 12.5 is 2.5 fives and goes to 10, while 17.5
    // is 3.5 fives and goes to 20. Negative and NaN inputs give 0, and a huge time is capped at
    // MAX_THUMB_TIME.
    const Case cases[] = {
        {0, 0},
        {12.4, 10},
        {12.5, 10},
        {13, 15},
        {17.5, 20},
        {22.5, 20},
        {2.5, 0},
        {7.5, 10},
        {-3, 0},
        {-100, 0},
        {4.99, 5},
        {3600, 3600},
        {1e300, MAX_THUMB_TIME},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(bucket_time(c.t), c.expected);
    }
}

TEST(PictureTimes, ATenthIntoTheItemElseAGuessThenTheFirstFrame) {
    struct Case {
        const char* name;
        double duration;
        std::optional<int64_t> runtime;
        std::vector<int64_t> times;
    };
    // The first time is a tenth of the played duration. Without one, it is a tenth of the runtime
    // read as minutes (50 min is 3000 s, giving 300), and otherwise 30. 0 follows as a fallback,
    // and a 20 s clip yields only 0 rather than listing it twice.
    const Case cases[] = {
        {"length as played", 600, 50, {60, 0}},
        {"runtime in minutes", 0, 50, {300, 0}},
        {"no length: a guess", 0, std::nullopt, {30, 0}},
        {"no runtime either", 0, 0, {30, 0}},
        {"a clip whose tenth is its start", 20, std::nullopt, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(picture_times(c.duration, c.runtime), c.times);
    }
}

TEST(ThumbCommand, ExactArgumentsAndUrlsLimitedToNetworkProtocols) {
    // -2 keeps the aspect ratio at an even height for the given width. A true second field in the
    // input pair adds a protocol whitelist before -i, so a URL input may use only http, https, tcp
    // and tls.
    EXPECT_EQ(thumb_command("ffmpeg", 15, 280, {"/m/film.mkv", false}, "/t/3/15_280.part.jpg"),
              (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", "15",
                                        "-i", "/m/film.mkv", "-frames:v", "1", "-vf", "scale=280:-2", "-q:v", "5",
                                        "/t/3/15_280.part.jpg"}));
    EXPECT_EQ(
        thumb_command("ffmpeg", 0, 80, {"http://127.0.0.1:1/api/stream/3", true}, "/o.jpg"),
        (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", "0",
                                  "-protocol_whitelist", "http,https,tcp,tls", "-i", "http://127.0.0.1:1/api/stream/3",
                                  "-frames:v", "1", "-vf", "scale=80:-2", "-q:v", "5", "/o.jpg"}));
}

}  // namespace
}  // namespace vidloom::playback
