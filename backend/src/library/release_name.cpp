#include "library/release_name.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <istream>
#include <ostream>
#include <unordered_map>

#include "core/unicode.h"

namespace vidloom::library {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Word lists, all lower case.

// Only these count as an extension; anything else after the last dot is part of the name ("...hdtv.proper").
constexpr std::string_view MEDIA_EXTENSIONS[] = {
    "3gp", "asf", "ass", "avi",  "divx", "flv", "idx", "iso",  "m2ts", "m4v",  "mk3d",
    "mkv", "mov", "mp4", "mpeg", "mpg",  "mts", "ogm", "ogv",  "rm",   "rmvb", "smi",
    "srt", "ssa", "sub", "sup",  "ts",   "vob", "vtt", "webm", "wmv",  "wtv",  "xvid",
};

// Tags that never start a title word in practice: they always end the title.
constexpr std::string_view STRONG_TAGS[] = {
    "480i",     "480p",     "4k",         "576i",        "576p",      "720p",   "8k",          "aac",    "ac3",
    "amzn",     "atmos",    "atvp",       "avc",         "bd25",      "bd50",   "bdremux",     "bdrip",  "bluray",
    "brrip",    "camrip",   "dd",         "ddp",         "divx",      "dolby",  "dovi",        "dsnp",   "dts",
    "dtshd",    "dvd5",     "dvd9",       "dvdr",        "dvdrip",    "dvdscr", "dvdscreener", "eac3",   "flac",
    "h264",     "h265",     "hdcam",      "hdr",         "hdr10",     "hdr10+", "hdr10plus",   "hdrip",  "hdtc",
    "hdts",     "hdtv",     "hdtvrip",    "hevc",        "hi10",      "hi10p",  "hmax",        "imax",   "lpcm",
    "nfofix",   "pcok",     "pdtv",       "pmtp",        "readnfo",   "remux",  "repack",      "rerip",  "sdtv",
    "telecine", "telesync", "truefrench", "truehd",      "subfrench", "vost",   "uhd",         "uhdrip", "unrated",
    "vodrip",   "vostfr",   "web-dl",     "webdl",       "webhd",     "webrip", "x264",        "x265",   "xvid",
    "xvidhd",   "2160p",    "1080p",      "1080i",       "4320p",     "ac3d",   "ac3ld",       "stv",    "hfr",
    "vff",      "vfq",      "vfi",        "swissgerman",
};

// Tags that are also ordinary words ("Charlotte's Web", "Real Steel", "French Kiss"): they only end the title when
// the next token is itself a tag or an episode marker.
constexpr std::string_view WEAK_TAGS[] = {
    "3d",      "cam",        "complete",   "criterion", "dc",       "directors",  "dl",      "dual",     "dubbed",
    "dutch",   "dv",         "eng",        "english",   "extended", "fre",        "french",  "fs",       "ger",
    "german",  "hc",         "hd",         "hdr10",     "hin",      "hindi",      "hlg",     "hou",      "hsbs",
    "hybrid",  "internal",   "it",         "ita",       "italian",  "japanese",   "jpn",     "kor",      "korean",
    "limited", "ma",         "multi",      "multisub",  "nf",       "nordic",     "opus",    "pal",      "proper",
    "r5",      "real",       "remastered", "rus",       "russian",  "sbs",        "scr",     "screener", "sdr",
    "spa",     "spanish",    "sub",        "subbed",    "subs",     "swe",        "swedish", "tc",       "theatrical",
    "ts",      "uncensored", "uncut",      "web",       "ws",       "ntsc",       "convert", "se",       "vo",
    "vf",      "deu",        "fra",        "esp",       "latino",   "castellano",
};

// Edition and cut words, and language and dubbing words: a run of them that ends the title before its year or
// episode code describes the release ("Title.Directors.Cut.2004", "Title.German.2010", "Show.FRENCH.S01E01").
constexpr std::string_view EDITION_WORDS[] = {
    "3d",      "complete",   "convert",  "criterion", "dc",  "extended",   "hfr",        "imax",  "nfofix",
    "readnfo", "remastered", "restored", "se",        "stv", "theatrical", "uncensored", "uncut", "unrated",
};
constexpr std::string_view LANGUAGE_WORDS[] = {
    "ac3d",       "ac3ld",    "castellano", "deu",     "dl",     "dubbed",    "dutch", "eng",      "english",
    "esp",        "fra",      "fre",        "french",  "ger",    "german",    "hin",   "hindi",    "ita",
    "italian",    "japanese", "jpn",        "kor",     "korean", "latino",    "multi", "multisub", "nordic",
    "rus",        "russian",  "spa",        "spanish", "subbed", "subfrench", "swe",   "swedish",  "swissgerman",
    "truefrench", "vf",       "vff",        "vfi",     "vfq",    "vo",        "vost",  "vostfr",
};
// Two-letter language codes that lead a name before " - " ("Fr - Title").
constexpr std::string_view LANGUAGE_CODES[] = {"de", "en", "es", "fr", "it", "nl", "pt", "ru", "pl", "sv", "ja"};

// Editions written as two words: "Director's Cut", "Special Edition".
constexpr std::string_view CUT_QUALIFIERS[] = {"director's", "directors", "director",      "extended",  "theatrical",
                                               "unrated",    "ultimate",  "international", "producers", "producer's"};
constexpr std::string_view EDITION_QUALIFIERS[] = {
    "special",    "collector's", "collectors", "collector", "criterion",  "theatrical", "limited",
    "ultimate",   "anniversary", "extended",   "deluxe",    "definitive", "director's", "directors",
    "remastered", "unrated",     "uncut",      "imax",      "platinum",   "restored",
};

// Pairs joined by a hyphen that form one tag ("WEB-DL", "Blu-Ray").
constexpr std::string_view HYPHEN_TAGS[] = {
    "10-bit",     "8-bit", "blu-ray", "dd-ex", "dolby-vision", "dts-es", "dts-hd", "dts-ma",  "dts-x",
    "dual-audio", "e-ac3", "h-ou",    "h-sbs", "hdr-10",       "vc-1",   "web-dl", "web-rip",
};

// Audio codecs that are written glued to their channel count ("DDP5.1", "AAC2.0").
constexpr std::string_view AUDIO_PREFIXES[] = {
    "aac", "ac3", "ddp", "dd+", "dd", "eac3", "dts", "truehd", "flac", "lpcm", "opus",
};

// Extras: these mark a sample/trailer/featurette rather than the feature.
constexpr std::string_view SAMPLE_WORDS[] = {
    "bloopers", "extras", "featurette", "featurettes", "outtakes", "sample", "teaser", "trailer", "trailers",
};

constexpr int MIN_YEAR = 1888;        // the oldest surviving films
constexpr int MAX_RANGE_SPAN = 100;   // "E01-E500" is noise, not a 500-episode file
constexpr size_t MAX_EPISODES = 500;  // keeps the output bounded on hostile names

// One hash lookup per token instead of scanning every list.
enum WordClass : uint8_t {
    STRONG_TAG = 1,
    WEAK_TAG = 2,
    HYPHEN_TAG = 4,
    SAMPLE_WORD = 8,
    MEDIA_EXTENSION = 16,
    EDITION_WORD = 32,
    LANGUAGE_WORD = 64,
    EDITION_QUALIFIER = 128,
};

uint8_t word_class(std::string_view word) {
    static const std::unordered_map<std::string_view, uint8_t> TABLE = [] {
        std::unordered_map<std::string_view, uint8_t> table;
        for (std::string_view w : STRONG_TAGS) table[w] |= STRONG_TAG;
        for (std::string_view w : WEAK_TAGS) table[w] |= WEAK_TAG;
        for (std::string_view w : HYPHEN_TAGS) table[w] |= HYPHEN_TAG;
        for (std::string_view w : SAMPLE_WORDS) table[w] |= SAMPLE_WORD;
        for (std::string_view w : MEDIA_EXTENSIONS) table[w] |= MEDIA_EXTENSION;
        for (std::string_view w : EDITION_WORDS) table[w] |= EDITION_WORD;
        for (std::string_view w : LANGUAGE_WORDS) table[w] |= LANGUAGE_WORD;
        for (std::string_view w : CUT_QUALIFIERS) table[w] |= EDITION_QUALIFIER;
        for (std::string_view w : EDITION_QUALIFIERS) table[w] |= EDITION_QUALIFIER;
        return table;
    }();
    auto it = TABLE.find(word);
    return it == TABLE.end() ? 0 : it->second;
}

int max_year() {
    // A year token later than next year is a number in a title ("Blade Runner 2049"), not a release year.
    static const int VALUE = [] {
        const auto today =
            std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
        return static_cast<int>(today.year()) + 1;
    }();
    return VALUE;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_word_character(std::string_view t) {
    for (char c : t)
        if (is_alpha(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

bool is_single_letter(std::string_view t) { return t.size() == 1 && is_alpha(t[0]); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Value of a run of 1..4 digits; the caller checks the length.
int small_number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Reads 1..max_digits digits at pos; returns -1 when there are none or too many.
int read_digits(std::string_view s, size_t& pos, size_t max_digits) {
    size_t begin = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    size_t count = pos - begin;
    if (count == 0 || count > max_digits) return -1;
    return small_number(s.substr(begin, count));
}

// Skips an "v2" style revision suffix; true when the whole text was consumed.
bool at_end_or_version(std::string_view s, size_t pos) {
    if (pos == s.size()) return true;
    if (s[pos] != 'v' || pos + 1 >= s.size()) return false;
    for (size_t i = pos + 1; i < s.size(); ++i)
        if (!is_digit(s[i])) return false;
    return s.size() - pos <= 3;
}

// "07", "07v2", "681": a plain number as written for absolute episodes.
std::optional<int> plain_number(std::string_view s) {
    size_t pos = 0;
    int v = read_digits(s, pos, 4);
    if (v < 0 || !at_end_or_version(s, pos)) return std::nullopt;
    return v;
}

bool is_year_value(std::string_view s) {
    if (s.size() != 4 || !all_digits(s)) return false;
    int v = small_number(s);
    return v >= MIN_YEAR && v <= max_year();
}

// ---------------------------------------------------------------------------------------------------------------
// Episode markers inside one token.

struct Marker {
    int season = -1;       // -1: not given
    int episodes[8] = {};  // the numbers written in this one token
    int count = 0;
    bool valid = false;
    bool extras = false;  // "S01Extras": the season's extras
    bool disc = false;    // "S03D1": a disc of the season, no episode
};

// One more episode number read into a marker, which makes it a marker.
void add_marker_episode(Marker& m, int episode) {
    m.valid = true;
    m.episodes[m.count++] = episode;
}

// A marker found at a token, before it is taken into the result.
struct FoundMarker {
    Marker marker;      // its episode numbers, and whether it names extras or a disc
    int season = -1;    // -1: none given
    int range_end = 0;  // "Cap.102_104": its episodes run on to this one; 0: no range
    size_t next = 0;    // the token after it
};

// s01e02, s1e2, s01e01e02, s01, s01ep02
Marker match_season_episode(std::string_view t) {
    Marker m;
    if (t.size() < 2 || t[0] != 's') return m;
    size_t pos = 1;
    m.season = read_digits(t, pos, 4);
    if (m.season < 0) return m;
    if (t.substr(pos) == "extras") {
        m.extras = m.valid = true;
        return m;
    }
    if (pos + 1 < t.size() && t[pos] == 'd' && is_digit(t[pos + 1])) {
        ++pos;
        m.disc = read_digits(t, pos, 2) >= 0 && pos == t.size();
        m.valid = m.disc;
        return m;
    }
    if (t.substr(pos, 2) == "xe") ++pos;  // "S06xE01"
    // "S01E01E02", "S01E01+02", "S01E01+E02"
    while (pos < t.size() && (t[pos] == 'e' || (t[pos] == '+' && m.count > 0))) {
        if (t[pos] == '+' && pos + 1 < t.size() && t[pos + 1] == 'e') ++pos;
        ++pos;
        if (pos < t.size() && t[pos] == 'p') ++pos;
        int e = read_digits(t, pos, 4);
        if (e < 0) return m;
        if (m.count < 8) m.episodes[m.count++] = e;
    }
    m.valid = at_end_or_version(t, pos);
    return m;
}

// 1x02, 16x03, 5x44x45x46, 1xAll, and year-numbered seasons "1940x01". Longer seasons are picture sizes
// ("1920x1080"), which is_picture_size tells apart.
Marker match_cross(std::string_view t) {
    Marker m;
    size_t pos = 0;
    m.season = read_digits(t, pos, 4);
    if (m.season < 0 || pos >= t.size() || t[pos] != 'x') return m;
    if (pos > 2) {
        if (!is_year_value(t.substr(0, pos)) || t.size() - pos > 3) {
            m.season = -1;
            return m;
        }
    }
    if (t.substr(pos) == "xall") {
        m.valid = true;
        return m;
    }
    while (pos < t.size() && t[pos] == 'x') {
        ++pos;
        int e = read_digits(t, pos, 3);
        if (e < 0) return m;
        if (m.count < 8) m.episodes[m.count++] = e;
    }
    m.valid = at_end_or_version(t, pos);
    return m;
}

// e02, ep02, episode02, e01e02
Marker match_episode_only(std::string_view t) {
    Marker m;
    size_t pos = 0;
    while (pos < t.size() && t[pos] == 'e') {
        if (t.substr(pos, 7) == "episode")
            pos += 7;
        else if (t.substr(pos, 2) == "ep")
            pos += 2;
        else
            ++pos;
        int e = read_digits(t, pos, 4);
        if (e < 0) return m;
        if (m.count < 8) m.episodes[m.count++] = e;
    }
    m.valid = m.count > 0 && at_end_or_version(t, pos);
    return m;
}

bool is_season_word(std::string_view t) {
    return t == "season" || t == "seasons" || t == "saison" || t == "saisons" || t == "staffel" || t == "temporada" ||
           t == "series" || t == "temp" || t == "tem" || t == "stagione" || t == "seizoen";
}

bool is_episode_word(std::string_view t) {
    return t == "episode" || t == "ep" || t == "episodes" || t == "eps" || t == "episodio" || t == "capitulo" ||
           t == "folge" || t == "afl" || t == "aflevering";
}

// A word glued to its number ("season2", "Stagione1", "Episodio13"): the number, or -1.
int glued_number(std::string_view t, std::initializer_list<std::string_view> words) {
    if (t.size() < 4 || !is_digit(t.back())) return -1;  // most tokens: one test
    for (std::string_view word : words) {
        if (t.size() > word.size() && t.substr(0, word.size()) == word) {
            size_t pos = word.size();
            int v = read_digits(t, pos, 4);
            if (v >= 0 && pos == t.size()) return v;
        }
    }
    return -1;
}

int glued_episode(std::string_view t) { return glued_number(t, {"episodio", "capitulo", "aflevering", "folge"}); }

// Spanish "Cap.102": the season's digits, then two digits of episode. Returns false for anything else.
bool cap_code(std::string_view digits, int& season, int& episode) {
    if ((digits.size() != 3 && digits.size() != 4) || !all_digits(digits)) return false;
    season = small_number(digits.substr(0, digits.size() - 2));
    episode = small_number(digits.substr(digits.size() - 2));
    return season > 0;
}

// Roman numerals up to XX ("Season VII"); -1 for anything else. Only read after a season word, where a title
// word cannot stand.
int roman_number(std::string_view t) {
    static constexpr std::string_view ROMAN[] = {"i",  "ii",  "iii",  "iv",  "v",  "vi",  "vii",  "viii",  "ix",  "x",
                                                 "xi", "xii", "xiii", "xiv", "xv", "xvi", "xvii", "xviii", "xix", "xx"};
    for (size_t k = 0; k < std::size(ROMAN); ++k)
        if (t == ROMAN[k]) return static_cast<int>(k) + 1;
    return -1;
}

// Spelled-out season numbers in the languages whose season words we read ("Saison sept", "Season Two").
int number_word(std::string_view t) {
    struct Word {
        std::string_view text;
        int value;
    };
    static constexpr Word WORDS[] = {
        {"one", 1},    {"two", 2},  {"three", 3},  {"four", 4},   {"five", 5}, {"six", 6},  {"seven", 7},
        {"eight", 8},  {"nine", 9}, {"ten", 10},   {"un", 1},     {"une", 1},  {"deux", 2}, {"trois", 3},
        {"quatre", 4}, {"cinq", 5}, {"sept", 7},   {"huit", 8},   {"neuf", 9}, {"dix", 10}, {"uno", 1},
        {"dos", 2},    {"tres", 3}, {"cuatro", 4}, {"cinco", 5},  {"eins", 1}, {"zwei", 2}, {"drei", 3},
        {"vier", 4},   {"funf", 5}, {"sechs", 6},  {"sieben", 7}, {"acht", 8}, {"neun", 9}, {"zehn", 10},
    };
    for (const Word& w : WORDS)
        if (t == w.text) return w.value;
    return -1;
}

// "3 of 8" counts parts of a set: the part lies within the total ("100 of 2001" is not one).
bool counted_pair(int part, int total) { return part >= 1 && part <= total && total <= 999; }

// "2of5" -> 2: the first number of a counted form; -1 when t is not one.
int counted_number(std::string_view t) {
    size_t pos = 0;
    int v = read_digits(t, pos, 3);
    if (v < 0 || t.substr(pos, 2) != "of") return -1;
    pos += 2;
    int total = read_digits(t, pos, 3);
    if (total < 0 || pos != t.size()) return -1;
    return counted_pair(v, total) ? v : -1;
}

// The season number after a season word: digits, a counted form ("3of5"), a roman numeral or a number word.
int season_value(std::string_view t) {
    if (all_digits(t) && t.size() <= 4) return small_number(t);
    int v = counted_number(t);
    if (v < 0) v = roman_number(t);
    if (v < 0) v = number_word(t);
    return v;
}

// "1920x1080", "1280x720", "1444x866": a picture size, never an episode code.
bool is_picture_size(std::string_view t) {
    size_t pos = 0;
    size_t x = t.find('x');
    if (x == std::string_view::npos || x < 3 || x > 4) return false;
    if (read_digits(t, pos, 4) < 0 || pos != x) return false;
    ++pos;
    size_t h_begin = pos;
    if (read_digits(t, pos, 4) < 0 || pos != t.size()) return false;
    return pos - h_begin >= 3;
}

// Numbers that name a picture height or a codec when written bare ("Film.1080.x264", "x.264").
bool is_bare_format_number(std::string_view t) {
    return t == "480" || t == "576" || t == "720" || t == "1080" || t == "2160" || t == "264" || t == "265";
}

// "season2", "season02", "Temporada3", "Stagione1", "Seizoen2"
int glued_season(std::string_view t) {
    return glued_number(t, {"season", "saison", "staffel", "temporada", "stagione", "seizoen"});
}

bool is_resolution(std::string_view t) {
    if (t.size() < 4 || t.size() > 5) return false;
    char last = t.back();
    return (last == 'p' || last == 'i') && all_digits(t.substr(0, t.size() - 1));
}

// Codec and audio spellings that carry numbers: x264, h265, 10bit, ddp5, aac2, dts5.
bool is_pattern_tag(std::string_view t) {
    if (is_resolution(t) || is_picture_size(t)) return true;
    if (t.size() == 4 && (t[0] == 'x' || t[0] == 'h') && t[1] == '2' && t[2] == '6' && (t[3] == '4' || t[3] == '5'))
        return true;
    if (t.size() > 3 && t.substr(t.size() - 3) == "bit" && all_digits(t.substr(0, t.size() - 3))) return true;
    if (t.size() > 3 && t.size() <= 6 && t.substr(t.size() - 3) == "fps" && all_digits(t.substr(0, t.size() - 3)))
        return true;  // frame rates: "60fps", the "976fps" of "23.976fps"
    for (std::string_view prefix : AUDIO_PREFIXES) {
        if (t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix) {
            std::string_view rest = t.substr(prefix.size());
            if (rest.size() <= 2 && all_digits(rest)) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Tokens.

enum class Sep : uint8_t { START, SPACE, UNDERSCORE, DOT, HYPHEN, DASH, BRACKET };
enum class Kind : uint8_t { WORD, NUMBER, YEAR, TAG, WEAK_TAG, MARKER, DATE, SAMPLE, CONSUMED };

struct Token {
    uint32_t begin = 0;
    uint32_t end = 0;
    Sep sep = Sep::START;  // what separated this token from the previous one
    uint32_t group = 0;    // 0 outside brackets, otherwise the number of the top-level bracket group
    Kind kind = Kind::WORD;
    bool dash_gap = false;  // the separator held a dash, even when a bracket decides `sep` ("(2019) - 02")
};

bool is_separator(unsigned char c) {
    return c == ' ' || c == '.' || c == '_' || c == '-' || c == '[' || c == ']' || c == '(' || c == ')' || c == '{' ||
           c == '}' || c < 0x20 || c == 0x7f;
}

// Multi-byte UTF-8 blanks that separate words like a space: C1 controls and no-break space (U+0080..U+00A0) and the
// ideographic space (U+3000). Returns their length, or 0.
size_t unicode_blank_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (byte(i) == 0xc2 && i + 1 < s.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0xa0) return 2;
    if (byte(i) == 0xe3 && i + 2 < s.size() && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
    return 0;
}

bool is_article(std::string_view t) {
    return t == "the" || t == "a" || t == "an" || t == "le" || t == "la" || t == "les" || t == "der" || t == "die" ||
           t == "das" || t == "il" || t == "el";
}

// A plain gap between words: a space, a dot or an underscore.
bool is_word_gap(Sep sep) { return sep == Sep::SPACE || sep == Sep::DOT || sep == Sep::UNDERSCORE; }

class Parser {
public:
    explicit Parser(std::string_view name) : name_(name) {}

    ParsedName run();

private:
    // Where the title starts, after the release group and leading noise, and what the leading groups told.
    struct Lead {
        size_t start = 0;
        std::optional<int> year;  // a bracketed year among them
        bool anime = false;       // a release group in brackets leads the name, as fansub releases do
    };

    std::string_view text(size_t i) const { return name_.substr(tokens_[i].begin, tokens_[i].end - tokens_[i].begin); }
    std::string_view low(size_t i) const {
        return std::string_view(lower_).substr(tokens_[i].begin, tokens_[i].end - tokens_[i].begin);
    }
    bool is_group_start(size_t i) const {
        return tokens_[i].group != 0 && (i == 0 || tokens_[i - 1].group != tokens_[i].group);
    }
    bool is_lone_in_group(size_t i) const {
        return is_group_start(i) && (i + 1 >= tokens_.size() || tokens_[i + 1].group != tokens_[i].group);
    }
    bool is_tag_like(size_t i) const {
        Kind k = tokens_[i].kind;
        return k == Kind::TAG || k == Kind::CONSUMED || k == Kind::SAMPLE;
    }

    // The steps of run(), in order.
    void strip_folder_and_extension();
    void tokenize();
    void ignore_enclosing_brackets();
    void classify();
    Lead find_title_start();
    size_t title_limit(size_t from, size_t start) const;
    size_t find_year(size_t start, size_t limit, size_t& title_end) const;
    void set_year(size_t year_index, std::optional<int> lead_year);
    void find_episodes(const Lead& lead, size_t limit, size_t year_index, size_t& title_begin, size_t& title_end);
    void find_sample(size_t start, size_t& title_end);

    bool try_date(size_t i);
    size_t try_marker(size_t i);
    std::optional<FoundMarker> read_marker(size_t i) const;
    bool read_cap_code(size_t i, FoundMarker& found) const;
    bool read_counted_words(size_t i, FoundMarker& found) const;
    bool read_worded_marker(size_t i, FoundMarker& found) const;
    size_t take_later_marker(const FoundMarker& found);
    size_t take_first_marker(const FoundMarker& found);
    size_t take_more_discs(size_t next);
    size_t take_episode_after_season(size_t next);
    size_t chain_episodes(size_t j, int season);
    void add_episode(int e);
    void add_range(int to);
    void resolve_weak_tags(size_t from);
    bool is_release_note(size_t k) const;
    size_t skip_leading_noise(size_t start);
    size_t skip_leading_notes(size_t start) const;
    void find_year_code(size_t year_index);
    bool year_after(size_t k) const { return last_year_ != SIZE_MAX && last_year_ > k; }
    bool after_article(size_t k, size_t from) const { return k == from + 1 && is_article(low(from)); }
    bool all_caps(size_t k) const {
        bool letter = false;
        for (char c : text(k)) {
            if (c >= 'a' && c <= 'z') return false;
            letter = letter || is_alpha(c);
        }
        return letter;
    }
    void find_absolute(size_t start, size_t limit, bool anime, size_t& title_end);
    void find_bare_code(size_t start, size_t limit, size_t& title_end);
    void find_after_note(size_t limit, size_t& title_end);
    void find_leading_episode(size_t start, bool anime, size_t& title_begin, size_t& title_end);
    void trim_title(size_t begin, size_t& end) const;
    bool is_edition_code(size_t k) const;
    bool ends_segment(size_t j) const;
    std::string build_title(size_t begin, size_t end) const;
    bool ends_acronym(size_t k, size_t begin) const {
        return k >= begin + 1 && is_single_letter(text(k)) && is_single_letter(text(k - 1)) &&
               tokens_[k].sep == Sep::DOT;
    }

    std::string_view name_;
    std::string lower_;
    std::vector<Token> tokens_;
    ParsedName result_;
    bool have_marker_ = false;
    bool have_date_ = false;
    int year_season_ = 0;          // a season numbered by its year ("S2014E18") gives the year too
    size_t last_year_ = SIZE_MAX;  // the last token that reads as a year
};

void Parser::tokenize() {
    const size_t n = name_.size();
    tokens_.reserve(n / 4 + 4);
    size_t i = 0;
    uint32_t depth = 0;
    uint32_t groups = 0;
    uint32_t current_group = 0;
    while (i < n) {
        size_t run_begin = i;
        bool bracket = false;
        bool dash = false;
        bool dot = false;
        bool underscore = false;
        bool space = false;
        while (i < n) {
            char c = name_[i];
            if (!is_separator(static_cast<unsigned char>(c))) {
                size_t blank = unicode_blank_length(name_, i);
                if (blank == 0) break;
                space = true;
                i += blank;
                continue;
            }
            if (c == '[' || c == '(' || c == '{') {
                if (depth == 0) current_group = ++groups;
                if (depth < 1000) ++depth;
                bracket = true;
            } else if (c == ']' || c == ')' || c == '}') {
                if (depth > 0 && --depth == 0) current_group = 0;
                bracket = true;
            } else if (c == '-') {
                dash = true;
            } else if (c == '.') {
                dot = true;
            } else if (c == '_') {
                underscore = true;
            } else {
                space = true;
            }
            ++i;
        }
        if (i >= n) break;
        size_t token_begin = i;
        while (i < n && !is_separator(static_cast<unsigned char>(name_[i])) && unicode_blank_length(name_, i) == 0) ++i;

        Token t;
        t.begin = static_cast<uint32_t>(token_begin);
        t.end = static_cast<uint32_t>(i);
        t.group = current_group;
        t.dash_gap = dash;
        if (tokens_.empty())
            t.sep = Sep::START;
        else if (bracket)
            t.sep = Sep::BRACKET;
        else if (dash)
            t.sep = (token_begin - run_begin == 1) ? Sep::HYPHEN : Sep::DASH;
        else if (underscore && !space && !dot)
            t.sep = Sep::UNDERSCORE;
        else if (dot && !space && !underscore)
            t.sep = Sep::DOT;
        else
            t.sep = Sep::SPACE;
        tokens_.push_back(t);
    }
}

// YYYY.MM.DD, DD.MM.YYYY or MM.DD.YYYY across three tokens, with any separator but " - ".
bool Parser::try_date(size_t i) {
    if (i + 2 >= tokens_.size()) return false;
    std::string_view a = low(i);
    std::string_view b = low(i + 1);
    std::string_view c = low(i + 2);
    if (!all_digits(a) || !all_digits(b) || !all_digits(c)) return false;
    for (size_t k = i + 1; k <= i + 2; ++k) {
        Sep s = tokens_[k].sep;
        if (s == Sep::BRACKET || s == Sep::DASH || tokens_[k].group != tokens_[i].group) return false;
    }
    std::string_view year, month, day;
    // Two-digit day and month only: "9-1-1.2001" is a title and a year, not the 9th of January.
    if (a.size() == 4 && b.size() == 2 && c.size() == 2) {
        year = a, month = b, day = c;
    } else if (a.size() == 2 && b.size() == 2 && c.size() == 4) {
        // A day above 12 decides the order; otherwise the month comes first, as most such names are written.
        if (small_number(a) > 12)
            day = a, month = b;
        else
            month = a, day = b;
        year = c;
    } else {
        return false;
    }
    if (!is_year_value(year)) return false;
    int m = small_number(month);
    int d = small_number(day);
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    for (size_t k = i; k <= i + 2; ++k) tokens_[k].kind = Kind::DATE;
    if (!have_date_) {
        have_date_ = true;
        char buf[11] = {year[0],
                        year[1],
                        year[2],
                        year[3],
                        '-',
                        static_cast<char>('0' + m / 10),
                        static_cast<char>('0' + m % 10),
                        '-',
                        static_cast<char>('0' + d / 10),
                        static_cast<char>('0' + d % 10),
                        0};
        result_.air_date.assign(buf, 10);
    }
    return true;
}

void Parser::add_episode(int e) {
    if (result_.episodes.size() >= MAX_EPISODES) return;
    if (!result_.episodes.empty() && result_.episodes.back() == e) return;
    result_.episodes.push_back(e);
}

void Parser::add_range(int to) {
    int from = result_.episodes.back();
    for (int e = from + 1; e <= to; ++e) add_episode(e);
}

// Follows a marker with more episodes: "-E03", "-08", ".1x03", "E02", "-S01E02".
size_t Parser::chain_episodes(size_t j, int season) {
    const size_t n = tokens_.size();
    while (j < n && !result_.episodes.empty()) {
        // "S01E00 & S01E01", "S14E00.and.S14E01", "Part.1.and.Part.2": a joining word before the next code.
        size_t joiner = n;
        if (j + 1 < n && tokens_[j].group == 0 &&
            (low(j) == "&" || low(j) == "and" || low(j) == "+" || low(j) == "et" || low(j) == "y")) {
            joiner = j++;
        }
        Sep sep = tokens_[j].sep;
        std::string_view t = low(j);
        Marker m;
        if (sep == Sep::HYPHEN && all_digits(t) && t.size() <= 4 && joiner == n) {
            m.valid = true;
            m.episodes[m.count++] = small_number(t);
        } else if (t == "part" && joiner != n && j + 1 < n && all_digits(low(j + 1)) && low(j + 1).size() <= 2) {
            m.valid = true;
            m.episodes[m.count++] = small_number(low(j + 1));
            tokens_[j].kind = Kind::MARKER;
            ++j;
        } else if (sep == Sep::HYPHEN || sep == Sep::DOT || sep == Sep::SPACE || sep == Sep::UNDERSCORE ||
                   sep == Sep::DASH) {
            // After " - " only a whole code of the same season continues the list ("1x02 - 1x03").
            if (sep != Sep::DASH) m = match_episode_only(t);
            if (!m.valid) {
                m = match_season_episode(t);
                if (!m.valid) m = match_cross(t);
                if (m.valid && (m.season != season || m.count == 0)) m.valid = false;
            }
        }
        if (!m.valid) {
            if (joiner != n) j = joiner;
            break;
        }
        if (joiner != n) tokens_[joiner].kind = Kind::MARKER;
        if (sep == Sep::HYPHEN && m.count == 1) {
            int last = result_.episodes.back();
            int to = m.episodes[0];
            if (to <= last || to - last > MAX_RANGE_SPAN) break;
            add_range(to);
        } else {
            for (int k = 0; k < m.count; ++k) add_episode(m.episodes[k]);
        }
        tokens_[j].kind = Kind::MARKER;
        ++j;
    }
    return j;
}

// Recognises an episode marker starting at token i; returns the index after it, or i when there is none.
size_t Parser::try_marker(size_t i) {
    const auto found = read_marker(i);
    if (!found) return i;
    for (size_t k = i; k < found->next; ++k) tokens_[k].kind = Kind::MARKER;
    return have_marker_ ? take_later_marker(*found) : take_first_marker(*found);
}

// The marker at token i as written, nothing taken into the result yet.
std::optional<FoundMarker> Parser::read_marker(size_t i) const {
    std::string_view t = low(i);
    FoundMarker found;
    found.next = i + 1;
    Marker& m = found.marker;
    m = match_season_episode(t);
    if (!m.valid) m = match_cross(t);
    if (!m.valid) m = match_episode_only(t);
    if (m.valid) {
        found.season = m.season;
        return found;
    }
    if (int glued = glued_season(t); glued >= 0) {
        found.season = glued;
        return found;
    }
    if (int episode = glued_episode(t); episode >= 0) {
        add_marker_episode(m, episode);  // "Episodio13", "Capitulo5"
        return found;
    }
    if (read_cap_code(i, found)) return found;
    if (int counted = counted_number(t); counted >= 0) {
        add_marker_episode(m, counted);  // "2of5"
        return found;
    }
    if (read_counted_words(i, found)) return found;
    if (t.size() >= 2 && t.size() <= 4 && t[0] == 'x' && tokens_[i].sep == Sep::HYPHEN && all_digits(t.substr(1)) &&
        !is_pattern_tag(t)) {
        add_marker_episode(m, small_number(t.substr(1)));  // "Show-x02-Title"
        return found;
    }
    if (i + 1 < tokens_.size() && tokens_[i + 1].sep != Sep::BRACKET && read_worded_marker(i, found)) return found;
    return std::nullopt;
}

// "Cap.102", "Cap102": season 1 episode 2; "Cap.102_104" runs to episode 4.
bool Parser::read_cap_code(size_t i, FoundMarker& found) const {
    const size_t n = tokens_.size();
    std::string_view t = low(i);
    int season = 0, episode = 0;
    const bool apart =
        t == "cap" && i + 1 < n && is_word_gap(tokens_[i + 1].sep) && cap_code(low(i + 1), season, episode);
    if (!apart && !(t.size() > 3 && t.substr(0, 3) == "cap" && cap_code(t.substr(3), season, episode))) return false;
    found.season = season;
    add_marker_episode(found.marker, episode);
    if (t == "cap") ++found.next;
    int last_season = 0, last_episode = 0;
    const size_t next = found.next;
    if (next < n && (tokens_[next].sep == Sep::UNDERSCORE || tokens_[next].sep == Sep::HYPHEN) &&
        cap_code(low(next), last_season, last_episode) && last_season == season && last_episode > episode &&
        last_episode - episode <= MAX_RANGE_SPAN) {
        found.range_end = last_episode;
        ++found.next;
    }
    return true;
}

// "14.of.21": the 14th episode of 21.
bool Parser::read_counted_words(size_t i, FoundMarker& found) const {
    std::string_view t = low(i);
    if (!(i + 2 < tokens_.size() && all_digits(t) && t.size() <= 3 && low(i + 1) == "of" && all_digits(low(i + 2)) &&
          low(i + 2).size() <= 3 && counted_pair(small_number(t), small_number(low(i + 2))) && i > 0 &&
          tokens_[i].sep != Sep::HYPHEN && is_word_gap(tokens_[i + 1].sep) && is_word_gap(tokens_[i + 2].sep)))
        return false;
    add_marker_episode(found.marker, small_number(t));
    found.next = i + 3;
    return true;
}

// A word and a number: "Season 2", "Season 1-3", "Episode 5", "Part 2".
bool Parser::read_worded_marker(size_t i, FoundMarker& found) const {
    const size_t n = tokens_.size();
    std::string_view t = low(i);
    std::string_view t1 = low(i + 1);
    if (is_season_word(t) && season_value(t1) >= 0) {
        found.season = season_value(t1);
        found.next = i + 2;
        // "Season 1-3": a multi-season pack is filed under its first season.
        if (found.next < n && tokens_[found.next].sep == Sep::HYPHEN && all_digits(low(found.next))) ++found.next;
        return true;
    }
    if (is_episode_word(t) && plain_number(t1)) {
        add_marker_episode(found.marker, *plain_number(t1));
        found.next = i + 2;
        return true;
    }
    if (t == "part" && !have_marker_ && t1.size() <= 2 && all_digits(t1) && last_year_ == SIZE_MAX &&
        !(i + 2 < n && tokens_[i + 2].sep == Sep::DASH && plain_number(low(i + 2)))) {
        // A numbered part is an episode of a series. In a name that carries a year it is a film's sequel part,
        // and before " - 05" it belongs to the title.
        add_marker_episode(found.marker, small_number(t1));
        found.next = i + 2;
        return true;
    }
    return false;
}

// Only the first marker describes the file, but a later code may give the episode that a season word left open
// ("Temporada 2 [HDTV][Cap.203]").
size_t Parser::take_later_marker(const FoundMarker& found) {
    const Marker& m = found.marker;
    if (result_.season && result_.episodes.empty() && m.count > 0 &&
        (found.season < 0 || found.season == *result_.season)) {
        for (int k = 0; k < m.count; ++k) add_episode(m.episodes[k]);
        if (found.range_end > 0) add_range(found.range_end);
        return chain_episodes(found.next, *result_.season);
    }
    return found.next;
}

size_t Parser::take_first_marker(const FoundMarker& found) {
    const Marker& m = found.marker;
    have_marker_ = true;
    if (m.extras) result_.is_sample = true;
    if (found.season >= 0) {
        result_.season = found.season;
        // "S2014E18", "1940x01"
        if (found.season >= MIN_YEAR && found.season <= max_year()) year_season_ = found.season;
    }
    for (int k = 0; k < m.count; ++k) add_episode(m.episodes[k]);
    if (found.range_end > 0) add_range(found.range_end);
    if (m.disc) return take_more_discs(found.next);
    size_t next = found.next;
    if (result_.episodes.empty() && found.season >= 0) next = take_episode_after_season(next);
    return chain_episodes(next, found.season);
}

// "S03D1-2&4": more discs of the same season.
size_t Parser::take_more_discs(size_t next) {
    while (next < tokens_.size() && tokens_[next].sep == Sep::HYPHEN &&
           low(next).find_first_not_of("0123456789&") == std::string_view::npos) {
        tokens_[next].kind = Kind::MARKER;
        ++next;
    }
    return next;
}

// The episode after a marker that gave only a season: "S01.E03", "Season 1 Episode 2", "[Group] Title S2 - 07",
// "Season.2.1of4", "Show-s03-x01". Returns the token after it.
size_t Parser::take_episode_after_season(size_t next) {
    const size_t n = tokens_.size();
    if (next >= n) return next;
    Sep sep = tokens_[next].sep;
    std::string_view t2 = low(next);
    Marker e = match_episode_only(t2);
    int counted = counted_number(t2);
    if (e.valid && sep != Sep::BRACKET) {
        for (int k = 0; k < e.count; ++k) add_episode(e.episodes[k]);
        tokens_[next].kind = Kind::MARKER;
        ++next;
    } else if (counted >= 0 && sep != Sep::BRACKET) {
        add_episode(counted);
        tokens_[next].kind = Kind::MARKER;
        ++next;
    } else if (sep == Sep::HYPHEN && t2.size() >= 2 && t2.size() <= 4 && t2[0] == 'x' && all_digits(t2.substr(1))) {
        add_episode(small_number(t2.substr(1)));
        tokens_[next].kind = Kind::MARKER;
        ++next;
    } else if (is_episode_word(t2) && next + 1 < n && plain_number(low(next + 1))) {
        add_episode(*plain_number(low(next + 1)));
        tokens_[next].kind = Kind::MARKER;
        tokens_[next + 1].kind = Kind::MARKER;
        next += 2;
    } else if (sep == Sep::DASH && !is_year_value(t2)) {
        if (auto v = plain_number(t2)) {
            add_episode(*v);
            tokens_[next].kind = Kind::MARKER;
            ++next;
        }
    }
    return next;
}

void Parser::classify() {
    const size_t n = tokens_.size();
    char buf[40];
    for (size_t i = n; i-- > 0;) {
        if (is_year_value(low(i))) {
            last_year_ = i;
            break;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (tokens_[i].kind != Kind::WORD) continue;  // already taken by a multi-token construct
        std::string_view t = low(i);
        if (try_date(i)) {
            i += 2;
            continue;
        }
        size_t after = try_marker(i);
        if (after != i) {
            i = after - 1;
            continue;
        }
        if (all_digits(t)) {
            // After " - " such a number is an absolute episode ("One Piece - 264"), not a format.
            if (i > 0 && tokens_[i].sep != Sep::DASH && is_bare_format_number(t))
                tokens_[i].kind = Kind::TAG;
            else
                tokens_[i].kind = is_year_value(t) ? Kind::YEAR : Kind::NUMBER;
            continue;
        }
        if (plain_number(t)) {
            tokens_[i].kind = Kind::NUMBER;
            continue;
        }
        if (i + 1 < n && tokens_[i + 1].sep == Sep::HYPHEN && t.size() + low(i + 1).size() + 1 <= sizeof(buf)) {
            std::string_view u = low(i + 1);
            std::copy(t.begin(), t.end(), buf);
            buf[t.size()] = '-';
            std::copy(u.begin(), u.end(), buf + t.size() + 1);
            if ((word_class(std::string_view(buf, t.size() + 1 + u.size())) & HYPHEN_TAG)) {
                tokens_[i].kind = Kind::TAG;
                tokens_[i + 1].kind = Kind::CONSUMED;
                ++i;
                continue;
            }
        }
        if ((t == "h" || t == "x") && i + 1 < n && (low(i + 1) == "264" || low(i + 1) == "265")) {
            tokens_[i].kind = Kind::TAG;
            tokens_[i + 1].kind = Kind::CONSUMED;
            ++i;
            continue;
        }
        const uint8_t cls = word_class(t);
        if ((cls & EDITION_QUALIFIER) && i > 0 && i + 1 < n && is_word_gap(tokens_[i + 1].sep) &&
            (low(i + 1) == "cut" || low(i + 1) == "edition" || low(i + 1) == "version")) {
            tokens_[i].kind = Kind::TAG;  // "Director's Cut", "Special Edition"
            tokens_[i + 1].kind = Kind::CONSUMED;
            ++i;
            continue;
        }
        if ((cls & STRONG_TAG) || is_pattern_tag(t)) {
            tokens_[i].kind = Kind::TAG;
            // "23.976fps": the whole number goes with the frame rate.
            if (t.size() > 3 && t.substr(t.size() - 3) == "fps" && i > 0 && tokens_[i].sep == Sep::DOT &&
                all_digits(low(i - 1)) && low(i - 1).size() <= 3)
                tokens_[i - 1].kind = Kind::CONSUMED;
            // Channel layouts written after the codec: "DDP5.1", "DTS.5.1", "AAC.2.0".
            size_t j = i + 1;
            if (j < n && low(j).size() == 1 && is_digit(low(j)[0]) && tokens_[j].sep == Sep::DOT) {
                if (is_digit(t.back())) {
                    tokens_[j].kind = Kind::CONSUMED;
                    i = j;
                } else if (j + 1 < n && low(j + 1).size() == 1 && is_digit(low(j + 1)[0]) &&
                           tokens_[j + 1].sep == Sep::DOT) {
                    tokens_[j].kind = Kind::CONSUMED;
                    tokens_[j + 1].kind = Kind::CONSUMED;
                    i = j + 1;
                }
            }
            continue;
        }
        if (cls & WEAK_TAG) {
            tokens_[i].kind = Kind::WEAK_TAG;
            continue;
        }
        if (cls & SAMPLE_WORD) {
            tokens_[i].kind = Kind::SAMPLE;
            continue;
        }
        if ((t == "deleted" && i + 1 < n && (low(i + 1) == "scenes" || low(i + 1) == "scene")) ||
            (t == "gag" && i + 1 < n && low(i + 1) == "reel")) {
            tokens_[i].kind = Kind::SAMPLE;
            tokens_[i + 1].kind = Kind::CONSUMED;
            ++i;
            continue;
        }
        if (t == "behind" && i + 2 < n && low(i + 1) == "the" && low(i + 2) == "scenes") {
            tokens_[i].kind = Kind::SAMPLE;
            tokens_[i + 1].kind = Kind::CONSUMED;
            tokens_[i + 2].kind = Kind::CONSUMED;
            i += 2;
            continue;
        }
    }
}

// Release words that are also common in titles ("Test Real", "Extended Family", "The Complete Guide").
bool is_title_like_tag(std::string_view t) {
    return t == "real" || t == "proper" || t == "limited" || t == "complete" || t == "extended" || t == "final";
}

// An edition, cut or language word ("EXTENDED", "Remastered", "German", "VFF"). The short or everyday ones count
// only written in capitals, as release notes are ("DC", "SE", "CONVERT"; "The Convert" is a film).
bool Parser::is_release_note(size_t k) const {
    if (tokens_[k].group != 0) return false;
    Kind kind = tokens_[k].kind;
    if (kind == Kind::TAG || kind == Kind::CONSUMED) return true;
    if (kind != Kind::WORD && kind != Kind::WEAK_TAG) return false;
    std::string_view t = low(k);
    if (!(word_class(t) & (EDITION_WORD | LANGUAGE_WORD))) return false;
    if (t == "dc" || t == "se" || t == "convert") return all_caps(k);
    return true;
}

void Parser::resolve_weak_tags(size_t from) {
    // Before the first episode code, date or year the title-like release words are title words.
    size_t anchor = tokens_.size();
    for (size_t k = from; k < tokens_.size() && anchor == tokens_.size(); ++k) {
        Kind kind = tokens_[k].kind;
        if (kind == Kind::MARKER || kind == Kind::DATE || (kind == Kind::YEAR && k > from)) anchor = k;
    }
    // ...except a run of edition and language words that ends the title right there ("Title.EXTENDED.2010",
    // "Show.German.S01E01"), when a title word other than an article stands before it ("The.English.S01E01").
    if (anchor < tokens_.size()) {
        size_t run = anchor;
        while (run > from && is_release_note(run - 1)) --run;
        if (run < anchor && (run - from >= 2 || (run - from == 1 && !is_article(low(from)))))
            for (size_t k = run; k < anchor; ++k)
                if (tokens_[k].kind != Kind::CONSUMED) tokens_[k].kind = Kind::TAG;
    }
    // Right to left, so a run of weak tags ("FRENCH.WEB.x264") resolves from the strong tag that ends it.
    for (size_t k = tokens_.size(); k-- > 0;) {
        if (tokens_[k].kind != Kind::WEAK_TAG) continue;
        // "The.English.S01E01": a release word after a lone article is the title's noun.
        if (k < anchor && anchor < tokens_.size() && (is_title_like_tag(low(k)) || after_article(k, from))) {
            tokens_[k].kind = Kind::WORD;
            continue;
        }
        bool tag = false;
        if (k + 1 < tokens_.size()) {
            Kind next = tokens_[k + 1].kind;
            tag = next == Kind::TAG || next == Kind::CONSUMED || next == Kind::MARKER || next == Kind::DATE ||
                  next == Kind::SAMPLE;
        }
        if (!tag && k > 0) {
            Kind prev = tokens_[k - 1].kind;
            tag = prev == Kind::TAG || prev == Kind::CONSUMED || prev == Kind::MARKER;
        }
        tokens_[k].kind = tag ? Kind::TAG : Kind::WORD;
    }
}

// True when nothing of the title can follow position j: the end, a bracket, a " - " or tags.
bool Parser::ends_segment(size_t j) const {
    if (j >= tokens_.size()) return true;
    const Token& t = tokens_[j];
    if (t.sep == Sep::BRACKET || t.sep == Sep::DASH || t.group != 0)
        return !(is_group_start(j) && t.kind == Kind::YEAR);  // "Apollo 13 (1995)": the number is in the title
    return is_tag_like(j);
}

// Absolute episode numbers as anime and long-running shows write them: "Title - 07", "[Grp] Title 07 [1080p]",
// "Title_681_[HD]".
void Parser::find_absolute(size_t start, size_t limit, bool anime, size_t& title_end) {
    const size_t n = tokens_.size();
    size_t found = n;
    // A number after " - " wins over an earlier one that belongs to the title ("Mob Psycho 100 - 05").
    for (size_t k = start + 1; k < limit && found == n; ++k) {
        const Token& tk = tokens_[k];
        if (tk.kind == Kind::NUMBER &&
            (tk.sep == Sep::DASH || (tk.sep == Sep::BRACKET && tk.dash_gap && tk.group == 0))) {
            size_t after = k + 1;
            if (after < n && tokens_[after].sep == Sep::HYPHEN && all_digits(low(after))) ++after;
            if (ends_segment(after)) found = k;
        }
    }
    for (size_t k = start + 1; k < limit && found == n; ++k) {
        if (tokens_[k].kind != Kind::NUMBER) continue;
        if ((anime || tokens_[k].sep == Sep::UNDERSCORE) && ends_segment(k + 1)) found = k;
    }
    if (found == n && anime && limit < n && is_lone_in_group(limit) && tokens_[limit].kind == Kind::NUMBER &&
        limit > start)
        found = limit;
    if (found == n) return;
    if (auto v = plain_number(low(found))) add_episode(*v);
    tokens_[found].kind = Kind::MARKER;
    if (found + 1 < n && tokens_[found + 1].sep == Sep::HYPHEN && all_digits(low(found + 1)) &&
        low(found + 1).size() <= 4) {
        int to = small_number(low(found + 1));
        if (to > result_.episodes.back() && to - result_.episodes.back() <= MAX_RANGE_SPAN) add_range(to);
    }
    title_end = std::min(title_end, found);
}

// Numbers written without a marker after the title: "Show.Name.117.hdtv" is 1x17, "Show.1203.720p" is 12x03,
// "Show.07.PDTV" and "Show.07v3" are episode 7. The last such number wins, so a number in the title stays there
// ("the.100.109.hdtv"). A year, a picture height or a codec number is never one (they are not NUMBER tokens).
void Parser::find_bare_code(size_t start, size_t limit, size_t& title_end) {
    const size_t n = tokens_.size();
    for (size_t k = limit; k-- > start + 1;) {
        if (tokens_[k].kind != Kind::NUMBER) continue;
        std::string_view t = low(k);
        size_t digits = 0;
        while (digits < t.size() && is_digit(t[digits])) ++digits;
        const bool revision = digits < t.size();
        const bool segment_end = ends_segment(k + 1);
        // "Show.05.Episode.Title": a zero-padded number followed by the episode's own name.
        const bool named = digits == 2 && t[0] == '0' && !result_.year && k + 1 < n &&
                           tokens_[k + 1].kind == Kind::WORD && tokens_[k + 1].group == 0 &&
                           is_word_gap(tokens_[k + 1].sep);
        if (!segment_end && !named) continue;
        // "Show.13.HDTV", "Show.Name.10.720p": two digits before the release notes of a name without a year. After
        // a possessive the number is the title's ("Ocean's.11.720p").
        const bool plain_two = digits == 2 && !revision && segment_end && k + 1 < n && !result_.year &&
                               !(text(k - 1).size() > 2 && text(k - 1).substr(text(k - 1).size() - 2) == "'s");
        if (digits == 2 && (t[0] == '0' || revision || plain_two)) {
            add_episode(small_number(t.substr(0, 2)));
        } else if ((digits == 3 || digits == 4) && k + 1 < tokens_.size() && t[0] <= '1') {
            int season = small_number(t.substr(0, digits - 2));
            int episode = small_number(t.substr(digits - 2, 2));
            if (season == 0 || episode == 0) return;  // "The 100", "Mob Psycho 100"
            result_.season = season;
            add_episode(episode);
        } else {
            return;
        }
        tokens_[k].kind = Kind::MARKER;
        title_end = std::min(title_end, k);
        return;
    }
}

// "Show.2016.305", "Series.2009.412.Title": three digits right after the show's year are season and episode.
void Parser::find_year_code(size_t year_index) {
    size_t k = year_index + 1;
    if (k >= tokens_.size() || tokens_[k].kind != Kind::NUMBER || tokens_[k].group != 0 ||
        !is_word_gap(tokens_[k].sep) || low(k).size() != 3)
        return;
    int season = 0, episode = 0;
    if (!cap_code(low(k), season, episode) || episode == 0) return;
    result_.season = season;
    add_episode(episode);
    tokens_[k].kind = Kind::MARKER;
}

// A note in brackets between the title and a plain episode number: "Show (Minisodes) 07", "Show [Group] - 05".
void Parser::find_after_note(size_t limit, size_t& title_end) {
    const size_t n = tokens_.size();
    if (limit >= n || !is_group_start(limit)) return;
    size_t after = limit;
    while (after < n && tokens_[after].group == tokens_[limit].group) {
        if (tokens_[after].kind != Kind::WORD) return;
        ++after;
    }
    if (after >= n || tokens_[after].kind != Kind::NUMBER || tokens_[after].group != 0 || !ends_segment(after + 1))
        return;
    auto v = plain_number(low(after));
    if (!v) return;
    add_episode(*v);
    tokens_[after].kind = Kind::MARKER;
    title_end = std::min(title_end, limit);
}

// Episode numbers that lead the name: "03-Show.Name", "003-004. Show - Ep Name", "[Group] 01 - Title [BD]",
// "[Group] 06 Title II (720p)". Without a release group, "01 - Ep Name" is an episode name and no title.
void Parser::find_leading_episode(size_t start, bool anime, size_t& title_begin, size_t& title_end) {
    const size_t n = tokens_.size();
    if (start + 1 >= n || tokens_[start].kind != Kind::NUMBER || tokens_[start].group != 0) return;
    std::string_view t = low(start);
    auto v = plain_number(t);
    if (!v || t.size() < 2) return;
    size_t next = start + 1;
    Sep sep = tokens_[next].sep;
    if (sep != Sep::DASH && sep != Sep::HYPHEN && !(anime && sep == Sep::SPACE)) return;
    add_episode(*v);
    tokens_[start].kind = Kind::MARKER;
    if (sep == Sep::HYPHEN && all_digits(low(next)) && low(next).size() <= 4) {
        int to = small_number(low(next));
        if (to > *v && to - *v <= MAX_RANGE_SPAN) add_range(to);
        tokens_[next].kind = Kind::MARKER;
        ++next;
    }
    title_begin = next;
    if (!anime && sep == Sep::DASH) {
        title_end = next;
        return;
    }
    title_end = n;
    for (size_t k = next; k < n; ++k) {
        Kind kind = tokens_[k].kind;
        if ((k > next && tokens_[k].sep == Sep::DASH) || tokens_[k].group != 0 || kind == Kind::TAG ||
            kind == Kind::CONSUMED || kind == Kind::MARKER || kind == Kind::DATE || kind == Kind::SAMPLE) {
            title_end = k;
            break;
        }
    }
}

// What stands before the title and is not part of it, read before the release words are settled:
// - a leading date, "01.02.03.Film.Title.(1991)", when a year or an episode code follows the title;
// - a running number before a title with its own season code: "123.Show Name.s05e011", "001 - Show - S01E02";
// - a release group glued to an all-lower-case name: "grp-the.title.2016.1080p" (scene file names; a name that
//   ends in "-group" has its group there, and "spider-man.2002" keeps its hyphen).
size_t Parser::skip_leading_noise(size_t start) {
    const size_t n = tokens_.size();
    if (start + 3 < n && tokens_[start].group == 0) {
        bool date = true;
        for (size_t k = start; k < start + 3 && date; ++k) {
            std::string_view t = low(k);
            date = all_digits(t) && (tokens_[k].kind == Kind::DATE || t.size() == 2) &&
                   (k == start || (is_word_gap(tokens_[k].sep) || tokens_[k].sep == Sep::HYPHEN));
        }
        if (date && tokens_[start + 2].kind != Kind::DATE) {
            int a = small_number(low(start)), b = small_number(low(start + 1));
            date = a >= 1 && b >= 1 && a <= 31 && b <= 31 && std::min(a, b) <= 12;
        }
        if (date && tokens_[start + 3].kind == Kind::WORD && (have_marker_ || year_after(start + 3))) {
            bool other_date = false;
            for (size_t k = start + 3; k < n; ++k) other_date = other_date || tokens_[k].kind == Kind::DATE;
            if (!other_date) {
                have_date_ = false;
                result_.air_date.clear();
            }
            for (size_t k = start; k < start + 3; ++k) tokens_[k].kind = Kind::CONSUMED;
            return start + 3;
        }
    }
    if (start + 2 < n && tokens_[start].group == 0 && tokens_[start].kind == Kind::NUMBER && low(start).size() <= 4 &&
        all_digits(low(start)) && result_.season) {
        size_t marker = start + 1;
        while (marker < n && tokens_[marker].kind == Kind::WORD) ++marker;
        if (marker < n && marker > start + 1 && tokens_[marker].kind == Kind::MARKER) {
            // "123.Show Name.s05e011": the number is joined by a dot, the title's words by spaces.
            Sep after = tokens_[start + 1].sep;
            bool mixed = after == Sep::DOT && marker > start + 2;
            for (size_t k = start + 2; k < marker && mixed; ++k) mixed = tokens_[k].sep == Sep::SPACE;
            if (after == Sep::DASH || (low(start).size() >= 2 && low(start)[0] == '0') || mixed) return start + 1;
        }
    }
    if (start + 2 < n && tokens_[start].group == 0 && tokens_[start].kind == Kind::WORD &&
        tokens_[start + 1].kind == Kind::WORD && tokens_[start + 1].sep == Sep::HYPHEN &&
        tokens_[start + 2].sep == Sep::DOT && low(start).size() >= 2 && low(start).size() <= 12) {
        std::string_view second = low(start + 1);
        bool compound = second == "man" || second == "men" || second == "woman" || second == "women";
        bool lower = std::none_of(name_.begin(), name_.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        bool suffix_group = tokens_[n - 1].sep == Sep::HYPHEN && is_tag_like(n - 2);
        if (!compound && lower && !suffix_group && has_word_character(low(start))) return start + 1;
    }
    return start;
}

// Release notes that lead the name, read once the release words are settled: codec notes ("h265 - HEVC Title"),
// and a language ("Fr - Title", "FRENCH.Title.2010").
size_t Parser::skip_leading_notes(size_t start) const {
    const size_t n = tokens_.size();
    size_t k = start;
    while (k < n && tokens_[k].group == 0 && (tokens_[k].kind == Kind::TAG || tokens_[k].kind == Kind::CONSUMED)) ++k;
    if (k > start && k < n && tokens_[k].group == 0 &&
        (tokens_[k].kind == Kind::WORD || tokens_[k].kind == Kind::NUMBER || tokens_[k].kind == Kind::YEAR))
        return k;
    if (start + 1 < n && tokens_[start].group == 0 && tokens_[start + 1].kind == Kind::WORD) {
        std::string_view t = low(start);
        bool language = (word_class(t) & LANGUAGE_WORD) != 0;
        bool code = std::find(std::begin(LANGUAGE_CODES), std::end(LANGUAGE_CODES), t) != std::end(LANGUAGE_CODES);
        if ((language || code) && tokens_[start + 1].sep == Sep::DASH) return start + 1;
        if (language && t.size() >= 3 && all_caps(start) && !all_caps(start + 1)) return start + 1;
    }
    return start;
}

// Country codes written after a title ("Show.US.S01E01") and language tags written as tags ("FRENCH", "MULTi",
// "iTA"): they describe the edition, and the metadata search matches better without them.
bool Parser::is_edition_code(size_t k) const {
    static constexpr std::string_view COUNTRIES[] = {"US", "UK", "AU", "NZ", "CA", "IE"};
    std::string_view t = text(k);
    for (std::string_view c : COUNTRIES)
        if (t == c) return true;
    // Written as a tag: not all lower case and not a capitalised word.
    bool upper_after_first = false;
    for (size_t i = 1; i < t.size(); ++i) upper_after_first = upper_after_first || (t[i] >= 'A' && t[i] <= 'Z');
    if (!upper_after_first) return false;
    return (word_class(low(k)) & LANGUAGE_WORD) != 0;
}

// Leftovers at the end of a title: edition codes, and a short code set off by " - " before the episode
// ("Title - IS - 07", "Title - T1 - 03").
void Parser::trim_title(size_t begin, size_t& end) const {
    while (end > begin + 1 && is_edition_code(end - 1)) --end;
    // "Show Name 210-212 s09e02-04": a range of running numbers before the code is not the title's.
    if (have_marker_ && end > begin + 2 && end < tokens_.size() && tokens_[end].kind == Kind::MARKER &&
        tokens_[end - 1].sep == Sep::HYPHEN && tokens_[end - 2].sep != Sep::HYPHEN &&
        tokens_[end - 1].kind == Kind::NUMBER && tokens_[end - 2].kind == Kind::NUMBER) {
        std::string_view a = low(end - 2), b = low(end - 1);
        if (all_digits(a) && all_digits(b) && a.size() <= 4 && b.size() <= 4) {
            int from = small_number(a), to = small_number(b);
            if (to > from && to - from <= MAX_RANGE_SPAN) end -= 2;
        }
    }
    if (end > begin + 1 && tokens_[end - 1].sep == Sep::DASH && text(end - 1).size() <= 2) {
        bool code = true;
        for (char c : text(end - 1)) code = code && ((c >= 'A' && c <= 'Z') || is_digit(c));
        if (code) --end;
    }
}

std::string Parser::build_title(size_t begin, size_t end) const {
    // Punctuation-only tokens at the edges ("~", "&") are not part of the title.
    while (begin < end && !has_word_character(text(begin))) ++begin;
    while (end > begin && !has_word_character(text(end - 1))) --end;
    std::string out;
    for (size_t k = begin; k < end; ++k) {
        std::string_view t = text(k);
        if (k > begin) {
            Sep sep = tokens_[k].sep;
            // Dotted acronyms keep their dots: "S.H.I.E.L.D.", "E.T. the Extra-Terrestrial".
            bool acronym = sep == Sep::DOT && is_single_letter(text(k - 1)) && is_single_letter(t);
            if (sep == Sep::HYPHEN) {
                out += '-';
            } else if (sep == Sep::DASH) {
                out += " - ";
            } else if (acronym) {
                out += '.';
            } else {
                if (sep == Sep::DOT && ends_acronym(k - 1, begin)) out += '.';
                out += ' ';
            }
        }
        out.append(t);
    }
    // An acronym that ends the title keeps its final dot when the name had one there ("S.H.I.E.L.D.S01E01").
    if (end > begin && end < tokens_.size() && tokens_[end].sep == Sep::DOT && ends_acronym(end - 1, begin)) out += '.';
    // A "~" glued to the last word ("Title~.S01E01") is decoration.
    while (!out.empty() && (out.back() == '~' || out.back() == ' ')) out.pop_back();
    return out;
}

// The file name without its folders and without a media extension, and its ASCII lower-case copy.
void Parser::strip_folder_and_extension() {
    size_t slash = name_.find_last_of("/\\");
    if (slash != std::string_view::npos) name_.remove_prefix(slash + 1);
    size_t dot = name_.rfind('.');
    if (dot != std::string_view::npos && name_.size() - dot - 1 <= 5 && name_.size() - dot - 1 >= 2) {
        char ext[6];
        size_t len = name_.size() - dot - 1;
        for (size_t k = 0; k < len; ++k) ext[k] = lower_ascii(name_[dot + 1 + k]);
        if ((word_class(std::string_view(ext, len)) & MEDIA_EXTENSION)) name_ = name_.substr(0, dot);
    }
    lower_.resize(name_.size());
    for (size_t k = 0; k < name_.size(); ++k) lower_[k] = lower_ascii(name_[k]);
}

void Parser::ignore_enclosing_brackets() {
    // When everything sits inside brackets the brackets carry no information.
    for (const Token& t : tokens_)
        if (t.group == 0) return;
    for (Token& t : tokens_) t.group = 0;
}

Parser::Lead Parser::find_title_start() {
    // Leading bracket groups hold the release group ("[SubsPlease] Title - 07"), unless all they hold is a codec
    // note ("[h265 - hevc] title").
    Lead lead;
    const size_t n = tokens_.size();
    while (lead.start < n && tokens_[lead.start].group != 0) {
        const size_t k = lead.start;
        if (is_lone_in_group(k) && tokens_[k].kind == Kind::YEAR) lead.year = small_number(low(k));
        lead.anime = lead.anime || (tokens_[k].kind != Kind::TAG && tokens_[k].kind != Kind::CONSUMED);
        ++lead.start;
    }
    lead.start = skip_leading_noise(lead.start);
    resolve_weak_tags(lead.start);
    lead.start = skip_leading_notes(lead.start);
    return lead;
}

// The first token from `from` on that cannot belong to a title starting at `start`: a bracket group, a tag, a
// marker, a date, or a sample word that is not the title's first; the end when there is none.
size_t Parser::title_limit(size_t from, size_t start) const {
    for (size_t k = from; k < tokens_.size(); ++k) {
        Kind kind = tokens_[k].kind;
        if (tokens_[k].group != 0 || kind == Kind::TAG || kind == Kind::CONSUMED || kind == Kind::MARKER ||
            kind == Kind::DATE || (kind == Kind::SAMPLE && k > start))
            return k;
    }
    return tokens_.size();
}

size_t Parser::find_year(size_t start, size_t limit, size_t& title_end) const {
    // A bracketed year right after the title, otherwise the last year-like number before the limit; earlier ones
    // belong to the title ("2001 A Space Odyssey 1968", "Blade Runner 2049 (2017)", "1917.2019").
    const size_t n = tokens_.size();
    if (limit < n && is_group_start(limit) && tokens_[limit].kind == Kind::YEAR) return limit;
    for (size_t k = limit; k-- > start + 1;) {
        if (tokens_[k].kind == Kind::YEAR) {
            title_end = k;
            return k;
        }
    }
    for (size_t k = limit; k < n; ++k) {
        if (tokens_[k].kind != Kind::YEAR) continue;
        // After the title a year counts when bracketed, or in a movie name where nothing else could use it.
        if (is_group_start(k) || (!have_marker_ && !have_date_)) return k;
    }
    return n;
}

void Parser::set_year(size_t year_index, std::optional<int> lead_year) {
    if (year_index < tokens_.size())
        result_.year = small_number(low(year_index));
    else if (lead_year)
        result_.year = lead_year;
    else if (year_season_ != 0)
        result_.year = year_season_;
}

// Episode numbers that no marker or date gave: a year-like code, an absolute number, a bare code, a number after a
// release note or one leading the name. Each may cut the title short.
void Parser::find_episodes(const Lead& lead, size_t limit, size_t year_index, size_t& title_begin, size_t& title_end) {
    const size_t n = tokens_.size();
    if (result_.episodes.empty() && !have_date_ && !have_marker_ && year_index < n) find_year_code(year_index);
    if (!result_.episodes.empty() || have_date_) return;
    // A bracketed year does not end the search for an absolute number: "[Grp] Title (2019) - 07 [1080p]".
    const size_t search_end =
        limit < n && year_index == limit && is_lone_in_group(limit) ? title_limit(limit + 1, lead.start) : limit;
    find_absolute(lead.start, search_end, lead.anime, title_end);
    if (result_.episodes.empty() && !have_marker_ && !result_.season) find_bare_code(lead.start, limit, title_end);
    if (result_.episodes.empty() && !have_marker_) find_after_note(limit, title_end);
    if (result_.episodes.empty() && !have_marker_ && (lead.anime || !result_.year))
        find_leading_episode(lead.start, lead.anime, title_begin, title_end);
}

void Parser::find_sample(size_t start, size_t& title_end) {
    // A sample word anywhere except as the first word of the title ("Trailer Park Boys").
    for (size_t k = 0; k < tokens_.size(); ++k) {
        if (tokens_[k].kind == Kind::SAMPLE && (k != start || title_end <= start + 1)) {
            result_.is_sample = true;
            if (k == start) title_end = start;
            return;
        }
    }
}

ParsedName Parser::run() {
    strip_folder_and_extension();
    tokenize();
    if (tokens_.empty()) return std::move(result_);
    ignore_enclosing_brackets();
    classify();

    const Lead lead = find_title_start();
    // The title runs up to the first token that cannot belong to it, or up to the year.
    const size_t limit = title_limit(lead.start, lead.start);
    size_t title_begin = lead.start;
    size_t title_end = limit;
    const size_t year_index = find_year(lead.start, limit, title_end);
    set_year(year_index, lead.year);
    find_episodes(lead, limit, year_index, title_begin, title_end);
    find_sample(lead.start, title_end);

    trim_title(title_begin, title_end);
    result_.title = build_title(title_begin, std::max(title_begin, title_end));
    if (result_.season || !result_.episodes.empty() || have_date_) result_.type = "episode";
    return std::move(result_);
}

// ---------------------------------------------------------------------------------------------------------------
// JSON output.

void append_int(std::string& out, int v) {
    char buf[16];
    int len = 0;
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        buf[len++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) out += '-';
    while (len > 0) out += buf[--len];
}

void append_optional(std::string& out, const std::optional<int>& v) {
    if (v)
        append_int(out, *v);
    else
        out += "null";
}

void append_result(std::string& out, const ParsedName& p) {
    out += "{\"title\":";
    if (p.title.empty())
        out += "null";
    else
        append_json_string(out, p.title);
    out += ",\"year\":";
    append_optional(out, p.year);
    out += ",\"season\":";
    append_optional(out, p.season);
    out += ",\"episode\":";
    if (p.episodes.empty()) {
        out += "null";
    } else if (p.episodes.size() == 1) {
        append_int(out, p.episodes[0]);
    } else {
        out += '[';
        for (size_t k = 0; k < p.episodes.size(); ++k) {
            if (k > 0) out += ',';
            append_int(out, p.episodes[k]);
        }
        out += ']';
    }
    out += ",\"type\":\"";
    out += p.type;
    out += "\"}\n";
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < value.size()) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const size_t len = unicode::sequence_length(value, i);
            if (len == 0) {
                out += unicode::REPLACEMENT_CHARACTER;  // one for each byte that starts no valid character
                ++i;
            } else {
                out.append(value.substr(i, len));
                i += len;
            }
            continue;
        }
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

ParsedName parse_release_name(std::string_view file_name) noexcept {
    try {
        Parser parser(file_name);
        return parser.run();
    } catch (...) {
        // Only allocation failure can get here; an empty answer is better than ending the scan.
        ParsedName empty;
        return empty;
    }
}

int run_parse_name(std::istream& in, std::ostream& out) {
    // Reads in large blocks and writes in large blocks: per-line stream calls would dominate the parse time.
    constexpr size_t CHUNK = 1 << 16;
    std::string pending;
    std::string output;
    std::vector<char> buffer(CHUNK);
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        append_result(output, parse_release_name(line));
        if (output.size() >= CHUNK) {
            out.write(output.data(), static_cast<std::streamsize>(output.size()));
            output.clear();
        }
    };
    std::streambuf* source = in.rdbuf();
    if (source == nullptr) return 1;
    while (true) {
        std::streamsize got = source->sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (got <= 0) break;
        std::string_view block(buffer.data(), static_cast<size_t>(got));
        size_t pos = 0;
        while (true) {
            size_t newline = block.find('\n', pos);
            if (newline == std::string_view::npos) {
                pending.append(block.substr(pos));
                break;
            }
            if (pending.empty()) {
                emit(block.substr(pos, newline - pos));
            } else {
                pending.append(block.substr(pos, newline - pos));
                emit(pending);
                pending.clear();
            }
            pos = newline + 1;
        }
    }
    if (!pending.empty()) emit(pending);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
    out.flush();
    return out.good() ? 0 : 1;
}

}  // namespace vidloom::library
