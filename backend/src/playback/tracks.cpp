/*
 * Reads what ffprobe reports about a media file and what lies beside it. run_ffprobe runs the tool
 * with a time limit and an output cap, and parse_streams and parse_chapters read its JSON
 * leniently, turning bad text, missing fields or wrong types into empty or default values rather
 * than exceptions. Language tags from stream metadata and from sidecar file names both pass
 * through lang_info, backed by a static ISO 639-2 table and two reverse maps built from it on
 * first use. intro_from_chapters and detect_intro choose an intro span, and sidecars_among matches
 * sibling names against the video's stem.
 */
#include "playback/tracks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace vidloom::playback {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// is_text_sub_codec matches these exactly, letter case included.
constexpr std::array<std::string_view, 7> TEXT_SUB_CODECS = {"webvtt", "subrip",   "ssa", "text",
                                                             "srt",    "mov_text", "ass"};
// Lower case with the dot, because is_sidecar_ext lowers its argument before looking.
constexpr std::array<std::string_view, 4> SIDECAR_EXTS = {".srt", ".vtt", ".ass", ".ssa"};
// Looked for as substrings of the lower-cased chapter title, so "Opening Credits" and "Previously:
// Recap" both count.
constexpr std::array<std::string_view, 6> INTRO_WORDS = {"intro",      "opening",    "recap",
                                                         "main title", "op credits", "titles"};

struct Language {
    std::string_view code;  // ISO 639-1
    std::string_view name;
};

// The languages we name, by ISO 639-2 code; both the bibliographic and the terminology code where they differ.
const std::map<std::string_view, Language>& lang_table() {
    // Keys are lower case, and lang_info lowers its tag before looking; the function-local static
    // is built once, on first use.
    static const std::map<std::string_view, Language> table = {
        {"eng", {"en", "English"}},    {"spa", {"es", "Spanish"}},    {"fre", {"fr", "French"}},
        {"fra", {"fr", "French"}},     {"ger", {"de", "German"}},     {"deu", {"de", "German"}},
        {"ita", {"it", "Italian"}},    {"dut", {"nl", "Dutch"}},      {"nld", {"nl", "Dutch"}},
        {"por", {"pt", "Portuguese"}}, {"rus", {"ru", "Russian"}},    {"jpn", {"ja", "Japanese"}},
        {"chi", {"zh", "Chinese"}},    {"zho", {"zh", "Chinese"}},    {"kor", {"ko", "Korean"}},
        {"ara", {"ar", "Arabic"}},     {"hin", {"hi", "Hindi"}},      {"swe", {"sv", "Swedish"}},
        {"nor", {"no", "Norwegian"}},  {"dan", {"da", "Danish"}},     {"fin", {"fi", "Finnish"}},
        {"pol", {"pl", "Polish"}},     {"tur", {"tr", "Turkish"}},    {"gre", {"el", "Greek"}},
        {"ell", {"el", "Greek"}},      {"heb", {"he", "Hebrew"}},     {"cze", {"cs", "Czech"}},
        {"ces", {"cs", "Czech"}},      {"hun", {"hu", "Hungarian"}},  {"tha", {"th", "Thai"}},
        {"vie", {"vi", "Vietnamese"}}, {"ind", {"id", "Indonesian"}}, {"ukr", {"uk", "Ukrainian"}},
        {"rum", {"ro", "Romanian"}},   {"ron", {"ro", "Romanian"}},   {"bul", {"bg", "Bulgarian"}},
        {"hrv", {"hr", "Croatian"}},   {"srp", {"sr", "Serbian"}},    {"slo", {"sk", "Slovak"}},
        {"slk", {"sk", "Slovak"}},     {"slv", {"sl", "Slovenian"}},  {"est", {"et", "Estonian"}},
        {"lav", {"lv", "Latvian"}},    {"lit", {"lt", "Lithuanian"}}, {"may", {"ms", "Malay"}},
        {"msa", {"ms", "Malay"}},      {"tam", {"ta", "Tamil"}},      {"tel", {"te", "Telugu"}},
    };
    return table;
}

// Derived once: two-letter code → display name, lower-cased display name → two-letter code.
struct ReverseTables {
    std::map<std::string, std::string, std::less<>> name_of_code;
    std::map<std::string, std::string, std::less<>> code_of_name;
};

// Where two codes name one language both give the same pair, so the second emplace finding its key
// taken changes nothing: "fre" and "fra" both leave "fr" → "French".
const ReverseTables& reverse_tables() {
    static const ReverseTables tables = [] {
        ReverseTables t;
        for (const auto& [key, lang] : lang_table()) {
            t.name_of_code.emplace(std::string(lang.code), std::string(lang.name));
            t.code_of_name.emplace(text::lower(lang.name), std::string(lang.code));
        }
        return t;
    }();
    return tables;
}

// ASCII only; other bytes pass through unchanged. Example: "xx" → "XX".
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A decimal number written as ffprobe writes it: a JSON number or a text ("4.000000"). Infinite, NaN or
// unreadable values are absent.
std::optional<double> decimal_of(const json& value) {
    // from_chars must consume the whole trimmed text, so "4.0s" is absent; it also reads "inf" and
    // "nan", hence the finiteness check. Example: " 4.000000 " → 4.0.
    double v = 0.0;
    if (value.is_number()) {
        v = value.get<double>();
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        const std::string_view t = text::trim(s);
        if (t.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Absent for a non-object, a missing key, or a value that is not a string (a number, say).
std::optional<std::string> text_field(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Numbers count as set when non-zero, booleans as they are; strings and anything else count as
// unset.
bool flag_field(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_boolean()) return it->get<bool>();
    return false;
}

// Gives a static null value instead of failing, so lookups chain: member(member(data, "format"),
// "duration") is null whenever any level is missing or not an object.
const json& member(const json& object, const char* key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Runs ffprobe and gives what it printed, or nothing when it could not start or overran its limit.
std::string run_ffprobe(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit) {
    args.insert(args.begin(), program);
    process::RunOptions options;
    options.timeout = limit;
    options.stdout_limit = 16 * 1024 * 1024;
    try {
        auto result = process::run(args, options);
        // A timed-out run gives nothing even if part of the output arrived, as does a
        // ProcessError; the empty text then fails to parse and the parse functions give their
        // empty answer.
        if (result.timed_out) return {};
        return std::move(result.out);
    } catch (const process::ProcessError&) {
        return {};
    }
}

// A name's root and extension: the extension runs from the last dot, but dots at the very start of a
// name never begin one (".srt" alone has none).
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
    // Examples: "movie.en.srt" → ("movie.en", ".srt"); ".srt" → first 1, dot 0, so no extension;
    // "movie" → no extension.
    size_t first = 0;
    while (first < name.size() && name[first] == '.') ++first;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

bool is_separator(char c) { return c == '.' || c == ' ' || c == '_' || c == '-'; }

}  // namespace

// Only the programs and the intro end come from the settings; every time limit keeps its default.
MediaTools MediaTools::from(const config::Settings& settings) {
    MediaTools tools;
    tools.ffprobe = settings.ffprobe_bin;
    tools.ffmpeg = settings.ffmpeg_bin;
    tools.default_intro_end = static_cast<double>(settings.default_intro_end);
    return tools;
}

bool is_text_sub_codec(std::string_view codec) {
    return std::find(TEXT_SUB_CODECS.begin(), TEXT_SUB_CODECS.end(), codec) != TEXT_SUB_CODECS.end();
}

bool is_sidecar_ext(std::string_view ext) {
    const std::string lowered = text::lower(ext);
    return std::find(SIDECAR_EXTS.begin(), SIDECAR_EXTS.end(), lowered) != SIDECAR_EXTS.end();
}

// Tried in turn: the ISO 639-2 table, a known two-letter code, an English name; otherwise the
// lowered tag is kept with its upper-cased form as the name. Examples: "ENG" → ("en", "English"),
// "de" → ("de", "German"), "French" → ("fr", "French"), "xx" → ("xx", "XX").
LangInfo lang_info(std::optional<std::string_view> code) {
    if (!code || code->empty()) return {"und", "Unknown"};
    const std::string c = text::lower(*code);
    if (auto it = lang_table().find(c); it != lang_table().end())
        return {std::string(it->second.code), std::string(it->second.name)};
    const auto& reverse = reverse_tables();
    if (auto it = reverse.name_of_code.find(c); it != reverse.name_of_code.end()) return {c, it->second};
    // at cannot throw here: each name's code was put into name_of_code in the same pass that
    // filled code_of_name.
    if (auto it = reverse.code_of_name.find(c); it != reverse.code_of_name.end())
        return {it->second, reverse.name_of_code.at(it->second)};
    return {c, upper(c)};
}

ordered_json AudioTrack::to_json() const {
    ordered_json o;
    o["index"] = index;
    o["lang"] = lang;
    o["label"] = label;
    // An unknown channel count is written as null, so every track's JSON has the same keys.
    o["channels"] = channels ? ordered_json(*channels) : ordered_json();
    o["default"] = is_default;
    return o;
}

ordered_json SubtitleStream::to_json() const {
    ordered_json o;
    o["index"] = index;
    o["lang"] = lang;
    o["label"] = label;
    o["codec"] = codec ? ordered_json(*codec) : ordered_json();
    o["text_based"] = text_based;
    o["default"] = is_default;
    return o;
}

ordered_json StreamProbe::to_json() const {
    ordered_json o;
    o["audio"] = ordered_json::array();
    for (const auto& a : audio) o["audio"].push_back(a.to_json());
    o["subtitle"] = ordered_json::array();
    for (const auto& s : subtitle) o["subtitle"].push_back(s.to_json());
    o["duration"] = duration;
    return o;
}

ordered_json IntroMarker::to_json() const {
    ordered_json o;
    o["start"] = start;
    o["end"] = end;
    o["source"] = source;
    return o;
}

ordered_json SidecarSubtitle::to_json() const {
    ordered_json o;
    o["lang"] = lang;
    o["label"] = label;
    o["filename"] = filename;
    o["ext"] = ext;
    return o;
}

StreamProbe parse_streams(std::string_view ffprobe_json) {
    // Without exceptions: malformed or empty text gives a discarded value, checked below, instead
    // of throwing.
    const json data = json::parse(ffprobe_json, nullptr, false);
    StreamProbe out;
    if (data.is_discarded() || !data.is_object()) return out;
    out.duration = decimal_of(member(member(data, "format"), "duration")).value_or(0.0);
    const json& streams = member(data, "streams");
    if (!streams.is_array()) return out;
    // Counted per type over audio and subtitle streams only, in ffprobe's order; video and other
    // streams advance neither counter.
    int audio_index = 0, subtitle_index = 0;
    for (const json& stream : streams) {
        const auto type = text_field(stream, "codec_type");
        // An absent codec_type compares unequal to both, so such streams are skipped.
        if (type != "audio" && type != "subtitle") continue;
        const json& tags = member(stream, "tags");
        const auto language = text_field(tags, "language");
        const auto title = text_field(tags, "title");
        const LangInfo lang = lang_info(language ? std::optional<std::string_view>(*language) : std::nullopt);
        // A non-empty title tag wins over the language's display name.
        std::string label = title && !title->empty() ? *title : lang.name;
        const bool is_default = flag_field(member(stream, "disposition"), "default");
        if (type == "audio") {
            AudioTrack track;
            track.index = audio_index++;
            track.lang = lang.code;
            const json& channels = member(stream, "channels");
            if (channels.is_number_integer()) track.channels = channels.get<int64_t>();
            // Only 6 and 2 channels get a suffix, added to a title too: untitled English stereo
            // becomes "English 2.0".
            if (track.channels == 6) label += " 5.1";
            if (track.channels == 2) label += " 2.0";
            track.label = std::move(label);
            track.is_default = is_default;
            out.audio.push_back(std::move(track));
        } else {
            SubtitleStream sub;
            sub.index = subtitle_index++;
            sub.lang = lang.code;
            sub.label = std::move(label);
            sub.codec = text_field(stream, "codec_name");
            // Without a codec name a stream is not text-based.
            sub.text_based = sub.codec && is_text_sub_codec(*sub.codec);
            sub.is_default = is_default;
            out.subtitle.push_back(std::move(sub));
        }
    }
    return out;
}

std::vector<Chapter> parse_chapters(std::string_view ffprobe_json) {
    const json data = json::parse(ffprobe_json, nullptr, false);
    std::vector<Chapter> out;
    if (data.is_discarded() || !data.is_object()) return out;
    const json& chapters = member(data, "chapters");
    if (!chapters.is_array()) return out;
    for (const json& entry : chapters) {
        if (!entry.is_object()) continue;
        Chapter chapter;
        const json& start = member(entry, "start_time");
        const json& end = member(entry, "end_time");
        // A time that is present but unreadable drops the whole chapter; a missing or null one
        // leaves 0.0.
        if (!start.is_null()) {
            auto v = decimal_of(start);
            if (!v) continue;
            chapter.start = *v;
        }
        if (!end.is_null()) {
            auto v = decimal_of(end);
            if (!v) continue;
            chapter.end = *v;
        }
        chapter.title = text_field(member(entry, "tags"), "title").value_or("");
        out.push_back(std::move(chapter));
    }
    return out;
}

StreamProbe probe_streams(const MediaTools& tools, const std::string& local_path) {
    // Asks ffprobe only for the fields parse_streams reads, under the streams time limit.
    return parse_streams(run_ffprobe(tools.ffprobe,
                                     {"-v", "error", "-print_format", "json", "-show_entries",
                                      "format=duration:stream=index,codec_type,codec_name,channels:stream_tags="
                                      "language,title:stream_disposition=default",
                                      local_path},
                                     tools.streams_limit));
}

std::vector<Chapter> probe_chapters(const MediaTools& tools, const std::string& local_path) {
    return parse_chapters(run_ffprobe(
        tools.ffprobe, {"-v", "error", "-print_format", "json", "-show_chapters", local_path}, tools.chapters_limit));
}

std::optional<IntroMarker> intro_from_chapters(const std::vector<Chapter>& chapters) {
    // A chapter named like an intro near the start; several (a recap, then the opening) merge into one
    // marker from 0 to the latest end.
    double named_end = 0.0;
    for (const auto& chapter : chapters) {
        const std::string title = text::lower(chapter.title);
        const bool named = std::any_of(INTRO_WORDS.begin(), INTRO_WORDS.end(),
                                       [&](std::string_view word) { return title.find(word) != std::string::npos; });
        // Example: "Recap" 0–45 and "Opening" 45–110 give one marker 0–110; an "Intro" starting at
        // 200 or ending at 4 is ignored. The marker starts at 0 even when the chapter starts
        // later.
        if (named && chapter.start < 180 && chapter.end > 5 && chapter.end < 300)
            named_end = std::max(named_end, chapter.end);
    }
    if (named_end > 0) return IntroMarker{0.0, named_end, "chapter"};
    // Unnamed: a first chapter of opening length usually is the cold open or titles.
    if (chapters.size() >= 2) {
        // Needs at least two chapters, so a lone chapter is never taken. Example: a first chapter
        // 0–95 gives 0–95; one ending at 15 is too short.
        const Chapter& first = chapters.front();
        if (first.end >= 20 && first.end <= 180 && first.start < 30) return IntroMarker{0.0, first.end, "chapter"};
    }
    return std::nullopt;
}

std::optional<IntroMarker> detect_intro(const MediaTools& tools, const std::optional<std::string>& local_path,
                                        bool is_episode) {
    // Without a local path the chapters are not probed at all.
    if (local_path) {
        if (auto marker = intro_from_chapters(probe_chapters(tools, *local_path))) return marker;
    }
    // Only the configured length; nothing in the file is looked at.
    if (is_episode) return IntroMarker{0.0, tools.default_intro_end, "heuristic"};
    return std::nullopt;
}

std::vector<SidecarSubtitle> sidecars_among(const std::string& rel_path, const std::vector<std::string>& siblings) {
    std::string video = rel_path;
    // Backslashes become slashes so the base name is found in either style of path.
    std::replace(video.begin(), video.end(), '\\', '/');
    const size_t slash = video.rfind('/');
    const std::string base = slash == std::string::npos ? video : video.substr(slash + 1);
    // Lower-cased, as each sibling's root is below, so matching ignores case. Example:
    // "Films/Alien.mkv" → "alien".
    const std::string stem = text::lower(split_ext(base).first);

    std::vector<SidecarSubtitle> out;
    for (const std::string& name : siblings) {
        const auto [root, ext] = split_ext(name);
        if (!is_sidecar_ext(ext)) continue;
        const std::string lower_root = text::lower(root);
        // Keeps only roots that begin with the stem; a root shorter than the stem fails too.
        if (lower_root.compare(0, stem.size(), stem) != 0) continue;
        // The stem must end where a word ends: "Aliens.srt" belongs to Aliens, not to "Alien.mkv".
        if (lower_root.size() > stem.size() && !is_separator(lower_root[stem.size()])) continue;

        std::string_view suffix = root.substr(stem.size());
        while (!suffix.empty() && is_separator(suffix.front())) suffix.remove_prefix(1);
        while (!suffix.empty() && is_separator(suffix.back())) suffix.remove_suffix(1);

        std::string dotted(suffix);
        std::replace(dotted.begin(), dotted.end(), '_', '.');
        std::string first_part;
        // Takes the first non-empty part between dots once underscores count as dots; hyphens and
        // spaces do not split it. Examples: "Alien.en.forced.srt" → suffix "en.forced", part "en",
        // label "English [Forced]"; "Alien_eng_SDH.srt" → part "eng", label "English [SDH]".
        for (size_t start = 0; start <= dotted.size();) {
            const size_t dot = std::min(dotted.find('.', start), dotted.size());
            if (dot > start) {
                first_part = dotted.substr(start, dot - start);
                break;
            }
            start = dot + 1;
        }
        // A sibling named just like the video, such as "alien.srt", has no suffix and is labelled
        // External.
        const LangInfo lang = first_part.empty() ? LangInfo{"und", "External"} : lang_info(first_part);
        const std::string lowered_suffix = text::lower(suffix);
        std::string label = lang.name;
        // Searched anywhere in the suffix; both can apply, Forced first.
        if (lowered_suffix.find("forced") != std::string::npos) label += " [Forced]";
        if (lowered_suffix.find("sdh") != std::string::npos) label += " [SDH]";
        // ext is non-empty here, since is_sidecar_ext passed, so substr(1) only drops the dot.
        out.push_back({lang.code, std::move(label), name, text::lower(ext.substr(1))});
    }
    return out;
}

std::vector<SidecarSubtitle> external_subtitles(sources::FileSource& fs, const std::string& rel_path) {
    std::vector<std::string> siblings;
    try {
        siblings = fs.siblings(rel_path);
    } catch (const std::exception&) {
        return {};  // a folder that cannot be listed has no sidecars we can offer
    }
    return sidecars_among(rel_path, siblings);
}

}  // namespace vidloom::playback
