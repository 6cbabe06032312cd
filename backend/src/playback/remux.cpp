/*
 * Decides whether an HLS session copies a file's streams and where a copied picture starts.
 * probe_stream_facts runs ffprobe, on a local path with an optional packet window before the
 * offset or on bytes fed from a source, and parse_stream_facts turns its JSON into StreamFacts.
 * plan_streams chooses what is copied from those facts, and copy_start picks the keyframe a copy
 * really begins at. StreamFactsCache keeps facts per item and audio track under one mutex while
 * the file's stamp matches.
 */
#include "playback/remux.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "core/text.h"
#include "playback/probe.h"

namespace vidloom::playback {

namespace {

using nlohmann::json;

// H.264 profiles every browser decodes; "High 10", "High 4:2:2" and "High 4:4:4" are not among them.
bool browser_profile(std::string_view profile) {
    // Compared in lower case, so ffprobe's "High" passes and "High 10" fails.
    const std::string p = text::lower(profile);
    return p == "constrained baseline" || p == "baseline" || p == "main" || p == "high";
}

// Level 5.2 and below: what browsers and the devices they run on accept (ffprobe writes 5.2 as 52).
constexpr int64_t MAX_LEVEL = 52;

// Absent or non-string fields give an empty string, which fails plan_streams' codec, profile and
// pixel format checks.
std::string string_field(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent or non-integer fields give 0; a missing level therefore fails the level check in
// plan_streams.
int64_t integer_field(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// ffprobe writes times as decimal text ("12.345000"); "N/A" and absent give nothing.
std::optional<double> time_field(const json& object, const char* name) {
    const std::string text = string_field(object, name);
    if (text.empty()) return std::nullopt;
    // strtod takes the leading number: "12.345000" gives 12.345, while "N/A" leaves end at the
    // start and gives nothing.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return std::nullopt;
    return value;
}

bool is_cover(const json& stream) {
    auto d = stream.find("disposition");
    if (d == stream.end() || !d->is_object()) return false;
    auto pic = d->find("attached_pic");
    return pic != d->end() && pic->is_number() && pic->get<double>() != 0;
}

std::string entries(bool with_packets) {
    std::string e =
        "stream=index,codec_type,codec_name,profile,pix_fmt,level,channels"
        ":stream_disposition=attached_pic:format=start_time,duration";
    // Packets are asked for only when keyframes are needed; a keyframe's flags hold a K.
    if (with_packets) e += ":packet=stream_index,pts_time,flags";
    return e;
}

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

}  // namespace

// The checks run in order and only the first failure is reported, e.g. an HEVC file gives "hevc
// video" before its profile is looked at.
StreamPlan plan_streams(const StreamFacts& facts, bool remux) {
    StreamPlan plan;
    if (!remux) {
        plan.reason = "remux turned off";
    } else if (!facts.video) {
        plan.reason = "no video stream";
    } else if (text::lower(facts.video->codec) != "h264") {
        plan.reason = facts.video->codec + " video";
    } else if (!browser_profile(facts.video->profile)) {
        plan.reason = "H.264 profile " + facts.video->profile;
    } else if (text::lower(facts.video->pix_fmt) != "yuv420p" && text::lower(facts.video->pix_fmt) != "yuvj420p") {
        plan.reason = "pixel format " + facts.video->pix_fmt;
    } else if (facts.video->level <= 0 || facts.video->level > MAX_LEVEL) {
        plan.reason = "H.264 level " + std::to_string(facts.video->level);
    } else {
        plan.copy_video = true;
    }
    // Audio is copied only beside a copied picture: an encoded picture goes with the command that encodes both.
    if (plan.copy_video && facts.audio) {
        const auto& a = *facts.audio;
        // Only AAC LC in mono or stereo is copied; 5.1 AAC or HE-AAC is encoded.
        plan.copy_audio =
            text::lower(a.codec) == "aac" && text::lower(a.profile) == "lc" && a.channels >= 1 && a.channels <= 2;
    }
    return plan;
}

StreamFacts parse_stream_facts(std::string_view ffprobe_json, int64_t audio_index) {
    StreamFacts facts;
    const json data = json::parse(ffprobe_json, nullptr, false);
    // Output that is not a JSON object leaves the defaults: no video, so plan_streams answers "no
    // video stream".
    if (data.is_discarded() || !data.is_object()) return facts;
    if (auto format = data.find("format"); format != data.end() && format->is_object()) {
        facts.start_time = time_field(*format, "start_time").value_or(0.0);
        facts.duration = time_field(*format, "duration").value_or(0.0);
    }
    std::optional<int64_t> video_stream;
    // Counts audio streams in file order, so audio_index 1 takes the second; an index past the
    // last leaves the audio empty.
    int64_t audio_seen = 0;
    if (auto streams = data.find("streams"); streams != data.end() && streams->is_array()) {
        for (const json& stream : *streams) {
            if (!stream.is_object()) continue;
            const std::string type = string_field(stream, "codec_type");
            if (type == "video" && !facts.video && !is_cover(stream)) {
                facts.video = StreamFacts::Video{string_field(stream, "codec_name"), string_field(stream, "profile"),
                                                 string_field(stream, "pix_fmt"), integer_field(stream, "level")};
                // Kept so that packets of other streams, cover art included, are skipped below.
                video_stream = integer_field(stream, "index");
            } else if (type == "audio") {
                if (audio_seen++ == audio_index)
                    facts.audio =
                        StreamFacts::Audio{string_field(stream, "codec_name"), string_field(stream, "profile"),
                                           integer_field(stream, "channels")};
            }
        }
    }
    if (auto packets = data.find("packets"); video_stream && packets != data.end() && packets->is_array()) {
        for (const json& packet : *packets) {
            if (!packet.is_object() || integer_field(packet, "stream_index") != *video_stream) continue;
            if (string_field(packet, "flags").find('K') == std::string::npos) continue;
            if (auto t = time_field(packet, "pts_time")) facts.keyframes.push_back(*t);
        }
    }
    return facts;
}

std::optional<double> copy_start(const StreamFacts& facts, double offset) {
    // At the start no keyframe is needed; a copy begins at 0.
    if (offset <= 0) return 0.0;
    std::optional<double> best;
    for (double t : facts.keyframes) {
        // Keyframe times are made relative to the container start: with start_time 1.4, keyframes
        // at 11.4 and 21.4 and offset 15, the candidates are 10 and 20 and the answer is 10. No
        // keyframe at or before the offset gives nothing.
        const double from_start = t - facts.start_time;
        // The keyframe ffmpeg's seek to the offset lands on; a microsecond of slack for ffprobe's rounding.
        if (from_start <= offset + 1e-6 && (!best || from_start > *best)) best = from_start;
    }
    // A keyframe stamped before the container's start is clamped to 0.
    if (best && *best < 0) best = 0.0;
    return best;
}

std::optional<StreamFacts> probe_stream_facts(const std::string& ffprobe, const std::string& local_path,
                                              int64_t audio_index, int64_t offset, std::chrono::milliseconds limit) {
    std::vector<std::string> args = {ffprobe, "-v", "error", "-show_entries", entries(offset > 0)};
    if (offset > 0) {
        // Only the packets just before the offset: ffprobe seeks to the window's start and stops at the offset.
        const double from = std::max(0.0, static_cast<double>(offset) - KEYFRAME_WINDOW_SECONDS);
        args.insert(args.end(), {"-read_intervals", seconds_text(from) + "%" + seconds_text(offset + 0.001)});
    }
    args.insert(args.end(), {"-of", "json", local_path});
    auto out = ffprobe_output(args, limit);
    if (!out) return std::nullopt;
    return parse_stream_facts(*out, audio_index);
}

std::optional<StreamFacts> probe_stream_facts(const std::string& ffprobe, sources::FileSource& fs,
                                              const std::string& rel_path, int64_t audio_index,
                                              std::chrono::milliseconds limit) {
    // No keyframe window here, so the facts hold no keyframes and copy_start gives nothing for any
    // offset above 0.
    std::vector<std::string> args = {ffprobe, "-v", "error", "-show_entries", entries(false), "-of", "json"};
    auto out = ffprobe_fed(args, fs, rel_path, limit);
    if (!out) return std::nullopt;
    return parse_stream_facts(*out, audio_index);
}

std::optional<StreamFactsCache::FileStamp> StreamFactsCache::stamp_of(const std::string& local_path) {
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) return std::nullopt;
    // Modification time in nanoseconds: seconds times 10^9 plus the nanosecond part.
    return FileStamp{static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<StreamFacts> StreamFactsCache::find(int64_t item_id, int64_t audio_index, const FileStamp& stamp) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({item_id, audio_index});
    // A changed file misses; its old entry stays until store overwrites it or the table is
    // cleared.
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.facts;
}

void StreamFactsCache::store(int64_t item_id, int64_t audio_index, const FileStamp& stamp, StreamFacts facts) {
    facts.keyframes.clear();
    std::lock_guard lock(mutex_);
    // A small bound, no bookkeeping of use: when it is full the whole table starts over.
    if (entries_.size() >= capacity_ && !entries_.contains({item_id, audio_index})) entries_.clear();
    entries_[{item_id, audio_index}] = Entry{stamp, std::move(facts)};
}

size_t StreamFactsCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace vidloom::playback
