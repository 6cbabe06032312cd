/*
 * Pins down three things in the transcode code. The first is the exact ffmpeg argument list that
 * transcode_command builds. The second is the directory name a TranscodeKey gives. The third is
 * how last_characters trims text to a count of UTF-8 characters. The command is compared element
 * by element, so any change in flag order or value fails the first test. Of the key's three
 * numbers, the first leads the name, the second picks the audio stream in "-map 0:a:N?", and the
 * third is the seek offset.
 */
#include "playback/transcode.h"

#include <gtest/gtest.h>

namespace vidloom::playback {
namespace {

TEST(TranscodeCommand, ExactArgumentsForAFileAndForAFeed) {
    TranscodeOptions options;
    options.ffmpeg = "/usr/bin/ffmpeg";
    options.preset = "fast";
    options.crf = "21";
    // The shared tail maps the first video stream and the chosen audio stream; the trailing "?"
    // lets a missing one pass. It drops subtitles, encodes H.264 with a keyframe forced every 4
    // seconds to match the 4-second HLS segments, and encodes stereo AAC. It writes an event
    // playlist and numbered segments into the key's directory.
    const std::vector<std::string> tail = {"-map",
                                           "0:v:0",
                                           "-map",
                                           "0:a:2?",
                                           "-sn",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "fast",
                                           "-crf",
                                           "21",
                                           "-profile:v",
                                           "high",
                                           "-level",
                                           "4.1",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-force_key_frames",
                                           "expr:gte(t,n_forced*4)",
                                           "-c:a",
                                           "aac",
                                           "-ac",
                                           "2",
                                           "-b:a",
                                           "160k",
                                           "-f",
                                           "hls",
                                           "-hls_time",
                                           "4",
                                           "-hls_list_size",
                                           "0",
                                           "-hls_playlist_type",
                                           "event",
                                           "-hls_flags",
                                           "independent_segments",
                                           "-hls_segment_filename",
                                           "/d/7_a2_o0/seg%05d.ts",
                                           "/d/7_a2_o0/index.m3u8"};
    // A local file goes straight to -i, with a path containing a space kept as one argument.
    std::vector<std::string> local = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                      "error",           "-y",       "-i",           "/m/a b.mkv"};
    local.insert(local.end(), tail.begin(), tail.end());
    EXPECT_EQ(transcode_command(options, {7, 2, 0}, "/m/a b.mkv", "/d/7_a2_o0"), local);

    // A non-zero offset puts "-ss 600" before -i, so the input itself is seeked; here the input is
    // pipe:0, standard input.
    const auto fed = transcode_command(options, {7, 2, 600}, "pipe:0", "/d/7_a2_o600");
    // Only the head of the list differs from the local case, so the test checks the first ten
    // arguments and the final playlist path.
    const std::vector<std::string> head(fed.begin(), fed.begin() + 10);
    EXPECT_EQ(head, (std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                              "-ss", "600", "-i", "pipe:0"}));
    EXPECT_EQ(fed.back(), "/d/7_a2_o600/index.m3u8");
}

TEST(TranscodeKeyName, IsTheDirectoryName) {
    EXPECT_EQ((TranscodeKey{7, 0, 600}.name()), "7_a0_o600");
    EXPECT_EQ((TranscodeKey{12, 3, 0}.name()), "12_a3_o0");
}

// Counts from the end in characters, not bytes, and replaces any broken sequence it keeps with
// U+FFFD. A count larger than the text returns the whole text, and empty input stays empty.
TEST(LastCharacters, CountsCharactersAndReplacesBrokenBytes) {
    struct Case {
        std::string bytes;
        size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"", 5, ""},
        {"abc", 5, "abc"},
        {"abcdef", 3, "def"},
        {"x\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},    // two-byte characters count once
        {"ab\xF0\x9F\x8E\xAC", 2, "b\xF0\x9F\x8E\xAC"},  // four bytes, one character
        {"a\xFF"
         "b",
         2,
         "\xEF\xBF\xBD"
         "b"},                                        // an invalid byte becomes U+FFFD
        {"\xA9\xC3\xA9", 3, "\xEF\xBF\xBD\xC3\xA9"},  // a tail cut inside a character
        {"ab\xE2\x82", 2, "b\xEF\xBF\xBD"},           // a character cut short at the end
        {"\xED\xA0\x80", 1, "\xEF\xBF\xBD"},          // a surrogate is no character (three replaced)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(last_characters(c.bytes, c.count), c.expected);
    }
}

}  // namespace
}  // namespace vidloom::playback
