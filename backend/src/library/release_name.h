#pragma once
// Release-name parsing: turns a media file name such as "Show.Name.S01E02.1080p.WEB-DL.x264-GRP.mkv" into the
// title, year, season and episode numbers the library scanner files it under.
//
// The parser tokenizes the name by hand in one pass and then classifies the tokens; it takes linear time, never
// throws and accepts any bytes (UTF-8 in titles passes through untouched).
//
// Daily shows ("Show.2023.05.14.Guest.720p") map to: title = the words before the date, no year (an air date is not
// a release year), no season, no episode, air_date = "2023-05-14", type "episode". The scanner files them by air
// date.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidloom::library {

struct ParsedName {
    std::string title;  // empty when none found
    std::optional<int> year;
    std::optional<int> season;
    std::vector<int> episodes;   // empty: none; one: a single episode; several: multi-episode
    std::string type = "movie";  // "episode" or "movie"
    bool is_sample = false;      // samples, trailers, featurettes and other extras
    std::string air_date;        // "YYYY-MM-DD" for dated daily shows, empty otherwise
};

// Parses one file name (with or without a directory part and an extension).
ParsedName parse_release_name(std::string_view file_name) noexcept;

// `vidloom parse-name`: reads one name per line on `in` and writes one JSON object per line on `out` with the keys
// "title", "year", "season", "episode", "type" (null when unknown; "episode" is a number, or a list for
// multi-episode names). Invalid UTF-8 in a title is written as U+FFFD so every output line is valid JSON.
// Returns the process exit code.
int run_parse_name(std::istream& in, std::ostream& out);

// Appends `value` to `out` as a JSON string literal, replacing each invalid UTF-8 sequence with U+FFFD.
void append_json_string(std::string& out, std::string_view value);

}  // namespace vidloom::library
