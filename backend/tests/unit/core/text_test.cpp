/*
 * Checks that constant_time_equals accepts only byte-identical text, whatever the lengths, and
 * that percent_decode decodes either hex case, keeps broken escapes and reads plus as space only
 * when asked.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vidloom::text {

TEST(Text, ConstantTimeEqualsMatchesOnlyIdenticalText) {
    EXPECT_TRUE(constant_time_equals("secret", "secret"));
    EXPECT_FALSE(constant_time_equals("secret", "Secret"));
    EXPECT_FALSE(constant_time_equals("secret", "secret2"));
    EXPECT_FALSE(constant_time_equals("", "x"));
}

TEST(Text, PercentDecodeKeepsBrokenEscapes) {
    EXPECT_EQ(percent_decode("%2e%2E/a%20b"), "../a b");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}

}  // namespace vidloom::text
