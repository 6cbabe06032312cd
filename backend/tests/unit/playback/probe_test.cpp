/*
 * Checks two probing helpers: decide_playback chooses direct playback or HLS from the container,
 * video and audio codec names, and parse_codecs reads ffprobe stream JSON into one video and one
 * audio codec. The table fixes the order of the checks: a bad container wins over a bad video
 * codec, which wins over bad audio. Names match regardless of case.
 */
#include "playback/probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vidloom::playback {
namespace {

TEST(DecidePlayback, ContainerThenVideoThenAudio) {
    struct Case {
        std::optional<std::string_view> container, video, audio;
        const char* mode;
        const char* reason;
    };
    // Reasons upper-case the container (mkv becomes MKV) but lower-case the codecs (HEVC becomes
    // hevc). A missing or empty video or audio codec inside an accepted container still plays
    // directly.
    const Case cases[] = {
        {"mkv", "h264", "aac", "hls", "MKV container not supported by browsers"},
        {"MKV", "hevc", "ac3", "hls", "MKV container not supported by browsers"},
        {std::nullopt, "h264", "aac", "hls", " container not supported by browsers"},
        {"avi", std::nullopt, std::nullopt, "hls", "AVI container not supported by browsers"},
        {"mp4", "hevc", "aac", "hls", "hevc video not supported by browsers"},
        {"mp4", "HEVC", "ac3", "hls", "hevc video not supported by browsers"},
        {"mp4", "h264", "ac3", "hls", "ac3 audio not supported by browsers"},
        {"mov", "H264", "EAC3", "hls", "eac3 audio not supported by browsers"},
        {"mp4", "h264", "aac", "direct", "browser-compatible"},
        {"webm", "vp9", "opus", "direct", "browser-compatible"},
        {"m4v", "av1", "flac", "direct", "browser-compatible"},
        {"mp4", std::nullopt, std::nullopt, "direct", "browser-compatible"},
        {"mp4", "", "", "direct", "browser-compatible"},
    };
    for (const auto& c : cases) {
        // The trace labels each case, with '-' for an absent name, because a failed EXPECT does
        // not stop the loop.
        SCOPED_TRACE(std::string(c.container.value_or("-")) + "/" + std::string(c.video.value_or("-")) + "/" +
                     std::string(c.audio.value_or("-")));
        const Decision d = decide_playback(c.container, c.video, c.audio);
        EXPECT_EQ(d.mode, c.mode);
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(ParseCodecs, CoverArtIsNotTheVideo) {
    // The mjpeg stream flagged attached_pic is skipped in favour of the h264 after it, and only
    // the first of the two audio tracks is reported.
    const auto cover_first = parse_codecs(R"({"streams":[
        {"codec_name":"mjpeg","codec_type":"video","disposition":{"attached_pic":1}},
        {"codec_name":"h264","codec_type":"video","disposition":{"attached_pic":0}},
        {"codec_name":"aac","codec_type":"audio"},
        {"codec_name":"ac3","codec_type":"audio"}]})");
    ASSERT_TRUE(cover_first);
    EXPECT_EQ(cover_first->to_json().dump(), R"({"video":"h264","audio":"aac"})");

    // Streams without a string codec_name are passed over. The vp9 stream therefore becomes the
    // video, and the audio, whose name is a number, is left empty.
    const auto nameless = parse_codecs(R"({"streams":[{"codec_type":"video"},{"codec_type":"audio","codec_name":5},
        {"codec_name":"vp9","codec_type":"video"}]})");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->video, "vp9");
    EXPECT_FALSE(nameless->audio);

    const auto only_cover =
        parse_codecs(R"({"streams":[{"codec_name":"png","codec_type":"video","disposition":{"attached_pic":1}}]})");
    ASSERT_TRUE(only_cover);
    EXPECT_EQ(only_cover->to_json().dump(), R"({"video":null,"audio":null})");

    // Text that is not JSON yields no result, while an empty object still parses.
    EXPECT_FALSE(parse_codecs(""));
    EXPECT_FALSE(parse_codecs("Invalid data found when processing input"));
    EXPECT_TRUE(parse_codecs("{}"));
}

}  // namespace
}  // namespace vidloom::playback
