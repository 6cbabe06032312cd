// Fixing a match by hand over the API: candidates, choosing one (kept by later scans), taking it back; against
// the real server and the local fake TMDB.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/fake_tmdb.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::library {
namespace {

using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::catalogue_rows;
using vidloom::testing::FakeTmdb;
using vidloom::testing::scan_and_wait;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// Registers the folder as a local source through the API and returns the id the server assigns.
// EXPECT_EQ lets the test go on after a non-200 answer, so that failure is reported first.
int64_t create_local(const ServerProcess& server, const TempDir& root) {
    auto r = api_call(server.port(), "POST", "/api/sources",
                      json{{"name", "Films"}, {"kind", "local"}, {"path", root.path().string()}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["id"].get<int64_t>();
}

// Reads media_items straight from the catalogue database rather than through the API, so the test
// sees stored columns such as matched and pinned. It returns null when no row has that relative
// path.
json row_of(const ServerProcess& server, const std::string& rel_path) {
    for (auto& row : catalogue_rows(server.data_dir(),
                                    "SELECT id, rel_path, title, tmdb_id, show_tmdb_id, matched, pinned, poster_path "
                                    "FROM media_items"))
        if (row["rel_path"] == rel_path) return row;
    return nullptr;
}

// Builds an item's API path from its row id: id 4 with "/match" gives
// "/api/library/items/4/match".
std::string item_path(const json& row, const std::string& rest = "") {
    return "/api/library/items/" + std::to_string(row["id"].get<int64_t>()) + rest;
}

TEST(FixAMatch, APinnedMovieSurvivesRescansAndUnpinningMatchesAgain) {
    TempDir media;
    media.write("The.Matrix.1999.mkv", "m");
    // The misspelt name gives the scan nothing to match, which the assertion after the scan relies
    // on.
    media.write("Incepshun.2010.mkv", "i");
    FakeTmdb tmdb;
    // VIDLOOM_WATCH set to 0 keeps watching off, so the catalogue changes only through the
    // explicit scans. The key and base point lookups at the fake TMDB.
    ServerProcess server(
        {{"TMDB_API_KEY", "test-key"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}, {"VIDLOOM_WATCH", "0"}});
    const int64_t id = create_local(server, media);
    scan_and_wait(server.port(), id);
    const json typo = row_of(server, "Incepshun.2010.mkv");
    ASSERT_EQ(typo["matched"], 0);

    // Candidates default to the parsed title and year (which TMDB does not know), or search what is asked.
    auto r = api_call(server.port(), "GET", item_path(typo, "/candidates"));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // A search with no hits is an empty array, not an error.
    EXPECT_EQ(r.body, json::array());
    r = api_call(server.port(), "GET", item_path(typo, "/candidates?q=inception&year=2010"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::parse(R"([{"tmdb_id": 27205, "media_type": "movie", "title": "Inception", "year": 2010,
                                      "poster_path": "/inception.jpg", "overview": "Dreams within dreams."}])"));

    r = api_call(server.port(), "POST", item_path(typo, "/match"), json{{"tmdb_id", 27205}, {"media_type", "movie"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["title"], "Inception");
    EXPECT_EQ(r.body["poster_path"], "/inception.jpg");

    // A wrong automatic match pinned to another film stays so through a rescan.
    const json matrix = row_of(server, "The.Matrix.1999.mkv");
    ASSERT_EQ(matrix["tmdb_id"], 603);
    // This match sends no media_type, and the server still accepts it for a movie item. The Matrix
    // is pinned to the wrong film on purpose, so the rescan shows that a pin wins over the
    // automatic match by name.
    ASSERT_EQ(api_call(server.port(), "POST", item_path(matrix, "/match"), json{{"tmdb_id", 27205}}).status, 200);
    scan_and_wait(server.port(), id);
    EXPECT_EQ(row_of(server, "The.Matrix.1999.mkv")["tmdb_id"], 27205);
    EXPECT_EQ(row_of(server, "The.Matrix.1999.mkv")["pinned"], 1);
    EXPECT_EQ(row_of(server, "Incepshun.2010.mkv")["title"], "Inception");

    // Unpinned, it is matched again from its own name.
    r = api_call(server.port(), "DELETE", item_path(matrix, "/match"));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["title"], "The Matrix");
    EXPECT_EQ(row_of(server, "The.Matrix.1999.mkv")["pinned"], 0);
    EXPECT_EQ(row_of(server, "The.Matrix.1999.mkv")["tmdb_id"], 603);

    // Refusals.
    struct Case {
        const char* name;
        std::string method, target;
        std::optional<json> body;
        int status;
        json detail;
    };
    // Id 999 relies on the catalogue holding only the two rows this test created. Asking for a tv
    // entry on a movie item is a 400, not a 404.
    const Case cases[] = {
        {"unknown item", "GET", "/api/library/items/999/candidates", std::nullopt, 404, "item not found"},
        {"unknown item match", "POST", "/api/library/items/999/match", json{{"tmdb_id", 603}}, 404, "item not found"},
        {"unknown tmdb id", "POST", item_path(matrix, "/match"), json{{"tmdb_id", 999999}}, 404,
         "TMDB entry not found"},
        {"a movie is not a show", "POST", item_path(matrix, "/match"), json{{"tmdb_id", 1396}, {"media_type", "tv"}},
         400, "this item is a movie: choose a movie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = api_call(server.port(), c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.dump();
        EXPECT_EQ(r.body["detail"], c.detail);
    }
    // A body without tmdb_id is refused with 422. The unchanged tmdb_id shows that none of the
    // refusals altered the row.
    r = api_call(server.port(), "POST", item_path(matrix, "/match"), json{{"media_type", "movie"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(row_of(server, "The.Matrix.1999.mkv")["tmdb_id"], 603);
}

TEST(FixAMatch, AShowChosenForOneEpisodeTakesTheWholeShowAndItsNewEpisodes) {
    TempDir media;
    media.write("BB.S01E01.mkv", "1");
    media.write("BB.S01E02.mkv", "2");
    FakeTmdb tmdb;
    ServerProcess server(
        {{"TMDB_API_KEY", "test-key"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}, {"VIDLOOM_WATCH", "0"}});
    const int64_t id = create_local(server, media);
    scan_and_wait(server.port(), id);
    const json first = row_of(server, "BB.S01E01.mkv");
    ASSERT_EQ(first["matched"], 0);
    // The query is URL-encoded in the request target.
    auto r = api_call(server.port(), "GET", item_path(first, "/candidates?q=Breaking%20Bad"));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.body[0]["tmdb_id"], 1396);
    EXPECT_EQ(r.body[0]["media_type"], "tv");

    ASSERT_EQ(api_call(server.port(), "POST", item_path(first, "/match"), json{{"tmdb_id", 1396}, {"media_type", "tv"}})
                  .status,
              200);
    // Both episodes are checked, though only the first was matched by hand.
    for (const char* path : {"BB.S01E01.mkv", "BB.S01E02.mkv"}) {
        SCOPED_TRACE(path);
        const json row = row_of(server, path);
        EXPECT_EQ(row["show_tmdb_id"], 1396);
        EXPECT_EQ(row["title"], "Breaking Bad");
        EXPECT_EQ(row["pinned"], 1);
    }
    // The fake gives episode ids as 62085 + 100 + the episode number, so episode 2 is 62187. The
    // show id is kept in its own column.
    EXPECT_EQ(row_of(server, "BB.S01E02.mkv")["tmdb_id"], 62085 + 100 + 2);
    // A new episode of the same name joins the chosen show at the next scan.
    media.write("BB.S01E03.mkv", "3");
    scan_and_wait(server.port(), id);
    EXPECT_EQ(row_of(server, "BB.S01E03.mkv")["show_tmdb_id"], 1396);
    // Episode 3 gives 62188 by the same scheme.
    EXPECT_EQ(row_of(server, "BB.S01E03.mkv")["tmdb_id"], 62085 + 100 + 3);
}

TEST(FixAMatch, LookupsOffAnswer503) {
    TempDir media;
    media.write("Film.2010.mkv", "f");
    // There is no TMDB_API_KEY and no relay sign-in, so metadata lookups are off.
    ServerProcess server(std::map<std::string, std::string>{{"VIDLOOM_WATCH", "0"}});
    const int64_t id = create_local(server, media);
    scan_and_wait(server.port(), id);
    const json row = row_of(server, "Film.2010.mkv");
    for (const auto& [method, rest] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/candidates"}, {"POST", "/match"}, {"DELETE", "/match"}}) {
        SCOPED_TRACE(method + rest);
        // Only POST sends a body, and it carries a tmdb_id, so this answer is not the 422 that a
        // body without one gets.
        auto r = api_call(server.port(), method, item_path(row, rest),
                          method == "POST" ? std::optional(json{{"tmdb_id", 603}}) : std::nullopt);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body["detail"],
                  "metadata lookups are off: set TMDB_API_KEY or sign the server in to the account relay");
    }
}

}  // namespace
}  // namespace vidloom::library
