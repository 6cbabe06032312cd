// The playback answer, in process: a real catalogue, the application's routes and real ffprobe.
#include "api/playback.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "api/app.h"
#include "support/checks.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::media_fixtures;
using testing::TempDir;

using vidloom::testing::keys;

// The fixture builds its Context lazily over a temporary data folder and a temporary media folder.
// A test can therefore change settings_, such as ffprobe_bin, before its first context() call. It
// can also reset context_ so that the next call builds a Context from the changed settings.
class PlaybackApi : public ::testing::Test {
protected:
    // The catalogue database file lives inside the data folder, so each test starts from an empty
    // catalogue that disappears with data_.
    PlaybackApi() {
        settings_.data_dir = data_.path();
        settings_.database_url = data_ / "vidloom.db";
    }

    // The Context is built on first use, from settings_ as they stand at that moment. After
    // context_.reset(), the next call builds a fresh Context over the same database file.
    Context& context() {
        if (!context_) context_ = std::make_unique<Context>(settings_);
        return *context_;
    }

    // Only jellyfin-kind sources get a url and a token; other kinds carry just a name, kind and
    // path. The new row's id is the first id that commit() reports.
    int64_t add_source(const std::string& kind, const std::string& path) {
        catalogue::Source s;
        s.name = kind;
        s.kind = kind;
        s.path = path;
        if (kind == "jellyfin") {
            s.url = "http://127.0.0.1:8096";
            s.token = "t";
        }
        auto db = context().catalogue->session();
        db.add(s);
        return db.commit().at(0);
    }

    // An item for a copy of a fixture file placed at rel_path below the media folder.
    int64_t add_item(int64_t source_id, const std::string& rel_path, const fs::path& fixture,
                     const std::string& media_type, catalogue::MediaItem item = {}) {
        // An empty fixture path adds the catalogue row alone, with no file on disk; the orphan and
        // media-server cases rely on this.
        if (!fixture.empty()) {
            fs::create_directories((media_.path() / rel_path).parent_path());
            fs::copy_file(fixture, media_.path() / rel_path, fs::copy_options::overwrite_existing);
        }
        item.source_id = source_id;
        item.rel_path = rel_path;
        // The container is the extension without its dot, so "Show/Show.S01E01.mkv" gives "mkv".
        // Every rel_path passed here carries an extension, because substr(1) needs at least one
        // character.
        item.container = fs::path(rel_path).extension().string().substr(1);
        item.media_type = media_type;
        // A default title is set only when the caller's item has none, so fields the caller preset
        // on item are kept.
        if (item.parsed_title.empty()) item.parsed_title = "Parsed";
        auto db = context().catalogue->session();
        db.add(item);
        return db.commit().at(0);
    }

    // The row is read through a fresh session each time, so it sees whatever playback_info or the
    // route committed. The id must exist, since the result is dereferenced.
    catalogue::MediaItem row(int64_t id) { return *context().catalogue->session().item(id); }

    // The GET goes through a new Application over the shared Context, as a request from a local
    // client would. The status lands in status_ and the string body is parsed as JSON, so every
    // route called here must answer JSON, errors included.
    json get(const std::string& path) {
        Application app(context(), std::nullopt);
        http::Request request;
        request.method = "GET";
        request.path = request.target = path;
        request.remote_address = "127.0.0.1";
        const auto response = app.handle(request);
        status_ = response.status;
        return json::parse(std::get<std::string>(response.body));
    }

    TempDir data_, media_;
    config::Settings settings_;
    std::unique_ptr<Context> context_;
    // This is the status of the last get(); it stays 0 until one is made.
    int status_ = 0;
};

// The finder stands in for the catalogue lookup of the next episode. It counts its calls, checks
// that it is asked about this very item, and returns the prepared episode 77.
TEST_F(PlaybackApi, LocalEpisodeIsProbedOnceAndAnsweredInFull) {
    const int64_t source = add_source("local", media_.path().string());
    const int64_t id = add_item(source, "Show/Show.S01E01.mkv", media_fixtures().mkv_multi, "episode");
    media_.write("Show/Show.S01E01.de.srt", media_fixtures().srt_text);
    catalogue::MediaItem next;
    next.id = 77;
    next.season = 1;
    next.episode = 2;
    // The title is left empty, so the "Show" in the answer's next_episode comes from parsed_title.
    next.title = "";
    next.parsed_title = "Show";
    int asked = 0;
    const NextEpisodeFinder finder = [&](catalogue::Session&, const catalogue::MediaItem& item) {
        ++asked;
        EXPECT_EQ(item.id, id);
        return std::optional<catalogue::MediaItem>(next);
    };

    const auto answer = playback_info(context(), id, finder);
    // The test checks the order of keys, not just their presence. A local item's answer also
    // carries hls_base, which the media-server answer below lacks.
    EXPECT_EQ(keys(answer),
              (std::vector<std::string>{"mode", "reason", "container", "video_codec", "audio_codec", "direct_url",
                                        "hls_url", "hls_base", "audio_tracks", "subtitle_tracks", "subtitles_url",
                                        "intro", "duration", "next_episode"}));
    const std::string sid = std::to_string(id);
    EXPECT_EQ(answer["mode"], "hls");
    EXPECT_EQ(answer["reason"], "MKV container not supported by browsers");
    EXPECT_EQ(answer["video_codec"], "h264");
    EXPECT_EQ(answer["audio_codec"], "flac");
    EXPECT_EQ(answer["direct_url"], "/api/stream/" + sid);
    // The hls_url sits under hls_base, with a fixed default path after the item id.
    EXPECT_EQ(answer["hls_url"], "/api/hls/" + sid + "/a0/o0/index.m3u8");
    EXPECT_EQ(answer["hls_base"], "/api/hls/" + sid);
    EXPECT_EQ(answer["subtitles_url"], "/api/subtitles/" + sid);
    ASSERT_EQ(answer["audio_tracks"].size(), 2u);
    EXPECT_EQ(answer["audio_tracks"][0].dump(),
              R"({"index":0,"lang":"ja","label":"Japanese 5.1","channels":6,"default":true})");
    std::vector<std::string> subtitle_ids;
    for (const auto& t : answer["subtitle_tracks"]) subtitle_ids.push_back(t["id"]);
    // The sidecar comes first, as "ext:" plus its file name, and is followed by the three embedded
    // text streams as "emb:" plus a number.
    EXPECT_EQ(subtitle_ids, (std::vector<std::string>{"ext:Show.S01E01.de.srt", "emb:0", "emb:1", "emb:2"}));
    EXPECT_EQ(answer["subtitle_tracks"][0].dump(),
              R"({"id":"ext:Show.S01E01.de.srt","lang":"de","label":"German","source":"external"})");
    // The fixture's chapters give an intro from 0 to 152 s, marked "chapter". A duration of about
    // 3 s is the fixture's length, allowed 0.2 s either way.
    EXPECT_EQ(answer["intro"].dump(), R"({"start":0.0,"end":152.0,"source":"chapter"})");
    EXPECT_NEAR(answer["duration"].get<double>(), 3.0, 0.2);
    EXPECT_EQ(answer["next_episode"].dump(), R"({"id":77,"season":1,"episode":2,"title":"Show"})");
    EXPECT_EQ(asked, 1);

    // Stored, and never probed again: what the row says is what the next answer uses.
    auto stored = row(id);
    // The test writes a different codec straight into the row. Had playback_info probed again, it
    // would answer h264, so "vp9" shows that the stored row is what the answer uses.
    EXPECT_TRUE(stored.probed);
    EXPECT_EQ(stored.video_codec, "h264");
    EXPECT_EQ(stored.audio_codec, "flac");
    stored.video_codec = "vp9";
    auto db = context().catalogue->session();
    db.update(stored, catalogue::Fields<catalogue::MediaItem>{&catalogue::MediaItem::video_codec});
    db.commit();
    EXPECT_EQ(playback_info(context(), id, finder)["video_codec"], "vp9");
}

// Each fixture goes through the HTTP route, and the test checks the mode and reason that were
// decided from its probed codecs.
TEST_F(PlaybackApi, DecisionsOverHttp) {
    const int64_t source = add_source("local", media_.path().string());
    const auto& m = media_fixtures();
    struct Case {
        const char* rel_path;
        fs::path file;
        const char* mode;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"Films/Good (2001).mp4", m.mp4_h264_aac, "direct", "browser-compatible"},
        {"Films/Cover (2002).mp4", m.mp4_with_cover, "direct", "browser-compatible"},
        {"Films/Dolby (2003).mp4", m.mp4_h264_ac3, "hls", "ac3 audio not supported by browsers"},
    };
    // The hevc fixture is optional, so its case runs only when the fixture exists.
    if (m.mp4_hevc)
        cases.push_back({"Films/Hevc (2004).mp4", *m.mp4_hevc, "hls", "hevc video not supported by browsers"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel_path);
        const int64_t id = add_item(source, c.rel_path, c.file, "movie");
        const json answer = get("/api/playback/" + std::to_string(id));
        EXPECT_EQ(status_, 200);
        EXPECT_EQ(answer["mode"], c.mode);
        EXPECT_EQ(answer["reason"], c.reason);
        EXPECT_TRUE(answer["intro"].is_null());         // a movie without chapters
        EXPECT_TRUE(answer["next_episode"].is_null());  // nothing wired for it: never a guess
    }
    EXPECT_EQ(get("/api/playback/999").dump(), R"({"detail":"item not found"})");
    EXPECT_EQ(status_, 404);
    // No source has id 4242, and the row has no file behind it; the lookup of the source fails
    // before any file is touched.
    const int64_t orphan = add_item(4242, "x.mp4", {}, "movie");
    EXPECT_EQ(get("/api/playback/" + std::to_string(orphan)).dump(), R"({"detail":"source not found"})");
    EXPECT_EQ(status_, 404);
    get("/api/playback/abc");
    EXPECT_EQ(status_, 422);
}

// A downloading item keeps its stored duration and gets a heuristic intro, but no tracks or codecs
// from a probe.
TEST_F(PlaybackApi, ADownloadingItemIsNotProbed) {
    const int64_t source = add_source("local", media_.path().string());
    catalogue::MediaItem item;
    item.downloading = true;
    item.duration_seconds = 1500;
    const int64_t id = add_item(source, "Show/Show.S01E03.mkv", media_fixtures().mkv_multi, "episode", item);
    // An empty finder is passed here, so no next-episode lookup is wired in.
    const auto answer = playback_info(context(), id, {});
    EXPECT_TRUE(answer["audio_tracks"].empty());
    EXPECT_TRUE(answer["subtitle_tracks"].empty());
    EXPECT_TRUE(answer["video_codec"].is_null());
    // With 1500 s stored, the heuristic intro here runs from 0 to 90 s.
    EXPECT_EQ(answer["intro"].dump(), R"({"start":0.0,"end":90.0,"source":"heuristic"})");
    EXPECT_EQ(answer["duration"], 1500.0);
    EXPECT_FALSE(row(id).probed);
}

TEST_F(PlaybackApi, BrokenFilesAndAMissingProbeStillAnswer) {
    // This is set before the first context() call, so the Context is built with an ffprobe path
    // that has no file.
    settings_.ffprobe_bin = (data_ / "no-ffprobe").string();
    const int64_t source = add_source("local", media_.path().string());
    const int64_t mkv = add_item(source, "Show/Show.S01E04.mkv", media_fixtures().mkv_multi, "episode");
    const json answer = get("/api/playback/" + std::to_string(mkv));
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(answer["reason"], "MKV container not supported by browsers");
    EXPECT_TRUE(answer["video_codec"].is_null());
    EXPECT_TRUE(answer["audio_tracks"].empty());
    EXPECT_EQ(answer["intro"]["source"], "heuristic");
    EXPECT_TRUE(row(mkv).probed);  // marked all the same: no probe is attempted on every request

    // Dropping the Context makes the next context() build one with the real ffprobe. The catalogue
    // and the rows added above stay in the database file.
    context_.reset();
    settings_.ffprobe_bin = "ffprobe";
    TempDir junk;
    // A zero-byte file and a text file, both named .mp4, that ffprobe cannot read as media.
    const auto empty = junk.write("empty.mp4", "");
    const auto text = junk.write("text.mp4", "not a film");
    catalogue::MediaItem item;
    // A stored duration of 42 s, which the answer keeps when the probe yields nothing.
    item.duration_seconds = 42;
    for (const auto& file : {empty, text}) {
        SCOPED_TRACE(file.filename().string());
        const int64_t id = add_item(source, "Films/" + file.filename().string(), file, "movie", item);
        const json broken = get("/api/playback/" + std::to_string(id));
        EXPECT_EQ(status_, 200);
        // With no codecs known, an mp4 container is judged browser-compatible.
        EXPECT_EQ(broken["reason"], "browser-compatible");
        EXPECT_TRUE(broken["audio_tracks"].empty());
        EXPECT_EQ(broken["duration"], 42.0);
        EXPECT_FALSE(row(id).probed);  // ffprobe refused it: asked again next time, not stored as "no codecs"
    }
}

TEST_F(PlaybackApi, AProbeThatFailedIsAskedAgain) {
    // An ffprobe that fails on its first run (a share that was away, say) and works from then on.
    TempDir tools;
    const auto marker = tools.path() / "ran-once";
    // On its first run the script creates the marker and exits 1. On every later run the marker
    // exists, so the script passes its arguments on to the ffprobe found on PATH.
    const auto script = tools.write("ffprobe", "#!/bin/sh\nif [ ! -e '" + marker.string() + "' ]; then touch '" +
                                                   marker.string() + "'; exit 1; fi\nexec ffprobe \"$@\"\n");
    // owner_all gives read, write and execute to the owner only, which is enough for this process
    // to run the script.
    fs::permissions(script, fs::perms::owner_all);
    settings_.ffprobe_bin = script.string();
    const int64_t source = add_source("local", media_.path().string());
    const int64_t id = add_item(source, "Films/Film.mp4", media_fixtures().mp4_h264_ac3, "movie");

    // The first request meets the failing run, so there is no codec and the row is left unprobed.
    const json first = get("/api/playback/" + std::to_string(id));
    EXPECT_EQ(status_, 200);
    EXPECT_TRUE(first["video_codec"].is_null());
    EXPECT_FALSE(row(id).probed);

    // The second request probes again because the row was not marked. This time the probe succeeds
    // and its codecs are stored.
    const json second = get("/api/playback/" + std::to_string(id));
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(second["video_codec"], "h264");
    EXPECT_EQ(second["reason"], "ac3 audio not supported by browsers");
    const auto stored = row(id);
    EXPECT_TRUE(stored.probed);
    EXPECT_EQ(stored.audio_codec, "ac3");
}

// A jellyfin source with an empty path. The item brings its own stream_url and a preset hevc
// codec.
TEST_F(PlaybackApi, AMediaServerItemPlaysFromItsOwnUrl) {
    const int64_t source = add_source("jellyfin", "");
    catalogue::MediaItem item;
    item.stream_url = "http://127.0.0.1:8096/Videos/abc/stream?static=true";
    item.video_codec = "hevc";
    // No fixture is copied, because a media-server item's file is never read locally.
    const int64_t id = add_item(source, "abc.mkv", {}, "movie", item);
    const json answer = get("/api/playback/" + std::to_string(id));
    EXPECT_EQ(status_, 200);
    // Both sides are plain json, which keeps object keys sorted. The dump comparison therefore
    // checks every key and value whatever order they were built in.
    EXPECT_EQ(answer.dump(), json::parse(R"({"mode":"direct","reason":"served by jellyfin","container":"mkv",
        "video_codec":"hevc","audio_codec":null,"direct_url":"http://127.0.0.1:8096/Videos/abc/stream?static=true",
        "hls_url":null,"audio_tracks":[],"subtitle_tracks":[],"subtitles_url":null,"intro":null,"duration":0.0,
        "next_episode":null})")
                                 .dump());
    // playback_info's own answer shows the order in which its keys are built. There is no hls_base
    // key for a media-server item.
    EXPECT_EQ(keys(playback_info(context(), id, {})),
              (std::vector<std::string>{"mode", "reason", "container", "video_codec", "audio_codec", "direct_url",
                                        "hls_url", "audio_tracks", "subtitle_tracks", "subtitles_url", "intro",
                                        "duration", "next_episode"}));
    // A media-server item is not probed, so its row stays unmarked.
    EXPECT_FALSE(row(id).probed);
}

}  // namespace
}  // namespace vidloom::api
