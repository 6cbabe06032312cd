/*
 * Drives LibrarySync against a fake Transmission daemon and a fake TMDB. Each sync reads the
 * daemon's torrent-get list, places each accepted file under the local source whose root is the
 * longest prefix of its download path, and creates or updates that source's row. New rows are
 * enriched from TMDB, while existing ones are updated without a lookup. Unforced syncs are
 * throttled on an injected clock and return at once while another sync runs. A failing daemon
 * leaves the catalogue as it was.
 */
#include "torrents/library_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "core/config.h"
#include "support/checks.h"
#include "support/fake_tmdb.h"
#include "support/fake_transmission.h"
#include "support/temp_dir.h"

namespace vidloom::torrents {
namespace {

using catalogue::MediaItem;
using catalogue::Source;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using vidloom::testing::FakeTransmission;

using vidloom::testing::MiB;

// Sets only id, kind and path; the kind defaults to local so that sources of other kinds can be
// mixed in.
Source local(int64_t id, std::string path, std::string kind = "local") {
    Source s;
    s.id = id;
    s.kind = std::move(kind);
    s.path = std::move(path);
    return s;
}

TEST(MatchSource, LongestLocalRootWins) {
    const std::vector<Source> sources = {local(1, "/media"), local(2, "/media/tv/"), local(3, "/media/tv/x", "smb"),
                                         local(4, "/media/tv")};
    struct Case {
        const char* path;
        std::optional<int64_t> id;
    };
    // "/media/tvshows" falls back to 1 because roots match whole path components, not string
    // prefixes; "/media/tv/x" goes to 2 because source 3 is smb; a root with a trailing slash
    // still matches "/media/tv" itself.
    for (const Case& c : {Case{"/media/tv/x/film.mkv", 2}, Case{"/media/tvshows/a.mkv", 1}, Case{"/media/tv", 2},
                          Case{"/media", 1}, Case{"/med/a.mkv", std::nullopt}, Case{"/other/a.mkv", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        const auto match = match_source(sources, c.path);
        ASSERT_EQ(match.has_value(), c.id.has_value());
        if (match) {
            EXPECT_EQ(match->id, *c.id);  // 2 and 4 are equally long: the first one wins
        }
    }
}

// One entry of a torrent's files array as the daemon returns it: the name relative to downloadDir,
// the total length and the bytes done.
Json file(const std::string& name, int64_t length, int64_t done) {
    return {{"name", name}, {"length", length}, {"bytesCompleted", done}};
}

// A catalogue with metadata from a local TMDB, and a daemon whose torrent list the test sets.
class LibrarySyncTest : public ::testing::Test {
protected:
    // Sources land in media and tv; rows are later found by source id plus relative path.
    void SetUp() override {
        media = add_source("/media");
        tv = add_source("/media/tv/");
    }

    // Runs while the members are built, before `db` exists.
    catalogue::Session open_catalogue() {
        // Relies on dir, tmdb, settings and catalogue being declared above db, since members are
        // built in declaration order.
        settings.data_dir = dir.path();
        settings.database_url = dir / "vidloom.db";
        settings.tmdb_api_key = "test-key";
        settings.tmdb_base = tmdb.base_url();
        catalogue = catalogue::Catalogue::open(settings.database_url);
        return catalogue->session();
    }

    int64_t add_source(const std::string& path) {
        Source s = local(0, path);
        s.name = path;
        // The id 0 is passed in, and the id assigned by the commit is returned.
        db.add(s);
        return db.commit().at(0);
    }

    std::optional<MediaItem> row(int64_t source, const std::string& rel_path) {
        return db.item_by_path(source, rel_path);
    }

    // Synced rows can only land in these two sources, so this sum counts all of them.
    int64_t item_count() { return db.item_count(media) + db.item_count(tv); }

    // The test's settings with this daemon address.
    config::Settings sync_settings(const std::string& rpc_url) const {
        config::Settings s = settings;
        s.transmission_url = rpc_url;
        return s;
    }

    // What the daemon lists from now on (read by the fake's thread).
    void set_torrents(Json list) {
        // The fake answers on another thread, so the list is swapped under the same mutex its
        // handler takes.
        std::lock_guard lock(mutex);
        torrents = std::move(list);
    }

    vidloom::testing::TempDir dir;
    vidloom::testing::FakeTmdb tmdb;
    std::mutex mutex;
    Json torrents = Json::array();
    // Any method other than torrent-get fails the test.
    FakeTransmission daemon{[this](const std::string& method, const Json&) -> Json {
        EXPECT_EQ(method, "torrent-get");
        std::lock_guard lock(mutex);
        return {{"torrents", torrents}};
    }};
    config::Settings settings;
    std::shared_ptr<catalogue::Catalogue> catalogue;
    catalogue::Session db = open_catalogue();
    int64_t media = 0;
    int64_t tv = 0;
};

TEST_F(LibrarySyncTest, CreatesAndUpdatesRowsOfTheOwningLocalSource) {
    // A scan already knows the episode, without a size.
    MediaItem scanned;
    scanned.source_id = tv;
    scanned.rel_path = "Breaking.Bad.S01E01.mkv";
    scanned.media_type = "episode";
    scanned.parsed_title = "Breaking Bad";
    db.add(scanned);
    db.commit();

    Json list = {
        {{"hashString", "h1"},
         {"downloadDir", "/media/downloads/"},
         {"files",
          {file("Inception.2010/Inception.2010.1080p.mkv", 60 * MiB, 10),
           file("Inception.2010/sample.mkv", 49 * MiB, 0), file("Inception.2010/Inception.nfo", 60 * MiB, 0)}}},
        {{"hashString", "h2"},
         {"downloadDir", "/media/tv"},
         {"files", {file("Breaking.Bad.S01E01.mkv", 70 * MiB, 70 * MiB)}}},
        {{"hashString", "h3"}, {"downloadDir", "/media/tvshows"}, {"files", {file("Other.Film.mkv", 80 * MiB, 0)}}},
        {{"hashString", "h4"}, {"downloadDir", "/elsewhere"}, {"files", {file("Lost.mkv", 80 * MiB, 0)}}},
        // The same file once more under another torrent: the first torrent keeps the row.
        {{"hashString", "h5"},
         {"downloadDir", "/media/tv/"},
         {"files", {file("Breaking.Bad.S01E01.mkv", 70 * MiB, 0)}}},
        // Names that would leave the download directory are not taken.
        {{"hashString", "h6"}, {"downloadDir", "/media/tv"}, {"files", {file("../../etc/Evil.mkv", 80 * MiB, 0)}}},
    };
    set_torrents(list);
    LibrarySync state(sync_settings(daemon.url()));
    // Three rows: the Inception main file, h2's episode and h3's Other.Film. h4 has no owning
    // source, h5 repeats an existing path, h6 leaves its directory, and neither the sample nor the
    // .nfo gets a row.
    EXPECT_EQ(state.sync(db, true), 3);

    // The path is relative to the owning root: /media plus downloads/ plus the torrent's file
    // name.
    const auto film = row(media, "downloads/Inception.2010/Inception.2010.1080p.mkv");
    ASSERT_TRUE(film.has_value());
    EXPECT_EQ(film->torrent_hash, std::optional<std::string>("h1"));
    // Only 10 of 60 MiB are done, so the file is still downloading.
    EXPECT_TRUE(film->downloading);
    EXPECT_EQ(film->file_size, 60 * MiB);
    EXPECT_EQ(film->container, "mkv");
    EXPECT_TRUE(film->matched);  // a new row is enriched
    EXPECT_EQ(film->tmdb_id, std::optional<int64_t>(27205));

    const auto episode = row(tv, "Breaking.Bad.S01E01.mkv");
    ASSERT_TRUE(episode.has_value());
    EXPECT_EQ(episode->torrent_hash, std::optional<std::string>("h2"));
    // All 70 MiB are done, so it is no longer downloading.
    EXPECT_FALSE(episode->downloading);
    EXPECT_EQ(episode->file_size, 70 * MiB);
    EXPECT_FALSE(episode->matched);  // an existing row is never looked up

    ASSERT_TRUE(row(media, "tvshows/Other.Film.mkv").has_value());
    EXPECT_EQ(item_count(), 3);
    EXPECT_FALSE(row(media, "downloads/Inception.2010/sample.mkv").has_value());

    // The film completes; a later sync updates it and asks TMDB nothing more. A stored size is kept.
    const size_t lookups = tmdb.service().requests().size();
    list[0]["files"][0]["bytesCompleted"] = 60 * MiB;
    list[1]["files"][0]["length"] = 71 * MiB;
    set_torrents(list);
    EXPECT_EQ(state.sync(db, true), 3);
    EXPECT_FALSE(row(media, "downloads/Inception.2010/Inception.2010.1080p.mkv")->downloading);
    // The new 71 MiB length is ignored because the row already has a size.
    EXPECT_EQ(row(tv, "Breaking.Bad.S01E01.mkv")->file_size, 70 * MiB);
    EXPECT_EQ(tmdb.service().requests().size(), lookups);
    EXPECT_EQ(item_count(), 3);
}

TEST_F(LibrarySyncTest, ThrottlesUnforcedSyncsOnItsOwnClock) {
    set_torrents({{{"hashString", "h1"}, {"downloadDir", "/media"}, {"files", {file("A.mkv", 60 * MiB, 0)}}}});
    LibrarySync::Clock::time_point now{};
    // The injected clock starts at the epoch and only moves when the test moves now.
    LibrarySync state(sync_settings(daemon.url()), [&now] { return now; });

    EXPECT_EQ(state.sync(db), 1);  // the first sync is never throttled
    now += 2900ms;
    // 2900 ms after the first sync is inside the interval, so it returns 0 without a daemon call.
    EXPECT_EQ(state.sync(db), 0);
    EXPECT_EQ(daemon.calls().size(), 1u);  // the daemon was not asked
    EXPECT_EQ(state.sync(db, true), 1);    // a forced sync always runs, and restarts the interval
    now += 2999ms;
    EXPECT_EQ(state.sync(db), 0);
    now += 1ms;
    // 2999 ms after the forced sync is still throttled; 1 ms more reaches 3000 ms and the sync
    // runs, so the interval counts from the last sync that ran.
    EXPECT_EQ(state.sync(db), 1);
    EXPECT_EQ(daemon.calls().size(), 3u);
}

TEST_F(LibrarySyncTest, AFailingDaemonChangesNothing) {
    MediaItem kept;
    kept.source_id = media;
    kept.rel_path = "A.mkv";
    kept.media_type = "movie";
    kept.parsed_title = "A";
    db.add(kept);
    db.commit();

    {
        // The fake answers the RPC with an HTTP 500.
        FakeTransmission broken([](const std::string&, const Json&) -> Json { throw http::Error(500, "boom"); });
        LibrarySync state(sync_settings(broken.url()));
        // The failure is not thrown to the caller; the sync reports 0 rows.
        EXPECT_EQ(state.sync(db, true), 0);
    }
    LibrarySync state(sync_settings("http://127.0.0.1:9/transmission/rpc"));  // the discard port: nothing listens
    EXPECT_EQ(state.sync(db, true), 0);
    const auto row_after = row(media, "A.mkv");
    ASSERT_TRUE(row_after.has_value());
    // The pre-existing row got no hash from either failed sync.
    EXPECT_FALSE(row_after->torrent_hash.has_value());
    EXPECT_EQ(item_count(), 1);
}

TEST_F(LibrarySyncTest, AnUnforcedSyncDoesNotWaitForARunningOne) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    FakeTransmission slow([&](const std::string&, const Json&) -> Json {
        // Only the first call blocks; std::exchange clears the flag, so later calls answer at
        // once.
        if (std::exchange(first, false)) {
            entered.set_value();
            released.wait();
        }
        return {
            {"torrents", {{{"hashString", "h"}, {"downloadDir", "/media"}, {"files", {file("A.mkv", 60 * MiB, 0)}}}}}};
    });
    std::atomic<int64_t> seconds{0};
    LibrarySync state(sync_settings(slow.url()),
                      [&seconds] { return LibrarySync::Clock::time_point(std::chrono::seconds(seconds)); });
    // A forced sync on its own session in another thread, parked inside the daemon call until
    // released.
    auto running = std::async(std::launch::async, [&] {
        catalogue::Session own = catalogue->session();
        return state.sync(own, true);
    });
    // Waits until the forced sync is inside the daemon call.
    entered.get_future().wait();
    seconds = 10;                  // past the interval: only the running sync stops this one
    EXPECT_EQ(state.sync(db), 0);  // at once, without waiting for the running sync
    // The skipped sync never reached the daemon.
    EXPECT_EQ(slow.calls().size(), 1u);
    release.set_value();
    EXPECT_EQ(running.get(), 1);
    EXPECT_EQ(item_count(), 1);
}

}  // namespace
}  // namespace vidloom::torrents
