/*
 * Tests the small parsers and rewriters behind HLS paths and playlists. They cover reading a
 * number after a one-letter prefix in a path piece, and recognising segment file names. They also
 * cover adding an access token to segment lines, and telling when an ended playlist holds only
 * zero-length segments.
 */
#include "api/hls.h"

#include <gtest/gtest.h>

namespace vidloom::api {
namespace {

// A piece passes only as the exact prefix letter (case counts) followed by at least one decimal
// digit, with no sign or spaces. Leading zeros are allowed. The value must fit int64_t: INT64_MAX
// parses, and one more gives nullopt.
TEST(HlsPath, PrefixedNumbers) {
    struct Case {
        std::string segment;
        char prefix;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"a0", 'a', 0},
        {"a2", 'a', 2},
        {"a007", 'a', 7},
        {"o600", 'o', 600},
        {"o9223372036854775807", 'o', INT64_MAX},
        {"o9223372036854775808", 'o', std::nullopt},
        {"o99999999999999999999", 'o', std::nullopt},
        {"a", 'a', std::nullopt},
        {"a-1", 'a', std::nullopt},
        {"o-5", 'o', std::nullopt},
        {"a+1", 'a', std::nullopt},
        {"x0", 'a', std::nullopt},
        {"A0", 'a', std::nullopt},
        {"a0 ", 'a', std::nullopt},
        {"a1x", 'a', std::nullopt},
        {"o0", 'a', std::nullopt},
        {"", 'a', std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(prefixed_number(c.segment, c.prefix), c.expected);
    }
}

TEST(HlsPath, SegmentNames) {
    // Only "seg", exactly five digits and ".ts" are accepted.
    for (const char* good : {"seg00000.ts", "seg00017.ts", "seg99999.ts"}) EXPECT_TRUE(is_segment_name(good)) << good;
    // Names that reach outside the segment directory, such as "..", are rejected along with any
    // other shape.
    for (const char* bad : {"seg1.ts", "seg000001.ts", "seg0000a.ts", "seg00000.ts.tmp", "Seg00000.ts", "seg00000.TS",
                            "index.m3u8", "..", "../seg00000.ts", "seg00000.tsx", "", "seg-0001.ts"})
        EXPECT_FALSE(is_segment_name(bad)) << bad;
}

// Only segment lines get the token, which is percent-encoded: "/", "+" and space are escaped,
// while "~", "_", "." and "-" stay. CRLF becomes LF, and every line, including a last one without
// an end, finishes with LF. Blank lines are kept.
TEST(HlsPlaylist, TokenGoesOnSegmentLinesOnly) {
    const std::string playlist =
        "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000000,\nseg00000.ts\n\n#EXTINF:2.0,\r\n"
        "seg00001.ts";
    EXPECT_EQ(playlist_with_token(playlist, "a/b+c d~e_f.g-h"),
              "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000000,\n"
              "seg00000.ts?token=a%2Fb%2Bc%20d~e_f.g-h\n\n#EXTINF:2.0,\nseg00001.ts?token=a%2Fb%2Bc%20d~e_f.g-h\n");
    // An empty playlist stays empty, with no line end added.
    EXPECT_EQ(playlist_with_token("", "t"), "");
}

// It is true only when #EXT-X-ENDLIST is present and every #EXTINF duration is zero, which
// includes a playlist with no segments. A duration that is not a number counts as media.
TEST(HlsPlaylist, AnEndedPlaylistOfEmptySegmentsHoldsNoMedia) {
    const std::pair<std::string, bool> cases[] = {
        // What ffmpeg writes when it starts past the end of its input.
        {"#EXTM3U\n#EXT-X-TARGETDURATION:0\n#EXTINF:0.000000,\nseg00000.ts\n#EXT-X-ENDLIST\n", true},
        {"#EXTM3U\n#EXT-X-ENDLIST\n", true},
        {"#EXTM3U\n#EXTINF:0.000000,\r\nseg00000.ts\r\n#EXTINF:0.0,\r\nseg00001.ts\r\n#EXT-X-ENDLIST\r\n", true},
        // Media, or more to come.
        {"#EXTM3U\n#EXTINF:0.000000,\nseg00000.ts\n#EXTINF:0.040000,\nseg00001.ts\n#EXT-X-ENDLIST\n", false},
        {"#EXTM3U\n#EXTINF:0.000000,\nseg00000.ts\n", false},
        {"#EXTM3U\n#EXTINF:4,\nseg00000.ts\n#EXT-X-ENDLIST\n", false},
        {"#EXTM3U\n#EXTINF:abc,\nseg00000.ts\n#EXT-X-ENDLIST\n", false},
        {"", false},
    };
    for (const auto& [playlist, empty] : cases) EXPECT_EQ(playlist_holds_no_media(playlist), empty) << playlist;
}

}  // namespace
}  // namespace vidloom::api
