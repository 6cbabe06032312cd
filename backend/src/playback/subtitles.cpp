#include "playback/subtitles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unicode.h"

namespace vidloom::playback {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

// Writes beside the final name and renames into place, so a reader that takes no lock never sees half a file.
bool write_whole(const fs::path& file, std::string_view data) {
    const fs::path part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            std::error_code ec;
            fs::remove(part, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) fs::remove(part, ec);
    return !ec;
}

std::optional<std::string> read_sidecar(sources::FileSource& fs, const std::string& rel_path) {
    try {
        // A file larger than any real subtitle is refused before a byte of it is read: reading it only to drop it
        // would leave the memory it took with the allocator long afterwards. A size the source cannot tell is no
        // refusal; the read below stops at the limit in any case (a file may grow meanwhile).
        int64_t size = -1;
        try {
            size = fs.size(rel_path);
        } catch (const std::exception&) {}
        if (size > static_cast<int64_t>(MAX_SIDECAR_BYTES)) return std::nullopt;
        auto stream = fs.open(rel_path);
        std::string data;
        if (size > 0) data.reserve(static_cast<size_t>(size));
        char buffer[65536];
        while (size_t got = stream->read(buffer, sizeof buffer)) {
            data.append(buffer, got);
            if (data.size() > MAX_SIDECAR_BYTES) return std::nullopt;
        }
        return data;
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable now; nothing is cached, so the next request tries again
    }
}

// A decimal index with nothing else around it ("emb:1", never "emb:+1", "emb: 1" or "emb:1x").
std::optional<int> stream_index(std::string_view digits) {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && text::iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::optional<fs::path> sidecar_vtt(const MediaTools& tools, SubtitleCache& cache, const catalogue::MediaItem& item,
                                    sources::FileSource& fs, const fs::path& dir, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path cached = dir / ("ext_" + safe_name(name) + ".vtt");
    if (is_file(cached)) return cached;
    // Only a subtitle file that belongs to this video is read: the id is the client's to choose, and any
    // other name beside the video (an .nfo, someone's notes.vtt of another film) is not a track of it.
    const auto sidecars = external_subtitles(fs, item.rel_path);
    if (std::none_of(sidecars.begin(), sidecars.end(), [&](const auto& s) { return s.filename == name; }))
        return std::nullopt;

    std::string rel = item.rel_path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const size_t slash = rel.rfind('/');
    const std::string sidecar = slash == std::string::npos ? name : rel.substr(0, slash) + "/" + name;

    std::lock_guard lock(cache.lock_for(item.id));
    if (is_file(cached)) return cached;
    auto data = read_sidecar(fs, sidecar);
    if (!data) return std::nullopt;
    if (!ends_with_icase(name, ".vtt")) {
        data = convert_bytes_to_vtt(tools, *data);
        if (!data) return std::nullopt;
    }
    if (!write_whole(cached, *data)) return std::nullopt;
    return cached;
}

std::optional<fs::path> embedded_vtt(const MediaTools& tools, SubtitleCache& cache, const catalogue::MediaItem& item,
                                     sources::FileSource& fs, const fs::path& dir, std::string_view digits) {
    const auto index = stream_index(digits);
    if (!index) return std::nullopt;
    const fs::path cached = dir / ("emb_" + std::to_string(*index) + ".vtt");
    if (is_file(cached)) return cached;
    // A file still being downloaded would give truncated tracks, and those would be cached for good.
    if (item.downloading) return std::nullopt;
    const auto local = fs.local_path(item.rel_path);
    if (!local) return std::nullopt;
    {
        std::lock_guard lock(cache.lock_for(item.id));
        if (!is_file(cached)) extract_all_embedded(tools, *local, dir);
    }
    if (is_file(cached)) return cached;
    return std::nullopt;
}

// A WebVTT time, "[hours:]mm:ss.mmm", at `pos`; advances past it. Hours too long to be real are no time.
bool minutes_seconds(std::string_view s, size_t& pos, int64_t& ms) {
    auto digits = [&](size_t at, size_t n) {
        if (at + n > s.size()) return false;
        for (size_t i = at; i < at + n; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    };
    if (!digits(pos, 2) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(pos + 3, 2) || pos + 5 >= s.size() ||
        s[pos + 5] != '.' || !digits(pos + 6, 3))
        return false;
    auto number = [&](size_t at, size_t n) {
        int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    ms = number(pos, 2) * 60000 + number(pos + 3, 2) * 1000 + number(pos + 6, 3);
    pos += 9;
    return true;
}

bool timestamp(std::string_view s, size_t& pos, int64_t& ms) {
    size_t run = 0;
    while (pos + run < s.size() && s[pos + run] >= '0' && s[pos + run] <= '9') ++run;
    if (run >= 1 && run <= 9 && pos + run < s.size() && s[pos + run] == ':') {
        size_t after = pos + run + 1;
        int64_t rest = 0;
        if (minutes_seconds(s, after, rest)) {
            int64_t hours = 0;
            for (size_t i = pos; i < pos + run; ++i) hours = hours * 10 + (s[i] - '0');
            ms = hours * 3600000 + rest;
            pos = after;
            return true;
        }
    }
    return minutes_seconds(s, pos, ms);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

struct Timing {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string_view settings;  // the rest of the line, carried over unchanged
};

// A cue timing line: start, optional space, "-->", optional space, end, then the cue settings.
std::optional<Timing> parse_timing(std::string_view line) {
    const std::string_view s = text::trim(line);
    Timing t;
    size_t pos = 0;
    if (!timestamp(s, pos, t.start_ms)) return std::nullopt;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (s.substr(pos, 3) != "-->") return std::nullopt;
    pos += 3;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (!timestamp(s, pos, t.end_ms)) return std::nullopt;
    t.settings = s.substr(pos);
    return t;
}

std::string format_time(int64_t ms) {
    if (ms < 0) ms = 0;
    char out[48];
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return out;
}

// Lines split at LF, CRLF or CR; a final line break ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' && s[i] != '\r') continue;
        lines.push_back(s.substr(start, i - start));
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

bool blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

SubtitleCache::SubtitleCache(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    if (!root_.empty()) fs::create_directories(root_, ec);
}

fs::path SubtitleCache::item_dir(int64_t item_id) const { return root_ / std::to_string(item_id); }

std::mutex& SubtitleCache::lock_for(int64_t item_id) {
    std::lock_guard lock(guard_);
    auto& slot = locks_[item_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

nlohmann::ordered_json SubtitleTrack::to_json() const {
    nlohmann::ordered_json o;
    o["id"] = id;
    o["lang"] = lang;
    o["label"] = label;
    o["source"] = source;
    return o;
}

std::string safe_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // One "_" per character, whatever its length in bytes.
    for (size_t at = 0; at < name.size();) {
        const char c = name[at];
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        out.push_back(keep ? c : '_');
        at += keep ? 1 : unicode::sequence_at(name, at).length;
    }
    return out;
}

std::vector<SubtitleTrack> list_tracks(const MediaTools& tools, const catalogue::MediaItem& item,
                                       sources::FileSource& fs, const StreamProbe* streams) {
    std::vector<SubtitleTrack> tracks;
    for (const auto& s : external_subtitles(fs, item.rel_path))
        tracks.push_back({"ext:" + s.filename, s.lang, s.label, "external"});
    if (item.downloading) return tracks;
    const auto local = fs.local_path(item.rel_path);
    if (!local) return tracks;
    const StreamProbe probed = streams ? StreamProbe{} : probe_streams(tools, *local);
    for (const auto& s : (streams ? *streams : probed).subtitle)
        if (s.text_based) tracks.push_back({"emb:" + std::to_string(s.index), s.lang, s.label, "embedded"});
    return tracks;
}

std::optional<fs::path> get_vtt(const MediaTools& tools, SubtitleCache& cache, const catalogue::MediaItem& item,
                                sources::FileSource& fs, std::string_view track_id) {
    const fs::path dir = cache.item_dir(item.id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    if (track_id.substr(0, 4) == "ext:")
        return sidecar_vtt(tools, cache, item, fs, dir, std::string(track_id.substr(4)));
    if (track_id.substr(0, 4) == "emb:") return embedded_vtt(tools, cache, item, fs, dir, track_id.substr(4));
    return std::nullopt;
}

std::optional<std::string> convert_bytes_to_vtt(const MediaTools& tools, const std::string& data) {
    process::RunOptions options;
    // ffmpeg drops every event whose text is not UTF-8 (an old Latin-1 .srt would come out without a single cue),
    // so stray bytes become U+FFFD first; a UTF-16 file, which ffmpeg knows by its byte-order mark, goes as it is.
    const bool utf16 = data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF");
    options.stdin_data = utf16 ? data : unicode::repair(data, unicode::Repair::EachByte);
    options.timeout = tools.convert_limit;
    try {
        auto result = process::run({tools.ffmpeg, "-v", "error", "-i", "pipe:0", "-f", "webvtt", "pipe:1"}, options);
        if (result.timed_out || result.out.empty()) return std::nullopt;
        return std::move(result.out);
    } catch (const process::ProcessError&) {
        return std::nullopt;
    }
}

void extract_all_embedded(const MediaTools& tools, const std::string& local_path, const fs::path& dir) {
    std::vector<int> indexes;
    for (const auto& s : probe_streams(tools, local_path).subtitle)
        if (s.text_based) indexes.push_back(s.index);
    if (indexes.empty()) return;

    // ffmpeg writes into a folder of its own; only a run that ended by itself has its files moved into the
    // cache, so a run cut off at its limit leaves nothing half-written behind.
    const fs::path work = dir / ".extracting";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (ec) return;
    std::vector<std::string> args = {tools.ffmpeg, "-y", "-v", "error", "-i", local_path};
    for (int index : indexes) {
        const std::string n = std::to_string(index);
        args.insert(args.end(), {"-map", "0:s:" + n, "-c:s", "webvtt", (work / ("emb_" + n + ".vtt")).string()});
    }
    auto logger = log::get("subtitles");
    logger->info("extracting {} embedded subs from {}", indexes.size(), local_path);
    process::RunOptions options;
    options.timeout = tools.extract_limit;
    bool finished = false;
    try {
        const auto result = process::run(args, options);
        finished = !result.timed_out && result.signal == 0;
    } catch (const process::ProcessError&) {
        finished = false;
    }
    if (!finished) {
        logger->warn("embedded subtitle extraction timed out");
    } else {
        for (int index : indexes) {
            const std::string name = "emb_" + std::to_string(index) + ".vtt";
            if (is_file(work / name)) fs::rename(work / name, dir / name, ec);
        }
    }
    fs::remove_all(work, ec);
}

std::string shift_vtt(std::string_view data, double offset) {
    if (!std::isfinite(offset)) offset = 0;
    offset = std::clamp(offset, -1e9, 1e9);
    const auto offset_ms = static_cast<int64_t>(std::llround(offset * 1000));
    const std::string decoded = unicode::repair(data, unicode::Repair::EachByte);
    const auto source = split_lines(decoded);

    std::vector<std::string> lines(source.begin(), source.end());
    std::vector<bool> dropped_cue(lines.size(), false);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto timing = parse_timing(lines[i]);
        if (!timing) continue;
        const int64_t start = timing->start_ms - offset_ms;
        const int64_t end = timing->end_ms - offset_ms;
        if (end <= 0) {
            dropped_cue[i] = true;
            continue;
        }
        lines[i] = format_time(start) + " --> " + format_time(end) + std::string(timing->settings);
    }

    // A dropped cue goes with its text up to and including the blank line that ends it, and with the
    // identifier lines before its timing: left behind, an identifier would run into the next cue's block.
    std::vector<bool> keep(lines.size(), true);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!dropped_cue[i] || !keep[i]) continue;
        size_t first = i;
        while (first > 0 && !blank(lines[first - 1])) --first;
        if (first > 0)  // the block at the very top is the file's header, never a cue's identifier
            for (size_t k = first; k < i; ++k) keep[k] = false;
        keep[i] = false;
        for (size_t k = i + 1; k < lines.size(); ++k) {
            keep[k] = false;
            if (blank(lines[k])) break;
        }
    }
    std::string out;
    out.reserve(decoded.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!keep[i]) continue;
        out += lines[i];
        out += '\n';
    }
    if (out.empty()) out = "\n";
    return out;
}

}  // namespace vidloom::playback
