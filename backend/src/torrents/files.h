#pragma once
// The files of a torrent and the piece map of one file: which files are videos, which file belongs to a
// catalogue row, how much of a file can be streamed from its start now, and a fixed-size availability summary.
//
// Torrent objects are the daemon's own ("files", "pieceSize", "pieces", ...). They come from outside, so every
// function here accepts missing or malformed keys and answers "absent" for what it cannot read. All functions
// are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vidloom::torrents {

// The smallest video file the library takes from a torrent; smaller ones are sample clips.
constexpr int64_t MIN_TORRENT_VIDEO = 50LL * 1024 * 1024;
// Entries of the availability summary unless the caller asks for another number.
constexpr int DEFAULT_BUCKETS = 120;

// True when the lower-cased name ends with a video extension (".mkv", ".MP4", ...).
bool is_video_name(std::string_view name);

// One file of a torrent: its index in "files" and a copy of its object.
struct FileRef {
    size_t index = 0;
    nlohmann::json file;

    std::string name() const;
    int64_t length() const;           // 0 when absent or not a number
    int64_t bytes_completed() const;  // 0 when absent or not a number
};

// Video files of at least MIN_TORRENT_VIDEO bytes, in torrent order.
std::vector<FileRef> video_files(const nlohmann::json& torrent);
// The longest video file whatever its size (the first of equally long ones).
std::optional<FileRef> main_video_file(const nlohmann::json& torrent);
// The file of a catalogue row: by suffix of the path, then by the last path segment, then the main video file.
std::optional<FileRef> find_file_index(const nlohmann::json& torrent, const std::string& rel_path);

// Whether piece `index` is present in the decoded have-bitfield (piece 0 is the high bit of the first byte).
// Pieces beyond the data read as absent.
bool bit(std::string_view bitfield, int64_t index);

// Rounds to `digits` decimal places, exact halves to the even digit, judged on the double's exact value.
double round_half_even(double value, int digits);

struct FileStreamInfo {
    int64_t size = 0;
    int64_t downloaded = 0;
    double progress = 0.0;  // percent, one decimal
    int64_t streamable_bytes = 0;
    double streamable_fraction = 0.0;  // four decimals
    bool complete = false;
    // One entry per piece (1 or 0) when the file covers no more pieces than asked for, otherwise the share of
    // present pieces per bucket (three decimals).
    std::vector<double> buckets;
    bool buckets_per_piece = true;

    nlohmann::ordered_json to_json() const;
};

// The piece map of file `file_index`; nullopt when the torrent has no such file.
std::optional<FileStreamInfo> file_stream_info(const nlohmann::json& torrent, size_t file_index,
                                               int n_buckets = DEFAULT_BUCKETS);

}  // namespace vidloom::torrents
