// Browsing the library over the API: the real server, its catalogue file, and a local Transmission stand-in whose
// downloads the listings take in.
#include "api/library.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_transmission.h"
#include "support/local_source_server.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/transmission_daemon.h"

namespace vidloom::api {
namespace {

using catalogue::MediaItem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::FakeTransmission;
using vidloom::testing::ServerProcess;

using vidloom::testing::MiB;

// Fixture that joins the fake daemon's torrent listing with a running server and its catalogue.
// Tests get set_torrents and daemon from TorrentListing, and server, media, source_id and add_item
// from LocalSourceServer.
class LibraryApi : public ::testing::Test, protected testing::TorrentListing, protected testing::LocalSourceServer {
protected:
    // Base classes are built in the order they are listed, so TorrentListing's daemon already
    // exists when its URL is handed to the server that LocalSourceServer starts here.
    LibraryApi() : LocalSourceServer({{"TRANSMISSION_URL", daemon.url()}}) {}

    // Files each row under the fixture's source and returns the id that add_item reports. A row
    // without a path gets a distinct one from the counter ("file-0.mkv", "file-1.mkv", …), so
    // tests only set the fields they check and no two rows share an empty path.
    int64_t add(MediaItem row) {
        row.source_id = source_id;
        if (row.rel_path.empty()) row.rel_path = "file-" + std::to_string(next_path++) + ".mkv";
        return add_item(std::move(row));
    }

    // Builds an unsaved movie row that counts as matched exactly when a title is given. For
    // example, movie("Parsed Name", "Alpha") is matched, and it sorts and is found under "Alpha",
    // not under its parsed title.
    MediaItem movie(std::string parsed, std::optional<std::string> title = std::nullopt) {
        MediaItem m;
        m.media_type = "movie";
        m.container = "mkv";
        m.parsed_title = std::move(parsed);
        m.title = std::move(title);
        m.matched = m.title.has_value();
        return m;
    }

    // Builds an unsaved episode row with no container and matched left at its default. A null show
    // id makes the server group, open and chain the row by name instead of by id, as
    // ShowsEpisodesAndNextEpisode checks.
    MediaItem episode(std::string parsed, std::optional<int64_t> show, std::optional<int64_t> season,
                      std::optional<int64_t> number) {
        MediaItem m;
        m.media_type = "episode";
        m.parsed_title = std::move(parsed);
        m.show_tmdb_id = show;
        m.season = season;
        m.episode = number;
        return m;
    }

    // Uses EXPECT rather than ASSERT, so a wrong status is reported with the target and raw body,
    // and the caller still gets whatever body came back.
    json get(const std::string& target, int expected_status = 200) {
        const auto answer = api_call(server.port(), "GET", target);
        EXPECT_EQ(answer.status, expected_status) << target << ": " << answer.raw.body;
        return answer.body;
    }

    // at throws when a row has no "id", so a malformed answer fails the test instead of yielding a
    // default value.
    static std::vector<int64_t> ids(const json& list) {
        std::vector<int64_t> out;
        for (const auto& item : list) out.push_back(item.at("id").get<int64_t>());
        return out;
    }

    int next_path = 0;
};

TEST_F(LibraryApi, MoviesSearchSortAndIncludeDownloadsInProgress) {
    // Four movies, each with a generated path. Only the third has a title, which is what it sorts
    // and is searched by.
    const int64_t zulu = add(movie("Zulu"));
    const int64_t elan_upper = add(movie("Élan"));
    const int64_t matched = add(movie("Parsed Name", "Alpha"));
    const int64_t elan_lower = add(movie("élan"));
    add(episode("Alpha Show", std::nullopt, 1, 1));  // episodes are not movies
    // The fake daemon reports one 60 MiB torrent with 1 MiB done, inside the source's downloads
    // folder. The sync takes it in as a fifth movie whose parsed title comes from the file name.
    set_torrents(json::array(
        {{{"hashString", "f00d"},
          {"downloadDir", (media.path() / "downloads").string()},
          {"files", {{{"name", "Brave.2012.1080p.mkv"}, {"length", 60 * MiB}, {"bytesCompleted", MiB}}}}}}));

    // The listing asks the background sync to run and shows what it has written so far.
    json all;
    // The sync writes in the background, so the listing is polled until the fifth row appears
    // instead of being expected on the first answer.
    EXPECT_TRUE(vidloom::testing::eventually([&] {
        all = get("/api/library/movies");
        return all.size() == 5u;
    }));
    // Expected order: "Alpha" (title over parsed title), "Brave", "Zulu", then both accented rows,
    // which sort after Z here.
    ASSERT_EQ(all.size(), 5u) << all.dump();
    // "Élan" and "élan" compare equal and keep their id order.
    EXPECT_EQ(all[0]["id"], matched);
    EXPECT_EQ(all[1]["parsed_title"], "Brave");
    EXPECT_EQ(ids(all).at(2), zulu);
    EXPECT_EQ(ids(all).at(3), elan_upper);
    EXPECT_EQ(ids(all).at(4), elan_lower);
    // The download came in through the sync, flagged as downloading.
    EXPECT_EQ(all[1]["downloading"], true);
    EXPECT_EQ(all[1]["torrent_hash"], "f00d");
    EXPECT_EQ(all[1]["filename"], "Brave.2012.1080p.mkv");
    // Every field of the record, in order.
    std::vector<std::string> keys;
    // Reparses the raw body with ordered_json, which keeps keys in the order the server sent them;
    // plain json would sort them and hide that order.
    const auto ordered = nlohmann::ordered_json::parse(api_call(server.port(), "GET", "/api/library/movies").raw.body);
    for (const auto& [key, value] : ordered.at(0).items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "source_id",
                                              "media_type",
                                              "parsed_title",
                                              "title",
                                              "year",
                                              "season",
                                              "episode",
                                              "overview",
                                              "poster_path",
                                              "backdrop_path",
                                              "rating",
                                              "release_date",
                                              "runtime",
                                              "genres",
                                              "cast",
                                              "container",
                                              "filename",
                                              "matched",
                                              "downloading",
                                              "torrent_hash",
                                              "position_seconds",
                                              "duration_seconds",
                                              "watched"}));

    struct Case {
        const char* q;  // percent-encoded
        std::vector<int64_t> ids;
    };
    // A query matches anywhere in the name and ignores letter case, for the accented letter too.
    // It looks at the title when one is set and only otherwise at the parsed title, so "parsed"
    // finds nothing while "ALPHA" finds the matched row. An empty query lists everything in sorted
    // order. The id of the downloaded row is only known at run time, hence ids(all)[1].
    for (const Case& c :
         {Case{"%C3%89LAN", {elan_upper, elan_lower}}, Case{"lan", {elan_upper, elan_lower}}, Case{"ALPHA", {matched}},
          Case{"parsed", {}}, Case{"", {matched, ids(all)[1], zulu, elan_upper, elan_lower}}}) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(ids(get(std::string("/api/library/movies?q=") + c.q)), c.ids);
    }
}

TEST_F(LibraryApi, ShowsEpisodesAndNextEpisode) {
    // The only row of show 1396 with a title, poster and cast. The show's listing entry takes
    // those fields from it, although it is neither the first row added nor the first episode.
    MediaItem rep = episode("Breaking Bad", 1396, 1, 2);
    rep.matched = true;
    rep.title = "Breaking Bad";
    rep.poster_path = "/bb.jpg";
    // The cast is stored as a JSON string, and the show listing returns it parsed, as the check on
    // shows[1]["cast"][0]["name"] relies on.
    rep.cast = R"([{"name":"Bryan Cranston","character":"Walter White","profile_path":null}])";
    const int64_t bb_s1e1 = add(episode("Breaking Bad", 1396, 1, 1));
    const int64_t bb_s1e2 = add(rep);
    const int64_t bb_special = add(episode("Breaking Bad", 1396, 0, 1));
    // Same name in other letter case and no show id: listed as a show of its own, apart from the
    // 1396 group.
    const int64_t bb_loose = add(episode("breaking bad", std::nullopt, 2, 1));
    // Two case variants without an id merge into one show of two episodes.
    const int64_t elan1 = add(episode("Élan", std::nullopt, 1, 1));
    const int64_t elan2 = add(episode("élan", std::nullopt, 1, 2));
    // No season or episode number and a slash in the name, so the "name:" key has to carry a "/".
    const int64_t slash = add(episode("20/20", std::nullopt, std::nullopt, std::nullopt));
    const int64_t film = add(movie("Film"));

    // Rows with a show id group by that id, and rows without one group by name, ignoring case. The
    // 1396 group counts three episodes including the special; the movie is left out. Shows sort by
    // name, with "Breaking Bad" before "breaking bad" and the accented name last.
    const json shows = get("/api/library/shows");
    ASSERT_EQ(shows.size(), 4u) << shows.dump();
    EXPECT_EQ(shows[0]["title"], "20/20");
    EXPECT_EQ(shows[1]["title"], "Breaking Bad");
    EXPECT_EQ(shows[1]["show_tmdb_id"], 1396);
    EXPECT_EQ(shows[1]["poster_path"], "/bb.jpg");
    EXPECT_EQ(shows[1]["cast"][0]["name"], "Bryan Cranston");
    EXPECT_EQ(shows[1]["episode_count"], 3);
    EXPECT_EQ(shows[2]["title"], "breaking bad");
    EXPECT_EQ(shows[2]["show_tmdb_id"], nullptr);
    EXPECT_EQ(shows[3]["title"], "Élan");
    EXPECT_EQ(shows[3]["episode_count"], 2);

    struct Case {
        const char* key;  // as written in the path
        std::vector<int64_t> ids;
    };
    // A bare number is a show id; padding spaces and a plus sign around it are accepted. "name:"
    // matches every row of that name whatever its case or id, and the slash works raw or
    // percent-encoded. An unknown id, and one too large for 64 bits, give an empty list rather
    // than an error. Episodes come with season 0 first, then by season and episode.
    for (const Case& c : {
             Case{"1396", {bb_special, bb_s1e1, bb_s1e2}},
             Case{"%20%2B1396%20", {bb_special, bb_s1e1, bb_s1e2}},
             // The name ignores the show id: all four rows of that name.
             Case{"name:BREAKING%20BAD", {bb_special, bb_s1e1, bb_s1e2, bb_loose}},
             Case{"name:%C3%A9LAN", {elan1, elan2}},
             Case{"name:%C3%89lan", {elan1, elan2}},
             Case{"name:20/20", {slash}},
             Case{"name:20%2F20", {slash}},
             Case{"4242", {}},
             Case{"99999999999999999999", {}},
         }) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ids(get(std::string("/api/library/shows/") + c.key + "/episodes")), c.ids);
    }
    // Refused with 400: letters after the number, the prefix in another case (so "name:" itself is
    // case-sensitive), and a key that is only a space.
    for (const char* key : {"1396a", "Name:Elan", "%20"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(get(std::string("/api/library/shows/") + key + "/episodes", 400),
                  json({{"detail", "invalid show key"}}));
    }
    // Only the episodes route exists under a show key; a seasons path is not found.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/library/shows/1396/seasons").status, 404);

    EXPECT_EQ(get("/api/library/items/" + std::to_string(elan2))["parsed_title"], "élan");
    EXPECT_EQ(get("/api/library/items/999999", 404), json({{"detail", "item not found"}}));
    // A non-numeric item id fails validation with 422, and its detail names the path parameter
    // item_id.
    EXPECT_EQ(get("/api/library/items/abc", 422)["detail"][0]["loc"], json({"path", "item_id"}));

    // Specials first, then 1x01, 1x02; the end of the show and a movie have no next episode.
    EXPECT_EQ(get("/api/library/next/" + std::to_string(bb_special))["id"], bb_s1e1);
    EXPECT_EQ(get("/api/library/next/" + std::to_string(bb_s1e1))["id"], bb_s1e2);
    // s1e2 is the last row with id 1396. The season-2 row of the same name has no show id and is
    // not a candidate for an episode that has one.
    EXPECT_EQ(get("/api/library/next/" + std::to_string(bb_s1e2)), json(nullptr));
    EXPECT_EQ(get("/api/library/next/" + std::to_string(film)), json(nullptr));
    // Without a show id the candidates are the rows of the same name in any case, whatever their id.
    EXPECT_EQ(get("/api/library/next/" + std::to_string(elan1))["id"], elan2);
    // Going by name, the three 1396 rows are candidates too, but all of them come before season 2,
    // so nothing follows.
    EXPECT_EQ(get("/api/library/next/" + std::to_string(bb_loose)), json(nullptr));
    EXPECT_EQ(get("/api/library/next/999999", 404), json({{"detail", "item not found"}}));
    // 1.5 is not an integer id, so it gets the same 422 as a non-number.
    EXPECT_EQ(get("/api/library/next/1.5", 422)["detail"][0]["loc"], json({"path", "item_id"}));
}

TEST(LibraryApiHungDaemon, ListingsNeverWaitForTheDaemon) {
    // A daemon that takes every call and answers none until the test lets it.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
    // Each call counts itself in waiting and wakes the test, then blocks until released or until
    // 30 s pass. Only then does it answer with an empty torrent list.
    FakeTransmission daemon{[&](const std::string&, const json&) -> json {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        --waiting;
        return {{"torrents", json::array()}};
    }};
    ServerProcess server({{"TRANSMISSION_URL", daemon.url()}});
    // This first listing starts the background sync, whose daemon call then hangs in the handler.
    const auto first = api_call(server.port(), "GET", "/api/library/movies");
    EXPECT_EQ(first.status, 200);
    {
        std::unique_lock lock(mutex);
        // Waits up to 20 s for the sync to reach the daemon. Without this wait the listings below
        // could finish before the sync started and would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting > 0; }));
    }
    // The sync is inside the hung call now; listings still answer from the catalogue.
    for (const char* path : {"/api/library/movies", "/api/library/shows", "/api/library/movies?q=x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(api_call(server.port(), "GET", path).status, 200);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_GT(waiting, 0);  // still hung: nothing above waited for it
        // Releasing and notifying lets the hung handler return now, rather than holding up
        // teardown until its 30-second timeout.
        released = true;
    }
    changed.notify_all();
}

TEST(LibraryApiSyncOnListing, TheListingItselfCanRunTheSync) {
    testing::TorrentListing listing;
    // Setting VIDLOOM_SYNC_ON_LISTING to "1" makes the listing run the sync itself before it
    // answers. The torrent is set after the server starts but before the first listing.
    testing::LocalSourceServer served({{"TRANSMISSION_URL", listing.daemon.url()}, {"VIDLOOM_SYNC_ON_LISTING", "1"}});
    listing.set_torrents(
        json::array({{{"hashString", "beef"},
                      {"downloadDir", (served.media.path() / "downloads").string()},
                      {"files", {{{"name", "Heat.1995.mkv"}, {"length", 60 * MiB}, {"bytesCompleted", 0}}}}}}));
    // In place before the first answer, as listings did before the sync ran in the background.
    const auto answer = api_call(served.server.port(), "GET", "/api/library/movies");
    ASSERT_EQ(answer.status, 200);
    // One row on the very first answer, with no polling, so the sync finished before the response
    // was sent. A torrent with nothing downloaded yet is still listed.
    ASSERT_EQ(answer.body.size(), 1u) << answer.raw.body;
    EXPECT_EQ(answer.body[0]["torrent_hash"], "beef");
}

// Requests and the background sync share one client of the daemon: its session id is asked for once, not with a
// refused request before every call.
TEST(LibraryApiDaemonSession, TheServerLearnsTheDaemonsSessionIdOnce) {
    // session-get supplies the version that /api/torrents/status reports; every other method gets
    // an empty torrent list.
    FakeTransmission daemon{[](const std::string& method, const json&) -> json {
        if (method == "session-get") return {{"version", "4.0.5"}, {"download-dir", "/downloads"}};
        return {{"torrents", json::array()}};
    }};
    ServerProcess server({{"TRANSMISSION_URL", daemon.url()}});
    // Three rounds of the status, torrents and library endpoints, each of which reaches the
    // daemon.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(api_call(server.port(), "GET", "/api/torrents/status").body["transmission"]["version"], "4.0.5");
        EXPECT_EQ(api_call(server.port(), "GET", "/api/torrents").status, 200);
        EXPECT_EQ(api_call(server.port(), "GET", "/api/library/movies").status, 200);  // asks for a sync
    }
    // The daemon's RPC protocol refuses a request that lacks the current session id and hands the
    // id out in that refusal. requests_to counts every request to the RPC path, while calls counts
    // only those the handler answered, so the difference is the number of refusals.
    const size_t requests = daemon.service.requests_to(FakeTransmission::RPC_PATH).size();
    const size_t answered = daemon.calls().size();
    // At least the three status and three torrents requests were answered; the syncs the listings
    // ask for may add more.
    EXPECT_GE(answered, 6u);
    EXPECT_EQ(requests - answered, 1u);  // the one refusal that hands out the id
}

TEST(LibraryApiWithoutDaemon, ListsWhatTheCatalogueHolds) {
    // The daemon URL points at a loopback port with nothing listening, so every daemon call fails.
    ServerProcess server({{"TRANSMISSION_URL",
                           "http://127.0.0.1:" + std::to_string(vidloom::testing::unused_loopback_port()) + "/rpc"}});
    // Writes a row straight into the server's catalogue file and commits it, so the server can
    // list it without any scan.
    auto db = vidloom::testing::open_server_catalogue(server.data_dir());
    MediaItem row;
    row.source_id = 1;
    row.rel_path = "alone.mkv";
    row.media_type = "movie";
    row.parsed_title = "Alone";
    db.add(row);
    db.commit();
    const auto answer = api_call(server.port(), "GET", "/api/library/movies");
    ASSERT_EQ(answer.status, 200) << answer.raw.body;
    ASSERT_EQ(answer.body.size(), 1u);
    EXPECT_EQ(answer.body[0]["parsed_title"], "Alone");
    // With no episodes, the shows listing is an empty array rather than an error.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/library/shows").body, json::array());
}

}  // namespace
}  // namespace vidloom::api
