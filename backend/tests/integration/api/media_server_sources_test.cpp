// A Jellyfin catalogue imported through the API: created, tested and scanned like any source, its items listed
// and played from the media server's own URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/api_call.h"
#include "support/fake_http.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::scan_and_wait;
using Json = nlohmann::ordered_json;
using vidloom::testing::FakeHttpService;
using vidloom::testing::ServerProcess;

TEST(MediaServerSourcesApi, JellyfinCatalogueIsImportedListedAndPlayedFromTheServer) {
    // The token must never appear in an API answer or in the server log; both are checked below.
    const std::string token = "jf-secret-7f3a";
    // Atomics, because the handlers run on the fake service's own threads while the test flips
    // these flags between scans.
    std::atomic<bool> with_movie{true};
    std::atomic<bool> broken{false};
    FakeHttpService jellyfin;  // after what its handlers read, so it stops before they go
    // A server-wide API key: the token has no user of its own.
    jellyfin.on("GET", "/Users/Me", [](const http::Request&) { return http::Response::json(401, Json::object()); });
    // After the 401 for the current user, the server falls back to this list. The first id here is
    // the one that the test message shortens and the items path uses.
    jellyfin.on("GET", "/Users", [](const http::Request&) {
        return http::Response::json(Json::array({{{"Id", "4f1c9e2ab7d04c55"}}}));
    });
    jellyfin.on("GET", "/System/Info/Public", [](const http::Request&) {
        return http::Response::json(Json{{"ServerName", "Den"}, {"Version", "10.9.1"}});
    });
    // {uid} matches any user id. broken turns the answer into a 502 HTML page, and with_movie
    // decides whether the movie is listed. TotalRecordCount equals the number of items, so one
    // page holds everything.
    jellyfin.on("GET", "/Users/{uid}/Items", [&](const http::Request&) {
        if (broken) return http::Response::text(502, "<html>bad gateway</html>", "text/html");
        Json items = Json::array();
        if (with_movie)
            items.push_back({{"Id", "m1"},
                             {"Name", "Heat"},
                             {"Type", "Movie"},
                             {"ProductionYear", 1995},
                             {"MediaSources", Json::array({{{"Container", "MKV"}, {"Size", 7000}}})},
                             {"RunTimeTicks", 102000000000LL}});
        items.push_back({{"Id", "e1"},
                         {"Name", "Pilot"},
                         {"Type", "Episode"},
                         {"SeriesName", "Breaking Bad"},
                         {"ParentIndexNumber", 1},
                         {"IndexNumber", 1},
                         {"MediaSources", Json::array({{{"Container", "mp4"}, {"Size", 500}}})}});
        return http::Response::json(Json{{"Items", items}, {"TotalRecordCount", items.size()}});
    });

    ServerProcess server;
    // The answer reports has_token as true but must not echo the token itself.
    auto created =
        api_call(server.port(), "POST", "/api/sources",
                 json{{"name", "Den"}, {"kind", "jellyfin"}, {"url", jellyfin.base_url()}, {"token", token}});
    ASSERT_EQ(created.status, 200) << created.body.dump();
    EXPECT_EQ(created.body["has_token"], true);
    EXPECT_EQ(created.body.dump().find(token), std::string::npos);
    const int64_t id = created.body["id"];

    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body,
              json({{"ok", true}, {"message", "connected to Den 10.9.1 (user 4f1c9e2a…)"}}));

    // On the first scan both items are found, added and counted as matched.
    EXPECT_EQ(scan_and_wait(server.port(), id), json({{"state", "done"}, {"found", 2}, {"added", 2}, {"matched", 2}}));
    // The first items request went to the user taken from the list and carried the token in the
    // X-Emby-Token header.
    const auto page = jellyfin.requests_to("/Users/4f1c9e2ab7d04c55/Items").at(0);
    EXPECT_EQ(page.header("X-Emby-Token"), token);

    auto movies = api_call(server.port(), "GET", "/api/library/movies").body;
    ASSERT_EQ(movies.size(), 1u) << movies.dump();
    EXPECT_EQ(movies[0]["title"], "Heat");
    EXPECT_EQ(movies[0]["year"], 1995);
    // The server's "MKV" container is stored in lower case.
    EXPECT_EQ(movies[0]["container"], "mkv");
    // Poster and stream URLs point at the media server itself, with the token passed as the
    // api_key query parameter.
    EXPECT_EQ(movies[0]["poster_path"], jellyfin.base_url() + "/Items/m1/Images/Primary?api_key=" + token);
    const int64_t movie_id = movies[0]["id"];

    auto play = api_call(server.port(), "GET", "/api/playback/" + std::to_string(movie_id));
    ASSERT_EQ(play.status, 200) << play.body.dump();
    // Played directly from the media server, so there is no HLS URL.
    EXPECT_EQ(play.body["mode"], "direct");
    EXPECT_EQ(play.body["reason"], "served by jellyfin");
    EXPECT_EQ(play.body["direct_url"], jellyfin.base_url() + "/Videos/m1/stream?Static=true&api_key=" + token);
    EXPECT_EQ(play.body["hls_url"], nullptr);
    EXPECT_DOUBLE_EQ(play.body["duration"].get<double>(), 10200.0);

    auto shows = api_call(server.port(), "GET", "/api/library/shows").body;
    ASSERT_EQ(shows.size(), 1u) << shows.dump();
    EXPECT_EQ(shows[0]["episode_count"], 1);
    // Listed under the series, not the episode's own name, and opened by that name.
    EXPECT_EQ(shows[0]["title"], "Breaking Bad");
    const auto episodes = api_call(server.port(), "GET", "/api/library/shows/name:Breaking%20Bad/episodes").body;
    ASSERT_EQ(episodes.size(), 1u) << episodes.dump();
    EXPECT_EQ(episodes[0]["title"], "Pilot");

    // A walk that fails deletes nothing; a complete one drops what the server no longer has.
    broken = true;
    with_movie = false;
    // The failing scan ends in error and names the 502. The movie stays listed even though the
    // server would no longer return it.
    auto failed = scan_and_wait(server.port(), id);
    EXPECT_EQ(failed["state"], "error");
    EXPECT_NE(failed["error"].get<std::string>().find("502"), std::string::npos) << failed.dump();
    EXPECT_EQ(api_call(server.port(), "GET", "/api/library/movies").body.size(), 1u);
    broken = false;
    // The second scan finds only the episode. It adds nothing because that row is already stored,
    // and it drops the movie.
    EXPECT_EQ(scan_and_wait(server.port(), id), json({{"state", "done"}, {"found", 1}, {"added", 0}, {"matched", 1}}));
    EXPECT_TRUE(api_call(server.port(), "GET", "/api/library/movies").body.empty());

    EXPECT_EQ(server.log().find(token), std::string::npos) << "the access token reached the log";
}

TEST(MediaServerSourcesApi, UnreachableOrRefusingServersAnswerTestsWithTheirReason) {
    FakeHttpService plex;
    // The fake answers 401 at its root path, whatever the token.
    plex.on("GET", "/", [](const http::Request&) { return http::Response::json(401, Json::object()); });
    ServerProcess server;
    const auto created = api_call(server.port(), "POST", "/api/sources",
                                  json{{"name", "P"}, {"kind", "plex"}, {"url", plex.base_url()}, {"token", "bad"}});
    ASSERT_EQ(created.status, 200);
    const auto tested =
        api_call(server.port(), "POST", "/api/sources/" + std::to_string(created.body["id"].get<int64_t>()) + "/test");
    // A refused test is still an HTTP 200; the outcome is in ok and the reason is in error.
    EXPECT_EQ(tested.status, 200);
    EXPECT_EQ(tested.body["ok"], false);
    EXPECT_NE(tested.body["error"].get<std::string>().find("401"), std::string::npos) << tested.body.dump();
}

}  // namespace
}  // namespace vidloom::api
