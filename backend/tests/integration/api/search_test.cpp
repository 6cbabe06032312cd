// The library search over the API: the real server and rows written into its catalogue file, found by folded
// titles and ranked.
#include "api/search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/local_source_server.h"

namespace vidloom::api {
namespace {

using catalogue::MediaItem;
using nlohmann::json;
using vidloom::testing::api_call;

class SearchApi : public ::testing::Test, protected testing::LocalSourceServer {
protected:
    int64_t add(MediaItem row) {
        row.source_id = source_id;
        row.container = "mkv";
        row.rel_path = "file-" + std::to_string(next_path++) + ".mkv";
        return add_item(std::move(row));
    }

    int64_t movie(std::string parsed, std::optional<std::string> title = std::nullopt,
                  std::optional<int64_t> year = std::nullopt) {
        MediaItem m;
        m.media_type = "movie";
        m.parsed_title = std::move(parsed);
        m.title = std::move(title);
        m.matched = m.title.has_value();
        m.year = year;
        return add(std::move(m));
    }

    int64_t episode(std::string show, int64_t season, int64_t number, std::optional<std::string> title = std::nullopt) {
        MediaItem m;
        m.media_type = "episode";
        m.parsed_title = std::move(show);
        m.title = std::move(title);
        m.season = season;
        m.episode = number;
        return add(std::move(m));
    }

    json search(const std::string& query, int expected_status = 200) {
        const auto answer = api_call(server.port(), "GET", "/api/library/search" + query);
        EXPECT_EQ(answer.status, expected_status) << query << ": " << answer.raw.body;
        return answer.body;
    }

    // Each result as "<kind> <id>", a show as "show <title>".
    static std::vector<std::string> found(const json& results) {
        std::vector<std::string> out;
        for (const auto& r : results) {
            const std::string kind = r.at("kind");
            out.push_back(
                kind + " " +
                (kind == "show" ? r.at("title").get<std::string>() : std::to_string(r.at("id").get<int64_t>())));
        }
        return out;
    }

    static std::string as(const char* kind, int64_t id) { return std::string(kind) + " " + std::to_string(id); }

    int next_path = 0;
};

TEST_F(SearchApi, FindsFilmsShowsAndEpisodesRankedAndFolded) {
    const int64_t alien_later = movie("Alien", std::nullopt, 2030);
    const int64_t alien = movie("Alien", std::nullopt, 1979);
    const int64_t aliens = movie("Aliens");
    const int64_t amelie = movie("Amelie 2001", "Amélie", 2001);
    const int64_t amelie_poulain = movie("The Fabulous Destiny of Amelie Poulain");
    const int64_t amelie_returns = movie("AMELIE returns");
    const int64_t ete = movie("ete 85", "Été 85");
    const int64_t schindler = movie("Schindler’s List");
    const int64_t matrix = movie("The Matrix");
    const int64_t nation_2 = episode("Alien Nation", 1, 2);
    const int64_t nation_1 = episode("Alien Nation", 1, 1);
    const int64_t nation_s2 = episode("alien nation", 2, 1);
    // An episode imported from a media server: its own name, its show's name as the parsed title.
    const int64_t pilot = episode("Lost", 1, 1, "Pilot");

    struct Case {
        const char* query;  // percent-encoded
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Exact titles first (equal titles by year), then titles that begin with the query ("alien nation" sorts
        // before "aliens"), then titles with every word.
        {"alien", {as("movie", alien), as("movie", alien_later), "show Alien Nation", as("movie", aliens)}},
        {"amelie", {as("movie", amelie), as("movie", amelie_returns), as("movie", amelie_poulain)}},
        {"AM%C3%89LIE%20poulain", {as("movie", amelie_poulain)}},
        {"%C3%89T%C3%89", {as("movie", ete)}},
        {"ete%2085", {as("movie", ete)}},
        {"schindlers", {as("movie", schindler)}},
        {"list%20schindler's", {as("movie", schindler)}},
        {"mat", {as("movie", matrix)}},
        {"atrix", {}},
        {"zzz", {}},
        // Episodes by their show and code: the show's title counts, the code narrows.
        {"alien%20nation%20s01e02", {as("episode", nation_2)}},
        {"Alien%20Nation%201x01", {as("episode", nation_1)}},
        {"alien%20nation%20s1", {as("episode", nation_1), as("episode", nation_2)}},
        {"nation%20S02", {as("episode", nation_s2)}},
        // An episode with a name of its own is found by it, its show by the show's name.
        {"pilot", {as("episode", pilot)}},
        {"lost", {"show Lost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(found(search(std::string("?q=") + c.query)), c.expected);
    }
}

TEST_F(SearchApi, AnswersCarryTheKindAndTheRecordsOfTheListings) {
    const int64_t film = movie("Heat", "Heat", 1995);
    MediaItem matched;
    matched.media_type = "episode";
    matched.parsed_title = "Heat Wave";
    matched.title = "Heat Wave";
    matched.show_tmdb_id = 77;
    matched.matched = true;
    matched.poster_path = "/wave.jpg";
    matched.season = 1;
    matched.episode = 1;
    add(matched);
    MediaItem second = matched;
    second.title.reset();
    second.matched = false;
    second.poster_path.reset();
    second.episode = 2;
    add(second);

    const auto answer = api_call(server.port(), "GET", "/api/library/search?q=heat");
    ASSERT_EQ(answer.status, 200) << answer.raw.body;
    const auto results = nlohmann::ordered_json::parse(answer.raw.body);
    ASSERT_EQ(results.size(), 2u) << results.dump();
    // The film, as the movie listing gives it, led by its kind.
    std::vector<std::string> keys;
    for (const auto& [key, value] : results[0].items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "kind");
    EXPECT_EQ(results[0]["kind"], "movie");
    EXPECT_EQ(results[0]["id"], film);
    auto without_kind = results[0];
    without_kind.erase("kind");
    EXPECT_EQ(without_kind, nlohmann::ordered_json::parse(
                                api_call(server.port(), "GET", "/api/library/items/" + std::to_string(film)).raw.body));
    // The show, as the shows listing groups it: the matched episode represents both rows.
    auto show = results[1];
    EXPECT_EQ(show["kind"], "show");
    show.erase("kind");
    const auto shows = nlohmann::ordered_json::parse(api_call(server.port(), "GET", "/api/library/shows").raw.body);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(show, shows[0]);
    EXPECT_EQ(show["episode_count"], 2);
    EXPECT_EQ(show["poster_path"], "/wave.jpg");
}

TEST_F(SearchApi, BlankQueriesFindNothingAndTheLimitBoundsTheAnswer) {
    for (int i = 0; i < 5; ++i) movie("Star " + std::to_string(i));
    for (const char* query : {"", "?q=", "?q=%20%20", "?q=-%20!"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(search(query), json::array());
    }
    EXPECT_EQ(search("?q=star").size(), 5u);
    auto first_two = found(search("?q=star"));
    first_two.resize(2);
    EXPECT_EQ(found(search("?q=star&limit=2")), first_two);
    EXPECT_EQ(search("?q=star&limit=0"), json::array());
    EXPECT_EQ(search("?q=star&limit=-1").size(), 5u);
    const json refused = search("?q=star&limit=many", 422);
    EXPECT_EQ(refused["detail"][0]["loc"], json({"query", "limit"}));
}

TEST_F(SearchApi, SeesWhatIsAddedAndRenamedSinceTheLastSearch) {
    const int64_t first = movie("Solaris");
    EXPECT_EQ(found(search("?q=solaris")), std::vector<std::string>{as("movie", first)});
    // Written by another program straight into the file: the next search sees it.
    const int64_t second = movie("Solaris", std::nullopt, 2002);
    EXPECT_EQ(found(search("?q=solaris")), (std::vector<std::string>{as("movie", first), as("movie", second)}));
    auto row = db.item(first);
    ASSERT_TRUE(row);
    row->title = "Stalker";
    row->matched = true;
    db.update(*row, {&MediaItem::title, &MediaItem::matched});
    db.commit();
    EXPECT_EQ(found(search("?q=solaris")), std::vector<std::string>{as("movie", second)});
    EXPECT_EQ(found(search("?q=stalker")), std::vector<std::string>{as("movie", first)});
    // Watch progress is read as it is now, though it does not make the titles change.
    row->position_seconds = 42.0;
    db.update(*row, {&MediaItem::position_seconds});
    db.commit();
    EXPECT_EQ(search("?q=stalker")[0]["position_seconds"], 42.0);
    db.delete_item(second);
    db.commit();
    EXPECT_EQ(search("?q=solaris"), json::array());
}

}  // namespace
}  // namespace vidloom::api
