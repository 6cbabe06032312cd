/*
 * Checks accepts_gzip, which decides from an Accept-Encoding value whether a gzip body may be
 * sent, and gzip_compress, whose output is handed to the system gzip -dc through process::run and
 * must come back as the exact input.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "core/process.h"

namespace vidloom::http {
namespace {

TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
    struct Case {
        const char* header;
        bool gzip;
    };
    // gzip or x-gzip in any case, or a wildcard, accept; a weight of zero in any spelling refuses;
    // a wildcard with a nonzero weight still accepts after gzip;q=0; names match only as whole
    // tokens.
    const Case cases[] = {
        {"gzip, deflate, br, zstd", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"*", true},
        {"", false},
        {"identity", false},
        {"br, deflate", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000, br", false},
        {"gzip;q=0, *;q=0.5", true},
        {"gzipx, xgzip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(accepts_gzip(c.header), c.gzip);
    }
}

TEST(GzipCompress, GivesWhatGunzipReadsBack) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of a bundle\n";
    const std::string packed = gzip_compress(text);
    // The text is 2000 lines drawn from only 37 distinct ones, so it must shrink below a fifth of
    // its size.
    EXPECT_LT(packed.size(), text.size() / 5);
    process::RunOptions options;
    options.stdin_data = packed;
    const auto unpacked = process::run({"gzip", "-dc"}, options);
    EXPECT_TRUE(unpacked.ok()) << unpacked.err_tail;
    EXPECT_EQ(unpacked.out, text);
}

}  // namespace
}  // namespace vidloom::http
