/*
 * Unit tests for the progress endpoint's pure helpers: apply_report merges one playback report
 * into stored watch state, ProgressIn::parse and WatchedIn::parse refuse malformed JSON bodies
 * with http::ValidationError, and continue_limit turns optional query text into a row limit. Each
 * test is table-driven, and SCOPED_TRACE names the case that failed.
 */
#include "api/progress.h"

#include <gtest/gtest.h>

namespace vidloom::api {
namespace {

using nlohmann::json;

// The table pins the watched rule: a position at 92 percent of the duration marks the item watched
// and rewinds it to 0, so 92 of 100 gives {0, 100, true} while 91.9 stays unwatched. A report
// duration of zero or below keeps the stored duration, so 95 against a stored 100 still crosses
// the threshold. When no duration is known, no position marks the item watched, and any report on
// a watched item unmarks it.
TEST(ProgressReport, WatchedThresholdAndRewind) {
    struct Case {
        const char* what;
        WatchState stored;
        ProgressIn report;
        WatchState expected;
    };
    const Case cases[] = {
        {"fresh item, early position", {0, 0, false}, {10, 100}, {10, 100, false}},
        {"at 92 percent: watched and rewound", {0, 0, false}, {92, 100}, {0, 100, true}},
        {"just below", {0, 0, false}, {91.9, 100}, {91.9, 100, false}},
        {"duration 0 keeps the stored one for the threshold", {50, 100, false}, {95, 0}, {0, 100, true}},
        {"no duration known: never watched by reports", {0, 0, false}, {1e9, 0}, {1e9, 0, false}},
        {"negative position counts as 0", {30, 100, false}, {-5, 100}, {0, 100, false}},
        {"a report on a watched item unmarks it", {0, 100, true}, {3, 0}, {3, 100, false}},
        {"negative duration keeps the stored one", {0, 100, false}, {50, -10}, {50, 100, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two doubles are compared with EXPECT_DOUBLE_EQ, so tiny rounding differences do not
        // fail a case.
        const WatchState got = apply_report(c.stored, c.report);
        EXPECT_DOUBLE_EQ(got.position_seconds, c.expected.position_seconds);
        EXPECT_DOUBLE_EQ(got.duration_seconds, c.expected.duration_seconds);
        EXPECT_EQ(got.watched, c.expected.watched);
    }
}

// Position is required and duration is optional, defaulting to 0.0, and unknown keys are ignored.
// A string, null or boolean in either field is refused, as is a NaN or infinite value or a body
// that is not an object.
TEST(ProgressBodies, NumbersMustBeFiniteJsonNumbers) {
    const auto parsed = ProgressIn::parse(json{{"position", 12}, {"duration", 100.5}, {"extra", "ignored"}});
    EXPECT_DOUBLE_EQ(parsed.position, 12);
    EXPECT_DOUBLE_EQ(parsed.duration, 100.5);
    EXPECT_DOUBLE_EQ(ProgressIn::parse(json{{"position", 1}}).duration, 0.0);

    const json refused[] = {
        json::object(),
        json{{"duration", 10}},
        json{{"position", "10"}},
        json{{"position", nullptr}},
        json{{"position", true}},
        json{{"position", 10}, {"duration", "100"}},
        json{{"position", 10}, {"duration", nullptr}},
        json{{"position", std::numeric_limits<double>::quiet_NaN()}},
        json{{"position", std::numeric_limits<double>::infinity()}},
        json{{"position", 1}, {"duration", -std::numeric_limits<double>::infinity()}},
        json::array({1, 2}),
        json("position"),
    };
    for (const auto& body : refused) {
        SCOPED_TRACE(body.dump());
        EXPECT_THROW(ProgressIn::parse(body), http::ValidationError);
    }
}

// Only a real JSON boolean is accepted: 1, "true", null, a missing key or a non-object body all
// throw.
TEST(ProgressBodies, WatchedMustBeABoolean) {
    EXPECT_TRUE(WatchedIn::parse(json{{"watched", true}}).watched);
    EXPECT_FALSE(WatchedIn::parse(json{{"watched", false}}).watched);
    for (const json& body :
         {json::object(), json{{"watched", 1}}, json{{"watched", "true"}}, json{{"watched", nullptr}}, json::array()}) {
        SCOPED_TRACE(body.dump());
        EXPECT_THROW(WatchedIn::parse(body), http::ValidationError);
    }
}

// Without a parameter the limit is 20. Surrounding spaces and a leading plus are accepted, and
// zero and negative values pass through unchanged. Trailing text, a fraction, a hex prefix,
// doubled signs, an empty string or a value beyond the int64 range is refused.
TEST(ProgressContinue, LimitParameter) {
    EXPECT_EQ(continue_limit(std::nullopt), 20);
    struct Case {
        const char* text;
        int64_t limit;
    };
    for (const Case& c : {Case{"5", 5}, Case{"0", 0}, Case{"-1", -1}, Case{" 7 ", 7}, Case{"+3", 3},
                          Case{"9223372036854775807", INT64_MAX}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(continue_limit(std::string(c.text)), c.limit);
    }
    for (const char* text : {"", "abc", "5x", "1.5", "+-5", "--5", "99999999999999999999", "0x10"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(continue_limit(std::string(text)), http::ValidationError);
    }
}

}  // namespace
}  // namespace vidloom::api
