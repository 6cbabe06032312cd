#pragma once
// The codec probe and the playback decision: which codecs a file holds (asked of ffprobe once per item) and
// whether a browser can play it as it is or needs an HLS transcode.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "playback/tracks.h"
#include "sources/source.h"

namespace vidloom::playback {

// The most bytes of a remote file that are fed to ffprobe, in pieces of PIPE_CHUNK.
inline constexpr int64_t PIPE_LIMIT = 16 * 1024 * 1024;
inline constexpr size_t PIPE_CHUNK = 512 * 1024;

struct CodecResult {
    std::optional<std::string> video;
    std::optional<std::string> audio;
    nlohmann::ordered_json to_json() const;
};

struct Decision {
    std::string mode;  // "direct" or "hls"
    std::string reason;
    nlohmann::ordered_json to_json() const;
};

// Whether the configured ffprobe can be found (a bare name on the search path).
bool ffprobe_available(process::ExecutableLookup& executables, const MediaTools& tools);

// The first video codec that is not an attached picture (cover art) and the first audio codec, from
// ffprobe's JSON; nothing when the output is not JSON.
std::optional<CodecResult> parse_codecs(std::string_view ffprobe_json);

// How one run of the codec probe ended. `failed` means ffprobe was there but its answer is no answer about
// the file: it exited with an error, overran its limit, printed no JSON, or the feed of a remote file broke
// (a share that went away). Such a run must not be remembered as "no codecs".
struct CodecProbe {
    std::optional<CodecResult> codecs;
    bool failed = false;
};

// The codecs of a file: by its local path, or from the first PIPE_LIMIT bytes fed through ffprobe's stdin
// for a remote one. No codecs when ffprobe is missing (not a failure) or the run failed.
CodecProbe run_codec_probe(process::ExecutableLookup& executables, const MediaTools& tools, sources::FileSource& fs,
                           const std::string& rel_path);

// The codecs alone, absent when probing is impossible or fails.
std::optional<CodecResult> probe_codecs(process::ExecutableLookup& executables, const MediaTools& tools,
                                        sources::FileSource& fs, const std::string& rel_path);

// ffprobe's standard output for `args` (the file named among them), or nothing when it cannot start, overruns
// `limit`, writes more than 16 MiB or exits with an error.
std::optional<std::string> ffprobe_output(const std::vector<std::string>& args, std::chrono::milliseconds limit);
// The same for a file read through its source: `args` followed by "-i pipe:0", with the file's first PIPE_LIMIT
// bytes fed to ffprobe's stdin; also nothing when reading the file failed. The whole exchange, feeding included,
// stays within `limit`.
std::optional<std::string> ffprobe_fed(std::vector<std::string> args, sources::FileSource& fs,
                                       const std::string& rel_path, std::chrono::milliseconds limit);

Decision decide_playback(std::optional<std::string_view> container, std::optional<std::string_view> video_codec,
                         std::optional<std::string_view> audio_codec);

}  // namespace vidloom::playback
