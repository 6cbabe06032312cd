/*
 * Exercises the helpers that read ffprobe-style JSON and the surrounding track logic: language
 * normalisation, audio and subtitle listing, chapter parsing, intro detection, and the search for
 * subtitle files next to a video. Inputs are built as nlohmann::json values and dumped to text, so
 * the parsers get strings. Unreadable or partly wrong input is expected to give empty results or
 * zeros, never a thrown error. The sidecar tests first run on plain name lists, then through a
 * LocalSource on a temporary folder.
 */
#include "playback/tracks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sources/local.h"
#include "support/temp_dir.h"

namespace vidloom::playback {
namespace {

using nlohmann::json;

// Three-letter codes in either of their forms, two-letter codes and English names all map to a
// two-letter code and an English name, in any case. An unrecognised code is kept lowercased as the
// code and uppercased as the label. An absent or empty code becomes und with the label Unknown,
// while an explicit und gets the label UND.
TEST(LangInfo, CodesNamesAndUnknowns) {
    struct Case {
        std::optional<std::string> code;
        LangInfo expected;
    };
    const Case cases[] = {
        {"eng", {"en", "English"}},     {"ENG", {"en", "English"}}, {"fre", {"fr", "French"}},
        {"fra", {"fr", "French"}},      {"de", {"de", "German"}},   {"spanish", {"es", "Spanish"}},
        {"ENGLISH", {"en", "English"}}, {"slk", {"sk", "Slovak"}},  {"msa", {"ms", "Malay"}},
        {"tel", {"te", "Telugu"}},      {"und", {"und", "UND"}},    {std::nullopt, {"und", "Unknown"}},
        {"", {"und", "Unknown"}},       {"xx", {"xx", "XX"}},       {"pt-BR", {"pt-br", "PT-BR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or("(absent)"));
        // The case owns its string, so it is rewrapped as an optional view into that string for
        // the call.
        EXPECT_EQ(lang_info(c.code ? std::optional<std::string_view>(*c.code) : std::nullopt), c.expected);
    }
}

// Builds one stream object with codec_type set to the kind, then merges any extra keys over it
// with update.
json stream(const char* type, json extra = json::object()) {
    json s = {{"codec_type", type}};
    s.update(extra);
    return s;
}

// The stream kinds are interleaved to show that audio and subtitle indexes count within their own
// kind. The Japanese track is audio index 0 although it is the second stream overall. The video
// and data streams appear in neither list.
TEST(ParseStreams, LabelsIndexesPerKindAndTextCodecs) {
    const json probe = {
        {"format", {{"duration", "1325.480000"}}},
        {"streams",
         {stream("video", {{"codec_name", "h264"}}),
          stream("audio", {{"channels", 6}, {"tags", {{"language", "jpn"}}}, {"disposition", {{"default", 1}}}}),
          stream("subtitle", {{"codec_name", "subrip"}, {"tags", {{"language", "eng"}, {"title", ""}}}}),
          stream("audio", {{"channels", 2}, {"tags", {{"language", "eng"}, {"title", "Commentary"}}}}),
          stream("data", {{"codec_name", "bin_data"}}),
          stream("subtitle", {{"codec_name", "hdmv_pgs_subtitle"}, {"disposition", {{"default", 1}}}}),
          stream("audio", {{"channels", 8}}), stream("audio", {{"tags", {{"language", "ger"}}}})}},
    };
    const StreamProbe p = parse_streams(probe.dump());
    EXPECT_DOUBLE_EQ(p.duration, 1325.48);
    ASSERT_EQ(p.audio.size(), 4u);
    // Expected labels: 6 channels adds 5.1 and 2 channels adds 2.0. A non-empty title replaces the
    // language name. No language tag gives Unknown. An 8-channel track gets no layout suffix, and
    // a missing channel count gives no layout and a null channels value.
    const std::pair<std::string, std::optional<int64_t>> audio[] = {
        {"Japanese 5.1", 6}, {"Commentary 2.0", 2}, {"Unknown", 8}, {"German", std::nullopt}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.audio[i].index, static_cast<int>(i));
        EXPECT_EQ(p.audio[i].label, audio[i].first);
        EXPECT_EQ(p.audio[i].channels, audio[i].second);
    }
    // disposition.default = 1 sets is_default; a stream without a disposition stays false.
    EXPECT_TRUE(p.audio[0].is_default);
    EXPECT_FALSE(p.audio[1].is_default);
    EXPECT_EQ(p.audio[2].lang, "und");

    ASSERT_EQ(p.subtitle.size(), 2u);
    EXPECT_EQ(p.subtitle[0].index, 0);
    EXPECT_EQ(p.subtitle[0].label, "English");  // an empty title falls back to the language
    EXPECT_TRUE(p.subtitle[0].text_based);
    EXPECT_EQ(p.subtitle[1].index, 1);
    EXPECT_EQ(p.subtitle[1].codec, "hdmv_pgs_subtitle");
    EXPECT_FALSE(p.subtitle[1].text_based);
    EXPECT_TRUE(p.subtitle[1].is_default);

    // The JSON forms are compared as exact dumps, so the key order is part of what is checked. The
    // subtitle form adds codec and text_based between label and default.
    EXPECT_EQ(p.audio[2].to_json().dump(),
              R"({"index":2,"lang":"und","label":"Unknown","channels":8,"default":false})");
    EXPECT_EQ(
        p.subtitle[1].to_json().dump(),
        R"({"index":1,"lang":"und","label":"Unknown","codec":"hdmv_pgs_subtitle","text_based":false,"default":true})");
}

// Empty text, text that is not JSON, a JSON array, and an object whose streams is not an array
// each give an empty probe with duration 0.
TEST(ParseStreams, UnreadableOutputAndDurations) {
    for (const char* text : {"", "not json", "[1,2]", R"({"streams": 5})"}) {
        SCOPED_TRACE(text);
        const StreamProbe p = parse_streams(text);
        EXPECT_TRUE(p.audio.empty());
        EXPECT_TRUE(p.subtitle.empty());
        EXPECT_EQ(p.duration, 0.0);
    }
    // A duration given as N/A, empty text, null, nan or a number with trailing text reads as 0. A
    // plain JSON number is taken as it is.
    for (const char* duration : {R"("N/A")", R"("")", "null", R"("nan")", R"("12.5x")"}) {
        SCOPED_TRACE(duration);
        EXPECT_EQ(parse_streams(std::string(R"({"format":{"duration":)") + duration + "}}").duration, 0.0);
    }
    EXPECT_EQ(parse_streams(R"({"format":{"duration":7.25}})").duration, 7.25);
}

// An unparsable start_time drops the whole entry, while a missing start_time counts as 0, so the
// second result is the entry ending at 90. A title that is not a string reads as empty.
TEST(ParseChapters, TimesTitlesAndSkippedEntries) {
    const json probe = {{"chapters",
                         {{{"start_time", "0.000000"}, {"end_time", "62.5"}, {"tags", {{"title", "Recap"}}}},
                          {{"start_time", "oops"}, {"end_time", "70"}},
                          {{"end_time", "90"}},
                          {{"start_time", "90"}, {"end_time", "120"}, {"tags", {{"title", 5}}}}}}};
    const auto chapters = parse_chapters(probe.dump());
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].end, 62.5);
    EXPECT_EQ(chapters[0].title, "Recap");
    EXPECT_EQ(chapters[1].start, 0.0);
    EXPECT_EQ(chapters[1].end, 90.0);
    EXPECT_EQ(chapters[2].title, "");
    EXPECT_TRUE(parse_chapters("garbage").empty());
}

// A chapter titled as an opening or intro, in any case, sets the intro's end when it starts early
// enough, and a recap before it joins the same span. Otherwise the first chapter counts if it
// starts at 0, ends from 20 to 180 seconds inclusive, and is not the only chapter. Ends of 5 or
// 300 seconds are refused even for named chapters.
TEST(Intro, FromChapters) {
    struct Case {
        const char* name;
        std::vector<Chapter> chapters;
        std::optional<double> end;
    };
    const Case cases[] = {
        {"recap then opening merge", {{0, 62, "Recap"}, {62, 152, "Opening"}, {152, 1400, "Part 1"}}, 152},
        {"named words in any case", {{10, 40, "MAIN TITLE sequence"}, {40, 2000, "Story"}}, 40},
        {"named chapter starting too late", {{0, 200, "Cold open"}, {200, 260, "Intro"}}, std::nullopt},
        {"late named, plausible first", {{0, 45, "Chapter 1"}, {200, 260, "Intro"}}, 45},
        {"named but ends at 5 s", {{0, 5, "Intro"}, {5, 25, "Chapter 2"}, {25, 900, "Chapter 3"}}, std::nullopt},
        {"named but ends at 300 s", {{0, 300, "Opening"}, {300, 900, "Rest"}}, std::nullopt},
        {"single unnamed chapter", {{0, 45, "Chapter 1"}}, std::nullopt},
        {"first chapter ends at 20 s", {{0, 20, "A"}, {20, 900, "B"}}, 20},
        {"first chapter ends at 180 s", {{0, 180, "A"}, {180, 900, "B"}}, 180},
        {"first chapter too long", {{0, 181, "A"}, {181, 900, "B"}}, std::nullopt},
        {"first chapter starts at 30 s", {{30, 60, "A"}, {60, 900, "B"}}, std::nullopt},
        {"no chapters", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto marker = intro_from_chapters(c.chapters);
        // Presence must agree first. The start, end and source are compared only when a marker is
        // expected.
        ASSERT_EQ(marker.has_value(), c.end.has_value());
        if (!marker) continue;
        EXPECT_EQ(marker->start, 0.0);
        EXPECT_EQ(marker->end, *c.end);
        EXPECT_EQ(marker->source, "chapter");
    }
}

// With no local path to inspect, the episode flag alone decides. true gives the configured default
// end, marked heuristic; false gives nothing.
TEST(Intro, WithoutALocalPathOnlyEpisodesGetTheDefault) {
    MediaTools tools;
    tools.default_intro_end = 75;
    const auto episode = detect_intro(tools, std::nullopt, true);
    ASSERT_TRUE(episode);
    EXPECT_EQ(episode->to_json().dump(), R"({"start":0.0,"end":75.0,"source":"heuristic"})");
    EXPECT_FALSE(detect_intro(tools, std::nullopt, false));
}

// A sibling is kept when its name starts with the video's stem, in any case, and has a subtitle
// extension. Results keep the listing order. Words after the stem give the language and a
// bracketed tag such as Forced or SDH. A bare match gets und, labelled External. The .nfo file,
// the other title and the video itself are left out.
TEST(Sidecars, MatchTheVideoInListingOrder) {
    const auto found = sidecars_among("Shows/Show/Show.S01E01.mkv",
                                      {"Show.S01E01.en.srt", "show.s01e01.eng.forced.srt", "Show.S01E01_fr_SDH.ass",
                                       "Show.S01E01.srt", "Show.S01E01.nfo", "Other.srt", "Show.S01E01.mkv"});
    std::vector<std::string> shown;
    for (const auto& s : found) shown.push_back(s.to_json().dump());
    EXPECT_EQ(shown,
              (std::vector<std::string>{
                  R"({"lang":"en","label":"English","filename":"Show.S01E01.en.srt","ext":"srt"})",
                  R"({"lang":"en","label":"English [Forced]","filename":"show.s01e01.eng.forced.srt","ext":"srt"})",
                  R"({"lang":"fr","label":"French [SDH]","filename":"Show.S01E01_fr_SDH.ass","ext":"ass"})",
                  R"({"lang":"und","label":"External","filename":"Show.S01E01.srt","ext":"srt"})",
              }));
}

TEST(Sidecars, NamesThatNeedCare) {
    struct Case {
        const char* video;
        const char* sibling;
        std::optional<std::pair<std::string, std::string>> lang_label;
    };
    // A tag with no language, like forced alone, is treated as an unknown code: lowercase as the
    // code, uppercase in the label, plus its tag. Dashes, spaces and underscores also separate
    // words, and a backslash counts as a folder separator. The stem must match whole, so Aliens is
    // not Alien's. A .txt file is not a subtitle.
    const Case cases[] = {
        {"Movie.mkv", "Movie.forced.srt", std::pair<std::string, std::string>{"forced", "FORCED [Forced]"}},
        {"Movie.mkv", "MOVIE.SPA.VTT", std::pair<std::string, std::string>{"es", "Spanish"}},
        {"Movie.mkv", "Movie - german_.ssa", std::pair<std::string, std::string>{"de", "German"}},
        {"dir\\Movie.mkv", "Movie.fr.srt", std::pair<std::string, std::string>{"fr", "French"}},
        {"Alien.mkv", "Aliens.srt", std::nullopt},  // another film's subtitles
        {"Movie.mkv", ".srt", std::nullopt},        // a hidden file: no extension at all
        {"Movie.mkv", "Movie.en.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " + " + c.sibling);
        const auto found = sidecars_among(c.video, {c.sibling});
        ASSERT_EQ(found.size(), c.lang_label ? 1u : 0u);
        if (!c.lang_label) continue;
        EXPECT_EQ(found[0].lang, c.lang_label->first);
        EXPECT_EQ(found[0].label, c.lang_label->second);
    }
}

// The same matching run through a real folder. The order is not assumed, so the names are sorted
// before comparing. A folder that does not exist gives an empty list, not an error.
TEST(Sidecars, ThroughALocalSource) {
    testing::TempDir dir;
    dir.write("Show/Ep.mkv", "x");
    dir.write("Show/Ep.en.srt", "1");
    dir.write("Show/Ep.de.vtt", "1");
    sources::LocalSource fs(dir.path().string());
    auto found = external_subtitles(fs, "Show/Ep.mkv");
    std::vector<std::string> names;
    for (const auto& s : found) names.push_back(s.filename);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ep.de.vtt", "Ep.en.srt"}));
    EXPECT_TRUE(external_subtitles(fs, "Gone/Ep.mkv").empty());
}

}  // namespace
}  // namespace vidloom::playback
