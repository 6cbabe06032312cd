#pragma once
// Small media files made with the real ffmpeg, once per test run, in a folder removed at exit. No media file is
// kept in the repository: what the tests probe is what ffmpeg writes today.

#include <filesystem>
#include <optional>
#include <string>

namespace vidloom::testing {

struct MediaFixtures {
    // Streams in this order: H.264 video; FLAC 5.1 (language jpn, no title, default); SubRip (eng, cues
    // "Hello there" at 0.5 s and "General Kenobi" at 2 s); FLAC stereo (eng, title "Commentary"); ASS (fre);
    // SubRip (ger). Chapters "Recap" 0–62 s, "Opening" 62–152 s, "Part One" from 152 s.
    std::filesystem::path mkv_multi;
    // H.264 + AAC, browser-compatible, no chapters.
    std::filesystem::path mp4_h264_aac;
    // H.264 + AC-3.
    std::filesystem::path mp4_h264_ac3;
    // H.264 + AAC with a JPEG cover as an attached picture (ffmpeg lists the cover after the tracks).
    std::filesystem::path mp4_with_cover;
    // AAC and a JPEG cover, no video: only the cover's disposition tells it from a video stream.
    std::filesystem::path mp4_audio_cover;
    // 10 s of H.264 at 10 frames/s in a key frame every 250 frames (libx264's default), with two AC-3 tracks
    // (440 Hz, then 880 Hz): a file a browser cannot play, long enough for several transcode segments.
    std::filesystem::path mkv_two_audio;
    // 20 s of H.264 (160x120, 10 frames/s) with a key frame exactly every 2.5 s and one AC-3 track: a picture a
    // browser shows as it is in a container it does not play, which a session copies instead of encoding.
    std::filesystem::path mkv_keyframes;
    // HEVC + AAC, when ffmpeg has libx265.
    std::optional<std::filesystem::path> mp4_hevc;
    // The SubRip text the MKV's subtitle streams were made from.
    std::string srt_text;
};

// Made on first use (throws std::runtime_error when ffmpeg fails); the same files for the whole run.
const MediaFixtures& media_fixtures();

// True when this process has no child left, running or dead but unreaped: a probe cut off at its time limit
// must have killed and reaped its ffprobe.
bool no_children_left();

}  // namespace vidloom::testing
