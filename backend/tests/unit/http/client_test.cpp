/*
 * Checks parse_content_range, which reads a Content-Range value into first and last byte positions
 * and an optional total, or gives nothing when the value is not a satisfied byte range. Each row
 * pairs a header value with the expected result.
 */
#include "http/client.h"

#include <gtest/gtest.h>

namespace vidloom::http {
namespace {

TEST(ContentRangeTest, ParsesWhatServersSendAndRejectsTheRest) {
    struct Case {
        const char* value;
        std::optional<ContentRange> expected;
    };
    // Accepted: surrounding spaces, any case of the unit, * for an unknown total, and positions up
    // to the full unsigned 64-bit range. Refused: an inverted range, trailing junk, a last byte at
    // or past the total, no total, another unit, and a sign.
    const std::vector<Case> cases = {
        {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
        {"bytes 500-999/*", ContentRange{500, 999, std::nullopt}},
        {"  Bytes 7-7/8 ", ContentRange{7, 7, 8}},
        {"bytes 0-18446744073709551614/18446744073709551615",
         ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}},
        {"bytes */1000", std::nullopt},  // the 416 form: no range at all
        {"bytes 100-99/1000", std::nullopt},
        {"bytes 0-999/1000x", std::nullopt},
        {"bytes 0-1000/1000", std::nullopt},  // ends past the total
        {"bytes 0-99", std::nullopt},
        {"items 0-99/1000", std::nullopt},
        {"bytes -5-99/1000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = parse_content_range(c.value);
        // Presence is compared first with ASSERT, so a case where either side is empty never
        // reaches the dereferences below.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, c.expected->first);
        EXPECT_EQ(parsed->last, c.expected->last);
        EXPECT_EQ(parsed->total, c.expected->total);
    }
}

}  // namespace
}  // namespace vidloom::http
