/*
 * Reads a torrent daemon's JSON object to pick video files and to describe how much of one file is
 * on disk. Every read goes through int_field, text_field and files_of, which turn missing or
 * ill-typed keys into 0, empty text or an empty array. file_stream_info finds the file's place in
 * the torrent's byte stream by summing the lengths of earlier files. It maps that span onto pieces
 * and reads the decoded have-bitfield with bit(). It reports the present run of pieces from the
 * file's start and a fixed-size availability summary, with round_half_even giving the fractions
 * their fixed decimals.
 */
#include "torrents/files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/base64.h"
#include "core/text.h"

namespace vidloom::torrents {
namespace {

using Json = nlohmann::json;

// Lower-case only: is_video_name compares them against the lowered name, so ".MKV" matches too.
constexpr std::array<std::string_view, 11> VIDEO_EXTS = {".mp4",  ".m4v", ".mkv",  ".webm", ".mov", ".avi",
                                                         ".m2ts", ".mpg", ".mpeg", ".wmv",  ".flv"};

// An integer field of a daemon object; 0 when absent or not a number.
int64_t int_field(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    // Fractions are cut toward zero (1048576.7 gives 1048576); the 9e18 bound keeps the cast below
    // INT64_MAX, and NaN or infinity give 0.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        return std::isfinite(v) && std::abs(v) < 9e18 ? static_cast<int64_t>(v) : 0;
    }
    // Unsigned values too large for int64_t give 0 instead of wrapping to a negative number.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
    }
    return it->get<int64_t>();
}

// The field's text; empty when the object or key is missing or the value is not a string (numbers
// are not converted).
std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The torrent's file list; an absent or malformed one is empty.
const Json& files_of(const Json& torrent) {
    // Static so the returned reference stays valid after the call.
    static const Json EMPTY = Json::array();
    if (!torrent.is_object()) return EMPTY;
    auto it = torrent.find("files");
    return it != torrent.end() && it->is_array() ? *it : EMPTY;
}

// Backslashes become slashes so names written with either separator compare alike.
std::string slashes(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// The text after the last '/', or the whole path when it has none; "a/b/" gives an empty segment.
std::string_view last_segment(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Floor division; the piece size is positive.
int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates toward zero; the extra step floors negatives. For an empty first
    // file, offset + length - 1 is -1 and floors to -1, not 0, so last < first and total becomes
    // 0.
    int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

}  // namespace

bool is_video_name(std::string_view name) {
    // The whole lowered name is checked, so "film.mkv.part" is not a video.
    const std::string lowered = text::lower(name);
    return std::any_of(VIDEO_EXTS.begin(), VIDEO_EXTS.end(),
                       [&](std::string_view ext) { return std::string_view(lowered).ends_with(ext); });
}

std::string FileRef::name() const { return text_field(file, "name"); }
int64_t FileRef::length() const { return int_field(file, "length"); }
int64_t FileRef::bytes_completed() const { return int_field(file, "bytesCompleted"); }

std::vector<FileRef> video_files(const Json& torrent) {
    std::vector<FileRef> out;
    const Json& files = files_of(torrent);
    for (size_t i = 0; i < files.size(); ++i) {
        FileRef ref{i, files[i]};
        // Both tests must hold; a file of exactly MIN_TORRENT_VIDEO bytes is kept.
        if (is_video_name(ref.name()) && ref.length() >= MIN_TORRENT_VIDEO) out.push_back(std::move(ref));
    }
    return out;
}

std::optional<FileRef> main_video_file(const Json& torrent) {
    const Json& files = files_of(torrent);
    std::optional<FileRef> best;
    for (size_t i = 0; i < files.size(); ++i) {
        FileRef ref{i, files[i]};
        if (!is_video_name(ref.name())) continue;
        // Strict > keeps the first of equally long files; nullopt only when no name has a video
        // extension.
        if (!best || ref.length() > best->length()) best = std::move(ref);
    }
    return best;
}

std::optional<FileRef> find_file_index(const Json& torrent, const std::string& rel_path) {
    const Json& files = files_of(torrent);
    const std::string tail = slashes(rel_path);
    const std::string_view base = last_segment(tail);
    for (size_t i = 0; i < files.size(); ++i) {
        // First pass: the first file whose slash-normalised name ends with the whole normalised
        // rel_path wins.
        if (slashes(text_field(files[i], "name")).ends_with(tail)) return FileRef{i, files[i]};
    }
    for (size_t i = 0; i < files.size(); ++i) {
        // Second pass compares only the final segments.
        if (last_segment(text_field(files[i], "name")) == base) return FileRef{i, files[i]};
    }
    // Falls back to the main video even when rel_path names nothing in the torrent.
    return main_video_file(torrent);
}

bool bit(std::string_view bitfield, int64_t index) {
    // Piece 10 reads byte 1, shifted right by 7 - 2 = 5; indexes past the data or negative read as
    // absent.
    if (index < 0 || index / 8 >= static_cast<int64_t>(bitfield.size())) return false;
    const auto byte = static_cast<unsigned char>(bitfield[static_cast<size_t>(index / 8)]);
    return ((byte >> (7 - index % 8)) & 1) != 0;
}

double round_half_even(double value, int digits) {
    if (!std::isfinite(value)) return value;
    // printf rounds the exact binary value, with exact ties to even: the rounding users of Python-like
    // round() expect, without the errors of scaling by a power of ten first.
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return std::strtod(text, nullptr);
}

nlohmann::ordered_json FileStreamInfo::to_json() const {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (double b : buckets) {
        // Per-piece entries are written as integers 1 or 0, bucket shares as doubles.
        if (buckets_per_piece) {
            entries.push_back(b != 0.0 ? 1 : 0);
        } else {
            entries.push_back(b);
        }
    }
    return {{"size", size},
            {"downloaded", downloaded},
            {"progress", progress},
            {"streamable_bytes", streamable_bytes},
            {"streamable_fraction", streamable_fraction},
            {"complete", complete},
            {"buckets", std::move(entries)}};
}

std::optional<FileStreamInfo> file_stream_info(const Json& torrent, size_t file_index, int n_buckets) {
    const Json& files = files_of(torrent);
    if (file_index >= files.size()) return std::nullopt;

    FileStreamInfo info;
    // A negative length counts as 0; bytesCompleted is taken as the daemon gives it.
    const int64_t length = std::max<int64_t>(0, int_field(files[file_index], "length"));
    info.size = length;
    info.downloaded = int_field(files[file_index], "bytesCompleted");
    // 512 of 1024 bytes gives 50.0; an empty file reports 0.0.
    info.progress = length > 0 ? round_half_even(static_cast<double>(info.downloaded) / length * 100, 1) : 0.0;

    const int64_t piece_size = int_field(torrent, "pieceSize");
    if (piece_size <= 0) {
        // Without a piece size nothing can be located: no piece counts as present.
        info.complete = length == 0;
        return info;
    }
    int64_t offset = 0;
    // The file's offset is the sum of the earlier files' lengths, negative ones counted as 0.
    for (size_t i = 0; i < file_index; ++i) {
        if (__builtin_add_overflow(offset, std::max<int64_t>(0, int_field(files[i], "length")), &offset)) {
            return info;  // lengths no real torrent has: nothing can be located
        }
    }
    // Keeps offset + length - 1 below from overflowing when computing the last piece.
    if (offset > INT64_MAX - length) return info;

    // Undecodable text is treated like a missing bitfield: every piece absent.
    const std::string pieces = base64::decode(text_field(torrent, "pieces")).value_or(std::string());
    const int64_t bits_known = static_cast<int64_t>(pieces.size()) * 8;

    // With a piece size of 100, earlier files of 250 bytes and a length of 300: first = 2, last =
    // floor(549 / 100) = 5, total = 4.
    const int64_t first = floor_div(offset, piece_size);
    const int64_t last = floor_div(offset + length - 1, piece_size);
    const int64_t total = std::max<int64_t>(0, last - first + 1);

    int64_t contig = 0;
    while (contig < total && bit(pieces, first + contig)) ++contig;
    // Continuing the example with pieces 2 and 3 present and 4 missing: reach = 4 * 100 - 250 =
    // 150 bytes, fraction 0.5. With contig 0, reach = -50 and clamps to 0. __int128 keeps the
    // product from overflowing.
    const __int128 reach = static_cast<__int128>(first + contig) * piece_size - offset;
    info.streamable_bytes = static_cast<int64_t>(std::max<__int128>(0, std::min<__int128>(length, reach)));
    info.streamable_fraction =
        length > 0 ? round_half_even(static_cast<double>(info.streamable_bytes) / static_cast<double>(length), 4) : 0.0;
    // An empty file has total 0 and so counts as complete.
    info.complete = contig == total;

    // Present pieces in [from, to); pieces past the bitfield are absent, so the count never runs past the data.
    auto present = [&](int64_t from, int64_t to) {
        int64_t n = 0;
        for (int64_t p = from, end = std::min(to, bits_known); p < end; ++p) n += bit(pieces, p) ? 1 : 0;
        return n;
    };
    // The summary stays empty, with buckets_per_piece left at its default true.
    if (n_buckets <= 0) return info;
    // An empty file has last < first, so this branch adds no entries.
    if (total <= n_buckets) {
        info.buckets_per_piece = true;
        for (int64_t p = first; p <= last; ++p) info.buckets.push_back(bit(pieces, p) ? 1.0 : 0.0);
    } else {
        info.buckets_per_piece = false;
        // With 300 pieces and 120 buckets, per = 2.5: bucket 0 covers pieces first..first+1,
        // bucket 1 first+2..first+4.
        const double per = static_cast<double>(total) / n_buckets;
        for (int b = 0; b < n_buckets; ++b) {
            const int64_t p0 = first + static_cast<int64_t>(b * per);
            int64_t p1 = first + static_cast<int64_t>((b + 1) * per);
            // Every bucket covers at least one piece; end below keeps the last one inside the
            // file.
            if (p1 < p0 + 1) p1 = p0 + 1;
            const int64_t end = std::min(p1, last + 1);
            const double share = end > p0 ? static_cast<double>(present(p0, end)) / static_cast<double>(end - p0) : 0.0;
            // One present piece out of three gives 0.333.
            info.buckets.push_back(round_half_even(share, 3));
        }
    }
    return info;
}

}  // namespace vidloom::torrents
