// Subtitle tracks and their WebVTT cache against the real ffmpeg, and the /api/subtitles endpoints in process.
#include "playback/subtitles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "api/app.h"
#include "sources/local.h"
#include "support/checks.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidloom::playback {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::read_file;
using testing::TempDir;

// A minimal ASS script with one dialogue line, "Bonjour", from 1.00 s to 2.50 s. It is used as a
// French sidecar.
const char* const ASS = R"([Script Info]
ScriptType: v4.00+

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Bonjour
)";

// This lists every file and folder under dir, as sorted relative paths. A missing dir gives an
// empty list, because the iterator's error ends the loop.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

using vidloom::testing::script;

// Each test gets a copy of the multi-stream mkv fixture under Show/, a LocalSource over the media
// folder and a subtitle cache in the data folder. The catalogue item has id 7.
class Subtitles : public ::testing::Test {
protected:
    // Members are built in declaration order. data_ and media_ come before cache_ and fs_, so both
    // folders exist when the cache and the source are built on them.
    Subtitles() : cache_(data_ / "subtitles"), fs_(media_.path().string()) {
        fs::create_directories(media_ / "Show");
        fs::copy_file(media_fixtures().mkv_multi, media_ / "Show/Show.S01E01.mkv");
        item_.id = 7;
        item_.rel_path = "Show/Show.S01E01.mkv";
    }
    // The helper returns the WebVTT text for a track id, or nullopt when get_vtt gives no file.
    // Every file it does give must sit in item 7's own cache folder.
    std::optional<std::string> vtt(std::string_view id) {
        const auto file = get_vtt(tools_, cache_, item_, fs_, id);
        if (!file) return std::nullopt;
        EXPECT_EQ(file->parent_path(), cache_.item_dir(7));
        return read_file(*file);
    }

    TempDir data_, media_;
    MediaTools tools_;
    SubtitleCache cache_;
    sources::LocalSource fs_;
    catalogue::MediaItem item_;
};

TEST_F(Subtitles, TracksListSidecarsThenTextStreams) {
    media_.write("Show/Show.S01E01.en.srt", media_fixtures().srt_text);
    media_.write("Show/Show.S01E01.nfo", "x");
    std::vector<std::string> listed;
    for (const auto& t : list_tracks(tools_, item_, fs_)) listed.push_back(t.to_json().dump());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          R"({"id":"ext:Show.S01E01.en.srt","lang":"en","label":"English","source":"external"})",
                          R"({"id":"emb:0","lang":"en","label":"English","source":"embedded"})",
                          R"({"id":"emb:1","lang":"fr","label":"French","source":"embedded"})",
                          R"({"id":"emb:2","lang":"de","label":"German","source":"embedded"})",
                      }));
    // While the item is downloading, only the sidecar is listed, and no embedded track is
    // extracted.
    item_.downloading = true;
    ASSERT_EQ(list_tracks(tools_, item_, fs_).size(), 1u);
    EXPECT_FALSE(vtt("emb:0"));  // a partial file's tracks would be cached for good
}

TEST_F(Subtitles, SidecarsAreConvertedOnceAndVttKeptAsIs) {
    // The CRLF line endings and the 0xFF byte check that a .vtt sidecar is served byte for byte
    // rather than converted.
    const std::string odd_vtt = "WEBVTT\r\n\r\nNOTE kept byte for byte \xFF\r\n";
    media_.write("Show/Show.S01E01.de.vtt", odd_vtt);
    media_.write("Show/Show.S01E01.en.srt", media_fixtures().srt_text);
    media_.write("Show/Show.S01E01.fr.ass", ASS);
    EXPECT_EQ(vtt("ext:Show.S01E01.de.vtt"), odd_vtt);

    const auto srt = vtt("ext:Show.S01E01.en.srt");
    ASSERT_TRUE(srt);
    EXPECT_EQ(srt->rfind("WEBVTT", 0), 0u) << *srt;
    // The SRT cue from 0.5 to 1.5 s comes out in WebVTT's mm:ss.mmm form.
    EXPECT_NE(srt->find("00:00.500 --> 00:01.500\nHello there"), std::string::npos) << *srt;
    const auto ass = vtt("ext:Show.S01E01.fr.ass");
    ASSERT_TRUE(ass);
    EXPECT_NE(ass->find("00:01.000 --> 00:02.500\nBonjour"), std::string::npos) << *ass;

    // Cached: later changes to the sidecar, or a missing ffmpeg, change nothing.
    media_.write("Show/Show.S01E01.en.srt", "changed");
    // The sidecar now holds "changed" and ffmpeg points at a missing file. An answer equal to the
    // earlier one can therefore only come from the cache.
    tools_.ffmpeg = (data_ / "no-ffmpeg").string();
    EXPECT_EQ(vtt("ext:Show.S01E01.en.srt"), srt);
    // Each cache file is named after its track id, with ':' turned into '_' and ".vtt" appended,
    // so "ext:Show.S01E01.de.vtt" becomes "ext_Show.S01E01.de.vtt.vtt".
    EXPECT_EQ(files_in(cache_.item_dir(7)),
              (std::vector<std::string>{"ext_Show.S01E01.de.vtt.vtt", "ext_Show.S01E01.en.srt.vtt",
                                        "ext_Show.S01E01.fr.ass.vtt"}));
}

TEST_F(Subtitles, NamesDifferingOnlyInUnsafeCharactersShareAFile) {
    // "en+" and "en " end up at the same cache name. The second request therefore gets the first
    // file's cached text, not its own "Other" cue.
    media_.write("Show/Show.S01E01.en+.srt", media_fixtures().srt_text);
    media_.write("Show/Show.S01E01.en .srt", "1\n00:00:09,000 --> 00:00:10,000\nOther\n");
    const auto first = vtt("ext:Show.S01E01.en+.srt");
    ASSERT_TRUE(first);
    EXPECT_EQ(vtt("ext:Show.S01E01.en .srt"), first);
}

TEST_F(Subtitles, ABadSidecarIsNotCachedAndIsTriedAgain) {
    // The length 17 is passed explicitly so that the leading NUL byte is kept; a string built from
    // a bare char pointer would stop at it.
    media_.write("Show/Show.S01E01.en.srt", std::string("\x00\x01\x02 not subtitles", 17));
    EXPECT_FALSE(vtt("ext:Show.S01E01.en.srt"));
    // A failed conversion leaves no cache file, so the next request converts again and succeeds
    // once the sidecar is valid.
    EXPECT_TRUE(files_in(cache_.item_dir(7)).empty());
    media_.write("Show/Show.S01E01.en.srt", media_fixtures().srt_text);
    EXPECT_TRUE(vtt("ext:Show.S01E01.en.srt"));
}

TEST_F(Subtitles, IdsThatNameNoTrackTouchNothingOutsideTheItemFolder) {
    media_.write("secret.vtt", "WEBVTT\n\nNOTE private\n");
    media_.write("Show/notes.vtt", "WEBVTT\n\nNOTE someone else's\n");
    media_.write("Show/Other.srt", media_fixtures().srt_text);
    media_.write("Show/Show.S01E01.en.srt", media_fixtures().srt_text);
    // These ids are malformed or out of range, point outside the item's folder, name other files
    // or the video itself, or carry no known prefix.
    for (const char* id : {"emb:x", "emb:", "emb:-1", "emb:+1", "emb: 1", "emb:1x", "emb:99", "emb:99999999999", "ext:",
                           "ext:../secret.vtt", "ext:..\\secret.vtt", "ext:/etc/passwd", "ext:..", "ext:notes.vtt",
                           "ext:Other.srt", "ext:Show.S01E01.mkv", "Show.S01E01.en.srt", "sub:0", ""}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(vtt(id));
    }
    // Only the unknown stream index led to work: one extraction of the streams that do exist.
    EXPECT_EQ(files_in(data_.path()), (std::vector<std::string>{"subtitles", "subtitles/7", "subtitles/7/emb_0.vtt",
                                                                "subtitles/7/emb_1.vtt", "subtitles/7/emb_2.vtt"}));
}

TEST_F(Subtitles, OneExtractionWritesEveryTextStreamThenTheCacheAnswers) {
    TempDir tools;
    const auto runs = tools / "runs";
    // The script appends a line to runs on every call and then runs the real ffmpeg, so the number
    // of lines in runs is the number of extractions.
    tools_.ffmpeg = script(tools, "ffmpeg", "echo run >>" + runs.string() + "\nexec ffmpeg -nostdin \"$@\"").string();
    std::optional<std::string> first, third;
    // Asked for at the same moment: the item's lock lets one extraction run, the other request finds its file.
    std::thread a([&] { first = vtt("emb:0"); });
    std::thread b([&] { third = vtt("emb:2"); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(third);
    // A single line means the two concurrent requests led to one extraction.
    EXPECT_EQ(read_file(runs), "run\n");
    EXPECT_EQ(files_in(cache_.item_dir(7)), (std::vector<std::string>{"emb_0.vtt", "emb_1.vtt", "emb_2.vtt"}));
    EXPECT_NE(first->find("00:00.500 --> 00:01.500\nHello there"), std::string::npos) << *first;
    // emb:1 is answered from the files that extraction already wrote: runs still holds one line
    // afterwards.
    const auto french = vtt("emb:1");
    ASSERT_TRUE(french);
    EXPECT_NE(french->find("General Kenobi"), std::string::npos);
    EXPECT_EQ(read_file(runs), "run\n");
    EXPECT_FALSE(vtt("emb:3"));  // no such stream: one more look, still nothing
}

TEST_F(Subtitles, AnExtractionCutOffLeavesNothingBehind) {
    TempDir tools;
    // Begins every output, then hangs.
    tools_.ffmpeg =
        script(tools, "ffmpeg", "for last; do :; done\nprintf 'WEBVTT\\n\\n00:00.500 --> ' >\"$last\"\nexec sleep 30")
            .string();
    tools_.extract_limit = std::chrono::milliseconds(500);
    EXPECT_FALSE(vtt("emb:0"));
    // The partial output is removed rather than cached.
    EXPECT_TRUE(files_in(cache_.item_dir(7)).empty());
}

}  // namespace
}  // namespace vidloom::playback

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::TempDir;

// Holds one response's status, Content-Type, Cache-Control and raw body.
struct Answer {
    int status = 0;
    std::string content_type, cache_control, body;
};

class SubtitlesApi : public ::testing::Test {
protected:
    // Here the Context is built eagerly, with one local source holding Films/Film.mkv and an
    // English sidecar. id_ keeps the item's id as text for building paths.
    SubtitlesApi() {
        settings_.data_dir = data_.path();
        settings_.database_url = data_ / "vidloom.db";
        context_ = std::make_unique<Context>(settings_);
        fs::create_directories(media_ / "Films");
        fs::copy_file(media_fixtures().mkv_multi, media_ / "Films/Film.mkv");
        media_.write("Films/Film.en.srt", media_fixtures().srt_text);
        catalogue::Source s;
        s.name = s.kind = "local";
        s.path = media_.path().string();
        auto db = context_->catalogue->session();
        db.add(s);
        catalogue::MediaItem item;
        item.source_id = db.commit().at(0);
        item.rel_path = "Films/Film.mkv";
        item.container = "mkv";
        item.media_type = "movie";
        db.add(item);
        id_ = std::to_string(db.commit().at(0));
    }

    // The request looks like one from a local client, with the given query pairs. The body is
    // returned raw, since track.vtt answers are WebVTT, not JSON.
    Answer get(const std::string& path, std::multimap<std::string, std::string> query = {}) {
        Application app(*context_, std::nullopt);
        http::Request request;
        request.method = "GET";
        request.path = request.target = path;
        request.query = std::move(query);
        request.remote_address = "127.0.0.1";
        const auto r = app.handle(request);
        return {r.status, r.headers.value("Content-Type"), r.headers.value("Cache-Control"),
                std::get<std::string>(r.body)};
    }

    TempDir data_, media_;
    config::Settings settings_;
    std::unique_ptr<Context> context_;
    std::string id_;
};

TEST_F(SubtitlesApi, ListAndServeTracks) {
    const auto listed = get("/api/subtitles/" + id_);
    EXPECT_EQ(listed.status, 200);
    const auto tracks = nlohmann::json::parse(listed.body);
    // There are four tracks: the sidecar first, then the three embedded streams ending with emb:2.
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0]["id"], "ext:Film.en.srt");
    EXPECT_EQ(tracks[3]["id"], "emb:2");

    const std::string track = "/api/subtitles/" + id_ + "/track.vtt";
    const auto plain = get(track, {{"id", "emb:0"}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.content_type, "text/vtt; charset=utf-8");
    // An answer without an offset may be cached for an hour.
    EXPECT_EQ(plain.cache_control, "public, max-age=3600");
    EXPECT_NE(plain.body.find("00:00.500 --> 00:01.500\nHello there"), std::string::npos) << plain.body;

    // An offset of 1.5 s moves every cue 1.5 s earlier. The 0.5 to 1.5 s cue ends at 0 and is
    // dropped, and "General Kenobi" now runs from 0.5 to 1.5 s in hh:mm:ss.mmm form. Shifted
    // answers are no-store.
    const auto shifted = get(track, {{"id", "emb:0"}, {"offset", "1.5"}});
    EXPECT_EQ(shifted.status, 200);
    EXPECT_EQ(shifted.cache_control, "no-store");
    EXPECT_EQ(shifted.body.find("Hello there"), std::string::npos) << shifted.body;  // ended at 1.5 s
    EXPECT_NE(shifted.body.find("00:00:00.500 --> 00:00:01.500\nGeneral Kenobi"), std::string::npos) << shifted.body;
    // A negative offset gives the same body as no offset at all.
    EXPECT_EQ(get(track, {{"id", "emb:0"}, {"offset", "-5"}}).body, plain.body);

    // The sidecar's 0.5 to 1.5 s cue shifted by 0.25 s runs from 0.25 to 1.25 s.
    const auto external = get(track, {{"id", "ext:Film.en.srt"}, {"offset", "0.25"}});
    EXPECT_NE(external.body.find("00:00:00.250 --> 00:00:01.250\nHello there"), std::string::npos) << external.body;
}

TEST_F(SubtitlesApi, Failures) {
    const std::string track = "/api/subtitles/" + id_ + "/track.vtt";
    struct Case {
        std::string path;
        std::multimap<std::string, std::string> query;
        int status;
        std::string body;
    };
    // Each case gives a path, a query, the expected status and the expected body. An empty body
    // skips the body comparison, as for the non-numeric offset "soon" that is answered with 422.
    const Case cases[] = {
        {track, {{"id", "emb:9"}}, 404, R"({"detail":"subtitle unavailable"})"},
        {track, {{"id", "ext:../Film.en.srt"}}, 404, R"({"detail":"subtitle unavailable"})"},
        {track, {}, 422, R"({"detail":[{"loc":["query","id"],"msg":"Field required","type":"missing"}]})"},
        {track, {{"id", "emb:0"}, {"offset", "soon"}}, 422, ""},
        {"/api/subtitles/999/track.vtt", {{"id", "emb:0"}}, 404, R"({"detail":"item not found"})"},
        {"/api/subtitles/999", {}, 404, R"({"detail":"item not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = get(c.path, c.query);
        EXPECT_EQ(a.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
    }
}

}  // namespace
}  // namespace vidloom::api
