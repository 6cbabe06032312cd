/*
 * Pins down the stream-copy path. parse_stream_facts turns ffprobe packet, stream and format JSON
 * into StreamFacts, and plan_streams decides from those facts whether video and audio can be
 * copied. copy_start finds where a copied stream may begin for a seek offset, and remux_command
 * builds the ffmpeg HLS arguments from a StreamPlan. segment_durations reads back the lengths of
 * the segments in a playlist. Each step is tested on its own, except that facts parsed from JSON
 * are fed once to plan_streams.
 */
#include "playback/remux.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "playback/transcode.h"

namespace vidloom::playback {
namespace {

using Video = StreamFacts::Video;
using Audio = StreamFacts::Audio;

// Builds StreamFacts with only the two stream descriptions set, leaving keyframes and clock values
// at their defaults, which is enough for the plan_streams cases.
StreamFacts facts(std::optional<Video> video, std::optional<Audio> audio) {
    StreamFacts f;
    f.video = std::move(video);
    f.audio = std::move(audio);
    return f;
}

// Video fields run codec, profile, pixel format, then level (41 is level 4.1). Audio fields run
// codec, profile, then channel count.
const Video H264_HIGH{"h264", "High", "yuv420p", 41};
const Audio AAC_STEREO{"aac", "LC", 2};
const Audio AC3_SURROUND{"ac3", "", 6};

TEST(PlanStreams, WhichStreamsAreCopiedAndWhichEncoded) {
    struct Case {
        const char* name;
        StreamFacts facts;
        bool remux;
        // StreamPlan reads as copy video, copy audio, and a reason that is empty when the video
        // can be copied and otherwise names the check that failed.
        StreamPlan expected;
    };
    // Audio is copied only as LC AAC with one or two channels, and a plan whose video cannot be
    // copied copies nothing, whatever the audio. For H.264 the profile is reported before the
    // pixel format, so High 10 and 4:4:4 are named by profile, while yuv422p under the plain High
    // name is caught by its pixels. yuvj420p and levels 30, 40 and 41 pass, but 62 and an unknown
    // 0 do not.
    const Case cases[] = {
        {"H.264 High with AC-3: picture copied, sound encoded",
         facts(H264_HIGH, AC3_SURROUND),
         true,
         {true, false, ""}},
        {"H.264 with AAC stereo: both copied", facts(H264_HIGH, AAC_STEREO), true, {true, true, ""}},
        {"H.264 with mono AAC: both copied", facts(H264_HIGH, Audio{"aac", "LC", 1}), true, {true, true, ""}},
        {"AAC in 5.1 is mixed down", facts(H264_HIGH, Audio{"aac", "LC", 6}), true, {true, false, ""}},
        {"HE-AAC is encoded again", facts(H264_HIGH, Audio{"aac", "HE-AAC", 2}), true, {true, false, ""}},
        {"no audio track: picture copied", facts(H264_HIGH, std::nullopt), true, {true, false, ""}},
        {"constrained baseline",
         facts(Video{"h264", "Constrained Baseline", "yuv420p", 30}, AC3_SURROUND),
         true,
         {true, false, ""}},
        {"main profile, full-range pixels",
         facts(Video{"h264", "Main", "yuvj420p", 40}, AAC_STEREO),
         true,
         {true, true, ""}},
        {"HEVC is encoded",
         facts(Video{"hevc", "Main", "yuv420p", 120}, AAC_STEREO),
         true,
         {false, false, "hevc video"}},
        {"10-bit H.264 is encoded",
         facts(Video{"h264", "High 10", "yuv420p10le", 51}, AAC_STEREO),
         true,
         {false, false, "H.264 profile High 10"}},
        {"4:2:2 in the High profile's name is still checked by its pixels",
         facts(Video{"h264", "High", "yuv422p", 41}, AAC_STEREO),
         true,
         {false, false, "pixel format yuv422p"}},
        {"4:4:4 profile",
         facts(Video{"h264", "High 4:4:4 Predictive", "yuv444p", 41}, AAC_STEREO),
         true,
         {false, false, "H.264 profile High 4:4:4 Predictive"}},
        {"level 6.2 is too high",
         facts(Video{"h264", "High", "yuv420p", 62}, AAC_STEREO),
         true,
         {false, false, "H.264 level 62"}},
        {"an unknown level is not trusted",
         facts(Video{"h264", "High", "yuv420p", 0}, AAC_STEREO),
         true,
         {false, false, "H.264 level 0"}},
        {"no picture at all", facts(std::nullopt, AAC_STEREO), true, {false, false, "no video stream"}},
        {"remux turned off", facts(H264_HIGH, AAC_STEREO), false, {false, false, "remux turned off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_streams(c.facts, c.remux), c.expected);
    }
}

TEST(PlanStreams, FactsReadFromFfprobe) {
    // A cover picture comes first, then the real picture, two audio tracks, and packets of both kinds.
    const std::string json = R"({
      "packets": [
        {"stream_index": 1, "pts_time": "4.000000", "flags": "K__"},
        {"stream_index": 2, "pts_time": "4.010000", "flags": "K__"},
        {"stream_index": 1, "pts_time": "4.040000", "flags": "___"},
        {"stream_index": 0, "pts_time": "5.000000", "flags": "K__"},
        {"stream_index": 1, "pts_time": "8.000000", "flags": "K__"},
        {"stream_index": 1, "pts_time": "N/A", "flags": "K__"}
      ],
      "streams": [
        {"index": 0, "codec_name": "mjpeg", "codec_type": "video", "disposition": {"attached_pic": 1}},
        {"index": 1, "codec_name": "h264", "profile": "High", "codec_type": "video", "pix_fmt": "yuv420p",
         "level": 40, "disposition": {"attached_pic": 0}},
        {"index": 2, "codec_name": "ac3", "codec_type": "audio", "channels": 6},
        {"index": 3, "codec_name": "aac", "profile": "LC", "codec_type": "audio", "channels": 2}
      ],
      "format": {"start_time": "1.500000", "duration": "600.250000"}
    })";
    // The second argument picks an audio track by its position among audio streams only. 1 gives
    // the AAC, the second audio stream, 0 gives the AC-3, and 2 gives none.
    const StreamFacts second = parse_stream_facts(json, 1);
    // The cover at index 0 is passed over for the h264 at index 1. Keyframes come only from that
    // stream's packets flagged K with a numeric time: 4.0 and 8.0 stay, 4.04 lacks the flag and
    // N/A is dropped. The times stay on the file's clock and are not reduced by start_time.
    ASSERT_TRUE(second.video);
    EXPECT_EQ(second.video->codec, "h264");
    EXPECT_EQ(second.video->profile, "High");
    EXPECT_EQ(second.video->level, 40);
    ASSERT_TRUE(second.audio);
    EXPECT_EQ(second.audio->codec, "aac");
    EXPECT_EQ(second.audio->channels, 2);
    EXPECT_EQ(second.keyframes, (std::vector<double>{4.0, 8.0}));  // the picture's, not the cover's or the sound's
    EXPECT_DOUBLE_EQ(second.start_time, 1.5);
    EXPECT_DOUBLE_EQ(second.duration, 600.25);
    // H.264 High at level 4.0 with stereo LC AAC is fully copyable.
    EXPECT_EQ(plan_streams(second, true), (StreamPlan{true, true, ""}));

    const StreamFacts first = parse_stream_facts(json, 0);
    ASSERT_TRUE(first.audio);
    EXPECT_EQ(first.audio->codec, "ac3");
    EXPECT_FALSE(parse_stream_facts(json, 2).audio);  // beyond the file's tracks: a silent session
    EXPECT_FALSE(parse_stream_facts("not json", 0).video);
}

TEST(PlanStreams, ACopyStartsAtTheKeyframeAtOrBeforeTheOffset) {
    StreamFacts f;
    f.start_time = 1.5;  // the container's clock starts late: times count from there
    f.keyframes = {3.5, 6.0, 8.506, 11.5};
    struct Case {
        double offset;
        std::optional<double> start;
    };
    // Offsets count from start_time, but keyframes are absolute. For example, offset 5 is 6.5 on
    // the file's clock, the last keyframe at or before it is 6.0, so the copy starts 4.5 in. 7.006
    // lands exactly on 8.506, but 7.0055 falls half a millisecond short and drops back to 6.0.
    // Offset 0 gives 0 even though no keyframe lies at or before 1.5. Offset 60 runs past the list
    // to 11.5, giving 10.
    const Case cases[] = {{0, 0.0}, {2, 2.0}, {5, 4.5}, {7.006, 7.006}, {7.0055, 4.5}, {9.9, 7.006}, {60, 10.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const auto start = copy_start(f, c.offset);
        ASSERT_EQ(start.has_value(), c.start.has_value());
        if (start) {
            // A tolerance is needed because subtracting start_time from a keyframe time is not
            // exact in floating point.
            EXPECT_NEAR(*start, *c.start, 1e-9);
        }
    }
    f.keyframes = {20.0};
    EXPECT_FALSE(copy_start(f, 10));  // the window held no keyframe before the offset: no copy
    f.keyframes = {0.5};
    EXPECT_EQ(copy_start(f, 10), 0.0);  // a keyframe before the container's start counts as its start
}

TEST(RemuxCommand, CopiesThePictureAndCutsAtItsKeyframes) {
    TranscodeOptions options;
    options.ffmpeg = "/usr/bin/ffmpeg";
    // In the braced triple, the second field becomes the audio map 0:a:1 and the third the -ss
    // seek of 600 placed before -i. StreamPlan{true, false} copies the video and encodes the audio
    // to stereo AAC at 160k.
    const auto encoded_audio =
        remux_command(options, {7, 1, 600}, "/m/film.mkv", "/d/7_a1_o600", StreamPlan{true, false, ""});
    // The '?' on the audio map lets ffmpeg continue when that track does not exist, and -sn drops
    // subtitles. The event playlist with list size 0 keeps every 4 s segment listed, and both
    // segments and playlist go into the output directory.
    EXPECT_EQ(encoded_audio, (std::vector<std::string>{"/usr/bin/ffmpeg",
                                                       "-nostdin",
                                                       "-hide_banner",
                                                       "-loglevel",
                                                       "error",
                                                       "-y",
                                                       "-ss",
                                                       "600",
                                                       "-i",
                                                       "/m/film.mkv",
                                                       "-map",
                                                       "0:v:0",
                                                       "-map",
                                                       "0:a:1?",
                                                       "-sn",
                                                       "-c:v",
                                                       "copy",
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
                                                       "/d/7_a1_o600/seg%05d.ts",
                                                       "/d/7_a1_o600/index.m3u8"}));
    // From the start there is nothing to seek; AAC stereo is copied as it is. No encoder option is left over.
    const auto copied = remux_command(options, {7, 0, 0}, "pipe:0", "/d/7_a0_o0", StreamPlan{true, true, ""});
    // The first eight arguments show that an offset of 0 adds no -ss and that the input, here
    // standard input, follows the fixed head directly.
    const std::vector<std::string> head(copied.begin(), copied.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                              "-i", "pipe:0"}));
    const auto audio = std::find(copied.begin(), copied.end(), "-c:a");
    ASSERT_NE(audio, copied.end());
    EXPECT_EQ(*(audio + 1), "copy");
    // With audio copied, no downmix or encoder option for either stream may appear.
    for (const char* absent : {"libx264", "-force_key_frames", "-crf", "-ac"})
        EXPECT_EQ(std::find(copied.begin(), copied.end(), absent), copied.end()) << absent;
}

TEST(SegmentDurations, ReadFromThePlaylist) {
    // Each #EXTINF value is read in order up to its comma, whether the line ends in LF or CRLF and
    // whether the number has decimals. Other tags and segment names add nothing.
    EXPECT_EQ(segment_durations("#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5.000000,\nseg00000.ts\n"
                                "#EXTINF:2.5,\r\nseg00001.ts\r\n#EXTINF:4,\nseg00002.ts\n#EXT-X-ENDLIST\n"),
              (std::vector<double>{5.0, 2.5, 4.0}));
    // Empty text gives an empty list.
    EXPECT_TRUE(segment_durations("").empty());
}

}  // namespace
}  // namespace vidloom::playback
