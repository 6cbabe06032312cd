#pragma once
// Whether an HLS session can copy a file's picture instead of encoding it again. A browser decodes 8-bit 4:2:0
// H.264 in its usual profiles by itself; re-encoding such a picture spends a core on frames that would come out
// no better. The audio is encoded to AAC stereo unless it already is AAC a browser plays.
//
// Copied video can only begin at a keyframe, so a session asked to start at an offset starts at the keyframe at
// or before it; that keyframe's time is the session's real start, which the player needs to keep its clock, the
// saved position and the subtitles on the film's own time.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source.h"

namespace vidloom::playback {

// What ffprobe tells of the two streams a session uses, and the keyframes of the picture near the start offset.
struct StreamFacts {
    struct Video {
        std::string codec;    // "h264", "hevc", ...
        std::string profile;  // "High", "Main", "High 10", ...
        std::string pix_fmt;  // "yuv420p", "yuv420p10le", ...
        int64_t level = 0;    // ffprobe's number: 41 is level 4.1
    };
    struct Audio {
        std::string codec;
        std::string profile;  // "LC", "HE-AAC", ...
        int64_t channels = 0;
    };
    std::optional<Video> video;  // the first video stream that is not cover art
    std::optional<Audio> audio;  // the audio stream the session plays, when the file has it
    double start_time = 0.0;     // the container's start; ffmpeg's -ss counts from it
    double duration = 0.0;       // the container's length in seconds; 0 when it does not say
    // Times (in the file's own clock) of the video keyframes that were read.
    std::vector<double> keyframes;
};

// How a session treats each stream.
struct StreamPlan {
    bool copy_video = false;
    bool copy_audio = false;
    // Why the picture is encoded (empty when it is copied): for the log.
    std::string reason;
    bool operator==(const StreamPlan&) const = default;
};

// The decision, from the probed facts alone. With `remux` off every picture is encoded.
StreamPlan plan_streams(const StreamFacts& facts, bool remux);

// The facts from ffprobe's JSON for the audio stream numbered `audio_index` among the file's audio streams.
// Output that is not JSON gives no streams at all.
StreamFacts parse_stream_facts(std::string_view ffprobe_json, int64_t audio_index);

// Where a copy asked to start at `offset` seconds really starts, in seconds from the start of the file: the last
// keyframe at or before the offset. Nothing when none of the keyframes read lies there.
std::optional<double> copy_start(const StreamFacts& facts, double offset);

// How far before the offset the keyframes are read: a picture with keyframes further apart than this is encoded.
inline constexpr double KEYFRAME_WINDOW_SECONDS = 30.0;

// Probes a local file: both streams, and the keyframes from KEYFRAME_WINDOW_SECONDS before `offset` up to it
// (none are read at offset 0, where a copy starts at the start). Nothing when ffprobe fails or overruns `limit`.
std::optional<StreamFacts> probe_stream_facts(const std::string& ffprobe, const std::string& local_path,
                                              int64_t audio_index, int64_t offset, std::chrono::milliseconds limit);

// The same for a file that can only be read: the streams from its first bytes fed to ffprobe (no keyframes).
std::optional<StreamFacts> probe_stream_facts(const std::string& ffprobe, sources::FileSource& fs,
                                              const std::string& rel_path, int64_t audio_index,
                                              std::chrono::milliseconds limit);

// What a file's streams are, remembered per item and audio track so that a seek or a resume, which start a new
// session of the same file, spends no ffprobe run on them: starting ffprobe alone costs a noticeable part of the
// time to the first playlist. An entry holds only while the file keeps its size and modification time; keyframes
// are never kept, since each offset needs its own.
class StreamFactsCache {
public:
    // How a file is recognised: its size and modification time (0 when the source cannot tell).
    struct FileStamp {
        int64_t size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const FileStamp&) const = default;
    };
    // The stamp of a local file; nothing when it cannot be read.
    static std::optional<FileStamp> stamp_of(const std::string& local_path);

    explicit StreamFactsCache(size_t capacity = 512) : capacity_(capacity) {}
    std::optional<StreamFacts> find(int64_t item_id, int64_t audio_index, const FileStamp& stamp) const;
    void store(int64_t item_id, int64_t audio_index, const FileStamp& stamp, StreamFacts facts);
    size_t size() const;

private:
    struct Entry {
        FileStamp stamp;
        StreamFacts facts;
    };
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::pair<int64_t, int64_t>, Entry> entries_;
};

}  // namespace vidloom::playback
