/*
 * Checks that decoding undoes encoding for empty, short and non-text input, that padding comes out
 * as expected, and that newlines inside encoded text are skipped.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace vidloom::base64 {
namespace {

TEST(Base64, RoundTripAndRejects) {
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("foob"), std::string("\0\xff\x80", 3)}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_EQ(decode(encode(bytes)), bytes);
    }
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
    EXPECT_EQ(decode("Zm9v\nYmE=\n"), "fooba");  // wrapped lines
    // Each is refused: a short group, a foreign character, misplaced or excess padding, and data
    // after padding.
    for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm=v", "Zm9vYmE=Zm9v", "Zg==="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode(bad).has_value());
    }
}

}  // namespace
}  // namespace vidloom::base64
