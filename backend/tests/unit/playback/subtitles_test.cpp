/*
 * Checks shift_vtt, which moves WebVTT cue times back by an offset in seconds, and safe_name,
 * which reduces a file name to plain characters. The shift tests cover which cues are kept or
 * dropped, what happens to identifiers and headers, and damaged or unusual input.
 */
#include "playback/subtitles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vidloom::playback {
namespace {

const char* const CUES =
    "WEBVTT\n"
    "\n"
    "00:00:05.000 --> 00:00:09.000\n"
    "gone\n"
    "\n"
    "00:00:08.000 --> 00:00:12.500 align:start position:10%\n"
    "straddles\n"
    "\n"
    "00:00:07.000 --> 00:00:10.000\n"
    "ends exactly at the offset\n"
    "\n"
    "01:00:00.000 --> 01:00:01.000\n"
    "an hour in\n"
    "\n"
    "00:15.000 --> 00:16.000\n"
    "no hours\n"
    "\n"
    "15.000 --> 16.000\n"
    "no minutes: not a timing line\n";

TEST(ShiftVtt, MovesClampsAndRemovesCues) {
    // With offset 10, the cue ending at 9 and the one ending exactly at 10 are dropped. The 8 to
    // 12.5 cue is clamped to start at 0 and keeps its settings, and an mm:ss time gains an hours
    // field. A line without minutes is not a timing line, so its block passes through untouched.
    EXPECT_EQ(shift_vtt(CUES, 10),
              "WEBVTT\n"
              "\n"
              "00:00:00.000 --> 00:00:02.500 align:start position:10%\n"
              "straddles\n"
              "\n"
              "00:59:50.000 --> 00:59:51.000\n"
              "an hour in\n"
              "\n"
              "00:00:05.000 --> 00:00:06.000\n"
              "no hours\n"
              "\n"
              "15.000 --> 16.000\n"
              "no minutes: not a timing line\n");
    // Fractions of a second, and hours written with more digits than two.
    EXPECT_EQ(shift_vtt("WEBVTT\n\n100:00:00.250 --> 100:00:01.000\nx\n", 0.75),
              "WEBVTT\n\n99:59:59.500 --> 100:00:00.250\nx\n");
    // Timing written without spaces around the arrow is still read and comes back with them, and a
    // final newline is added.
    EXPECT_EQ(shift_vtt("WEBVTT\n\n00:01:05.000-->00:01:06.000\nx", 0.25),
              "WEBVTT\n\n00:01:04.750 --> 00:01:05.750\nx\n");
}

TEST(ShiftVtt, RemovedCuesTakeTheirIdentifierButNeverTheHeader) {
    // A dropped cue takes its identifier line with it.
    EXPECT_EQ(
        shift_vtt("WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nearly\n\n2\n00:00:30.000 --> 00:00:31.000\nlate\n", 10),
        "WEBVTT\n\n2\n00:00:20.000 --> 00:00:21.000\nlate\n");
    // A header glued to its first cue (no blank line) stays whole.
    EXPECT_EQ(shift_vtt("WEBVTT\n00:00:01.000 --> 00:00:02.000\nearly\n\nNOTE kept\n", 10), "WEBVTT\nNOTE kept\n");
}

TEST(ShiftVtt, SurvivesOddInput) {
    struct Case {
        const char* name;
        std::string input;
        double offset;
        std::string expected;
    };
    // CR, CRLF and LF all end a line, and LF is written out. A byte order mark is kept, and each
    // of the four invalid bytes becomes its own U+FFFD. An indented timing line is trimmed, empty
    // input gives a lone newline, and a NaN offset leaves every time as it was.
    const Case cases[] = {
        {"CRLF line ends", "WEBVTT\r\n\r\n00:00:12.000 --> 00:00:13.000\r\nhi\r\n", 2,
         "WEBVTT\n\n00:00:10.000 --> 00:00:11.000\nhi\n"},
        {"CR line ends", "WEBVTT\r\r00:00:01.000 --> 00:00:02.000\rgone\r\r00:00:12.000 --> 00:00:13.000\rhi", 2,
         "WEBVTT\n\n00:00:10.000 --> 00:00:11.000\nhi\n"},
        {"byte order mark", "\xEF\xBB\xBFWEBVTT\n\n00:00:12.000 --> 00:00:13.000\nhi\n", 2,
         "\xEF\xBB\xBFWEBVTT\n\n00:00:10.000 --> 00:00:11.000\nhi\n"},
        {"invalid UTF-8", "WEBVTT\n\n00:00:12.000 --> 00:00:13.000\nbad \xFF\xC3 end \xE2\x82\n", 2,
         "WEBVTT\n\n00:00:10.000 --> 00:00:11.000\nbad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"cue without text", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\n00:00:12.000 --> 00:00:13.000\n\n", 2,
         "WEBVTT\n\n00:00:10.000 --> 00:00:11.000\n\n"},
        {"last cue removed without a blank line after it", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ngone", 5,
         "WEBVTT\n\n"},
        {"indented timing line", "WEBVTT\n\n   00:00:12.000 --> 00:00:13.000  \nhi\n", 2,
         "WEBVTT\n\n00:00:10.000 --> 00:00:11.000\nhi\n"},
        {"empty input", "", 3, "\n"},
        {"not a number offset", "WEBVTT\n\n00:00:12.000 --> 00:00:13.000\nhi\n", std::nan(""),
         "WEBVTT\n\n00:00:12.000 --> 00:00:13.000\nhi\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shift_vtt(c.input, c.offset), c.expected);
    }
}

TEST(SafeName, OnlyPlainCharactersSurvive) {
    // Letters, digits, dots and underscores stay, and everything else becomes an underscore.
    // Different names can therefore map to the same result.
    EXPECT_EQ(safe_name("Show.S01E01.en.srt"), "Show.S01E01.en.srt");
    EXPECT_EQ(safe_name("Film (2001) [en]+.srt"), "Film__2001___en__.srt");
    EXPECT_EQ(safe_name("a b.srt"), safe_name("a_b.srt"));
    // The two-byte UTF-8 ç becomes a single underscore, not one per byte.
    EXPECT_EQ(safe_name("Fran\xC3\xA7"
                        "ais.srt"),
              "Fran_ais.srt");
    EXPECT_EQ(safe_name("..\\..\\x"), ".._.._x");
}

}  // namespace
}  // namespace vidloom::playback
