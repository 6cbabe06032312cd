#pragma once
// What a video file holds besides its picture: audio tracks, embedded subtitle streams, length, chapters,
// where the intro ends, and the subtitle files lying beside it. Every call probes afresh with ffprobe; a
// file that cannot be read gives empty answers, never an error.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "sources/source.h"

namespace vidloom::playback {

// The tools and their time limits. Built from the settings; tests shorten the limits.
struct MediaTools {
    std::string ffprobe = "ffprobe";
    std::string ffmpeg = "ffmpeg";
    double default_intro_end = 90.0;
    std::chrono::milliseconds streams_limit{30000};
    std::chrono::milliseconds chapters_limit{20000};
    std::chrono::milliseconds codecs_limit{30000};
    std::chrono::milliseconds convert_limit{30000};
    std::chrono::milliseconds extract_limit{300000};

    static MediaTools from(const config::Settings& settings);
};

// Subtitle codecs that are text and can be turned into WebVTT.
bool is_text_sub_codec(std::string_view codec);
// Extensions of sidecar subtitle files, with the dot, compared in lower case.
bool is_sidecar_ext(std::string_view ext);

struct LangInfo {
    std::string code;
    std::string name;
    bool operator==(const LangInfo&) const = default;
};

// A language tag (three- or two-letter code, or an English name) as (code, display name).
LangInfo lang_info(std::optional<std::string_view> code);

struct AudioTrack {
    int index = 0;  // among the file's audio streams: n in ffmpeg's 0:a:n
    std::string lang;
    std::string label;
    std::optional<int64_t> channels;
    bool is_default = false;
    nlohmann::ordered_json to_json() const;
};

struct SubtitleStream {
    int index = 0;  // among the file's subtitle streams: n in ffmpeg's 0:s:n
    std::string lang;
    std::string label;
    std::optional<std::string> codec;
    bool text_based = false;
    bool is_default = false;
    nlohmann::ordered_json to_json() const;
};

struct StreamProbe {
    std::vector<AudioTrack> audio;
    std::vector<SubtitleStream> subtitle;
    double duration = 0.0;  // 0 when the length cannot be read
    nlohmann::ordered_json to_json() const;
};

struct Chapter {
    double start = 0.0;
    double end = 0.0;
    std::string title;
};

struct IntroMarker {
    double start = 0.0;
    double end = 0.0;
    std::string source;  // "chapter" or "heuristic"
    nlohmann::ordered_json to_json() const;
};

struct SidecarSubtitle {
    std::string lang;
    std::string label;
    std::string filename;  // the sibling's name as the source lists it
    std::string ext;       // lower case, without the dot
    nlohmann::ordered_json to_json() const;
};

// Reading ffprobe's JSON; output that is not JSON gives the empty answer.
StreamProbe parse_streams(std::string_view ffprobe_json);
std::vector<Chapter> parse_chapters(std::string_view ffprobe_json);

StreamProbe probe_streams(const MediaTools& tools, const std::string& local_path);
std::vector<Chapter> probe_chapters(const MediaTools& tools, const std::string& local_path);

// The intro from the chapters alone: a named intro chapter, else a plausible first chapter.
std::optional<IntroMarker> intro_from_chapters(const std::vector<Chapter>& chapters);
// The chapters' intro when the file has a local path; otherwise, for an episode, the configured default.
std::optional<IntroMarker> detect_intro(const MediaTools& tools, const std::optional<std::string>& local_path,
                                        bool is_episode);

// The subtitle files beside the video at rel_path, in the order the source lists its siblings.
std::vector<SidecarSubtitle> sidecars_among(const std::string& rel_path, const std::vector<std::string>& siblings);
std::vector<SidecarSubtitle> external_subtitles(sources::FileSource& fs, const std::string& rel_path);

}  // namespace vidloom::playback
