#pragma once
// Subtitles as WebVTT: every track of an item (sidecar files beside the video, text streams inside it) is
// converted once and kept in a disk cache below the data directory, one folder per item. Shifting a track to
// line up with a transcode that starts late is done on the cached file for each request.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/models.h"
#include "playback/tracks.h"
#include "sources/source.h"

namespace vidloom::playback {

// Sidecars larger than this are not subtitles; they are refused rather than read into memory.
inline constexpr size_t MAX_SIDECAR_BYTES = 32 * 1024 * 1024;

// The subtitle cache folder and the per-item locks that serialise conversions for one item, so that the
// embedded extraction runs once even when several tracks are asked for at the same moment. Cache hits take
// no lock: files only ever appear in the cache whole (they are written aside and renamed into place).
class SubtitleCache {
public:
    // Creates the folder.
    explicit SubtitleCache(std::filesystem::path root);
    SubtitleCache(const SubtitleCache&) = delete;
    SubtitleCache& operator=(const SubtitleCache&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The item's folder (named by its id; not created here).
    std::filesystem::path item_dir(int64_t item_id) const;
    // The item's lock, made on first use and kept for the life of the process.
    std::mutex& lock_for(int64_t item_id);

private:
    std::filesystem::path root_;
    std::mutex guard_;
    std::map<int64_t, std::unique_ptr<std::mutex>> locks_;
};

struct SubtitleTrack {
    std::string id;  // "ext:{file name}" or "emb:{subtitle stream index}"
    std::string lang;
    std::string label;
    std::string source;  // "external" or "embedded"
    nlohmann::ordered_json to_json() const;
};

// The sidecar's name with every character but A–Z, a–z, 0–9, ".", "_" and "-" replaced by "_".
std::string safe_name(std::string_view name);

// Sidecars first, in listing order, then the text streams inside the file (only for a file with a local path
// that is not being downloaded). `streams`: the file's probe when the caller has just made it.
std::vector<SubtitleTrack> list_tracks(const MediaTools& tools, const catalogue::MediaItem& item,
                                       sources::FileSource& fs, const StreamProbe* streams = nullptr);

// The cached WebVTT file of one track, made if needed; nothing when the id names no track of the item or the
// track cannot be converted (nothing is cached then, so the next request tries again).
std::optional<std::filesystem::path> get_vtt(const MediaTools& tools, SubtitleCache& cache,
                                             const catalogue::MediaItem& item, sources::FileSource& fs,
                                             std::string_view track_id);

// SRT, ASS or SSA bytes as WebVTT, through ffmpeg from pipe to pipe; nothing when ffmpeg gives nothing.
std::optional<std::string> convert_bytes_to_vtt(const MediaTools& tools, const std::string& data);

// Writes "emb_{index}.vtt" into `dir` for every text subtitle stream of the file, in one ffmpeg run. What a
// run that overran its limit (or was killed) had begun is removed.
void extract_all_embedded(const MediaTools& tools, const std::string& local_path, const std::filesystem::path& dir);

// WebVTT moved earlier by `offset` seconds: cues that end by then are removed (with their identifier and
// text), cues that straddle it start at 00:00:00.000. Invalid UTF-8 is replaced, CR and CRLF line ends become LF.
std::string shift_vtt(std::string_view data, double offset);

}  // namespace vidloom::playback
