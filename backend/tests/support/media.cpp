/*
 * Builds the shared media fixtures by running ffmpeg on generated test pictures and tones, plus a
 * SubRip file and an ffmpeg chapter file written beside them. media_fixtures makes them on its
 * first call and hands the same set to every later call. A failed ffmpeg run throws, so a test
 * never sees a half-made set.
 */
#include "support/media.h"

#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

// waitpid returns -1 with ECHILD only when no child exists at all: 0 means one is still running,
// and a positive pid means it just reaped a dead one, so the answer is false in both cases.
bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

namespace {

namespace fs = std::filesystem;

const char* const SRT = R"(1
00:00:00,500 --> 00:00:01,500
Hello there

2
00:00:02,000 --> 00:00:03,000
General Kenobi
)";

const char* const CHAPTERS = R"(;FFMETADATA1
title=Fixture

[CHAPTER]
TIMEBASE=1/1000
START=0
END=62000
title=Recap

[CHAPTER]
TIMEBASE=1/1000
START=62000
END=152000
title=Opening

[CHAPTER]
TIMEBASE=1/1000
START=152000
END=1400000
title=Part One
)";

// The prepended flags stop ffmpeg reading stdin, keep only error output and let it overwrite
// existing files; the 120 s limit bounds a hung encoder, and the error tail goes into the
// exception.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
    process::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const auto result = process::run(args, options);
    if (!result.ok()) throw std::runtime_error("ffmpeg failed making a fixture: " + result.err_tail);
}

bool has_encoder(const std::string& name) {
    const auto result = process::run({"ffmpeg", "-hide_banner", "-encoders"});
    // The spaces on both sides keep a longer encoder name that starts with `name` from matching.
    return result.out.find(" " + name + " ") != std::string::npos;
}

// 3 s at 10 frames/s is 30 frames of 160x120 video, beside a 3 s tone of the same length.
const std::vector<std::string> TEST_VIDEO = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=3"};
const std::vector<std::string> TEST_TONE = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

MediaFixtures make(const TempDir& dir) {
    MediaFixtures m;
    m.srt_text = SRT;
    const std::string srt = dir.write("subs.srt", SRT).string();
    const std::string chapters = dir.write("chapters.txt", CHAPTERS).string();

    m.mkv_multi = dir / "multi.mkv";
    // Inputs are 0 video, 1 tone at 440 Hz, 2 tone at 880 Hz, 3 to 5 the same SubRip and 6 the
    // chapter file. The maps interleave them as video, audio, subtitle, audio, subtitle, subtitle,
    // so a:0 is 440 Hz and a:1 is 880 Hz. -ac:a:0 6 upmixes a:0 to six channels, s:1 is re-encoded
    // as ASS, and input 6 supplies both the metadata and the chapters.
    ffmpeg(concat(
        {TEST_VIDEO,
         TEST_TONE,
         {"-f", "lavfi", "-i", "sine=frequency=880:duration=3"},
         {"-i", srt, "-i", srt, "-i", srt, "-i", chapters},
         {"-map", "0:v", "-map", "1:a", "-map", "3:s", "-map", "2:a", "-map", "4:s", "-map", "5:s", "-map_metadata",
          "6", "-map_chapters", "6"},
         // FLAC keeps the cue times exact (AAC's priming would shift them).
         {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "flac", "-ac:a:0", "6", "-ac:a:1",
          "2", "-c:s:0", "srt", "-c:s:1", "ass", "-c:s:2", "srt"},
         {"-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng", "-metadata:s:a:1", "title=Commentary",
          "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=fre", "-metadata:s:s:2", "language=ger"},
         {"-disposition:v:0", "default", "-disposition:a:0", "default", "-disposition:a:1", "0", "-disposition:s:0",
          "0", m.mkv_multi.string()}}));

    m.mp4_h264_aac = dir / "h264_aac.mp4";
    ffmpeg(concat({TEST_VIDEO,
                   TEST_TONE,
                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                    "-movflags", "+faststart", "-shortest", m.mp4_h264_aac.string()}}));

    m.mp4_h264_ac3 = dir / "h264_ac3.mp4";
    ffmpeg(concat({TEST_VIDEO,
                   TEST_TONE,
                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-shortest",
                    m.mp4_h264_ac3.string()}}));

    const std::string cover = (dir / "cover.jpg").string();
    // The source has no duration here, so -frames:v 1 is what stops it after one picture.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x64", "-frames:v", "1", cover});
    m.mp4_with_cover = dir / "with_cover.mp4";
    // Input 0 is mapped first and marked attached_pic, and all streams are copied without
    // re-encoding; the real video, v:1, is the default.
    ffmpeg({"-i", cover, "-i", m.mp4_h264_aac.string(), "-map", "0", "-map", "1", "-c", "copy", "-disposition:v:0",
            "attached_pic", "-disposition:v:1", "default", m.mp4_with_cover.string()});
    m.mp4_audio_cover = dir / "audio_cover.mp4";
    // Mapping only the audio of the MP4 and then the picture makes the cover the single video
    // stream, v:0.
    ffmpeg({"-i", cover, "-i", m.mp4_h264_aac.string(), "-map", "1:a", "-map", "0", "-c", "copy", "-disposition:v:0",
            "attached_pic", m.mp4_audio_cover.string()});

    m.mkv_two_audio = dir / "two_audio.mkv";
    ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=10"},
                   {"-f", "lavfi", "-i", "sine=frequency=440:duration=10"},
                   {"-f", "lavfi", "-i", "sine=frequency=880:duration=10"},
                   {"-map", "0:v", "-map", "1:a", "-map", "2:a"},
                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-b:a", "96k"},
                   {m.mkv_two_audio.string()}}));

    m.mkv_keyframes = dir / "keyframes.mkv";
    // With keyint and min-keyint at 25 and scene cuts off, key frames land every 25 frames. At 10
    // frames/s that is every 2.5 s, so 20 s holds 8 of them (frames 0, 25 … 175).
    ffmpeg(concat({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=20"},
                   {"-f", "lavfi", "-i", "sine=frequency=440:duration=20"},
                   {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "keyint=25:min-keyint=25:scenecut=0",
                    "-pix_fmt", "yuv420p", "-c:a", "ac3", "-b:a", "96k"},
                   {m.mkv_keyframes.string()}}));

    // Without libx265 in ffmpeg's encoder list, mp4_hevc stays nullopt.
    if (has_encoder("libx265")) {
        m.mp4_hevc = dir / "hevc.mp4";
        // The hvc1 tag replaces ffmpeg's default hev1 sample entry for the HEVC track.
        ffmpeg(concat({TEST_VIDEO,
                       TEST_TONE,
                       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", m.mp4_hevc->string()}}));
    }
    return m;
}

}  // namespace

// The mutex makes concurrent first calls build the set only once. The static TempDir keeps the
// files alive for the run. If make throws, made stays empty, so the next call retries in a new
// folder, and reassigning dir removes the old one.
const MediaFixtures& media_fixtures() {
    static std::mutex mutex;
    static std::unique_ptr<TempDir> dir;
    static std::unique_ptr<MediaFixtures> made;
    std::lock_guard lock(mutex);
    if (!made) {
        dir = std::make_unique<TempDir>();
        made = std::make_unique<MediaFixtures>(make(*dir));
    }
    return *made;
}

}  // namespace vidloom::testing
