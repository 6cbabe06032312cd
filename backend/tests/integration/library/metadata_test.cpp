/*
 * Tests TMDBClient against one in-process fake HTTP service that answers both as TMDB under /3 and
 * as the account relay under /v1/tmdb. The fixture's SetUp registers default routes, configure
 * builds Settings whose tmdb_base points at the fake's /3 and whose cloud_base is the given relay
 * base, and with_key copies those settings with an API key added. configure has to run before
 * with_key, because with_key copies whatever settings holds at that moment. The tests check which
 * endpoint a client picks from its key and relay token, what it sends, when it is disabled, how
 * failures and refusals stop it, and how answers are read into records. The last test covers the
 * helpers that shape cast and genre lists.
 */
#include "library/metadata.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "catalogue/db.h"
#include "catalogue/sqlite.h"
#include "core/config.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_dir.h"

using vidloom::testing::unused_loopback_port;

namespace vidloom::library {
namespace {

using nlohmann::json;
using vidloom::testing::FakeHttpService;

// One fake stands for both TMDB (under /3) and the relay (under /v1/tmdb).
class MetadataTest : public ::testing::Test {
protected:
    // Default routes: both movie search paths answer one hit with an id and a title, TV search
    // answers no results, and movie details answer 500. Tests that need other answers clear the
    // fake or register more routes.
    void SetUp() override {
        auto results = [](const http::Request&) {
            return http::Response::json({{"results", json::array({{{"id", 1}, {"title", "Hit"}}})}});
        };
        fake.on("GET", "/3/search/movie", results);
        fake.on("GET", "/v1/tmdb/search/movie", results);
        fake.on("GET", "/3/search/tv", [](const http::Request&) {
            return http::Response::json({{"results", json::array()}});
        });
        // The 500 here is what makes movie_details come back absent in
        // EmptyResultsAndFailuresAreAbsent.
        fake.on("GET", "/3/movie/{id:int}", [](const http::Request&) { return http::Response::json(500, {}); });
    }
    // An empty cloud_base leaves the client no relay, even with a token, as
    // DisabledClientsSendNothing shows. The language is set to fr-FR so the tests can check that
    // it is forwarded in both modes.
    void configure(const std::string& cloud_base) {
        config::Settings s;
        s.data_dir = dir.path();
        s.database_url = dir / "vidloom.db";
        // Direct TMDB requests go under /3 of the fake, while relay requests go under /v1/tmdb of
        // cloud_base, which is the fake's root when it is passed as the base.
        s.tmdb_base = fake.base_url() + "/3";
        s.cloud_base = cloud_base;
        s.tmdb_language = "fr-FR";
        settings = s;
    }
    // The settings with this API key.
    config::Settings with_key(const std::string& key) const {
        config::Settings s = settings;
        s.tmdb_api_key = key;
        return s;
    }
    config::Settings settings;
    vidloom::testing::TempDir dir;
    FakeHttpService fake;
};

// With both a key and a relay token, the key wins: has_relay is false, the request goes to the /3
// path, and no Authorization header is sent.
TEST_F(MetadataTest, KeyModeGoesDirectEvenWhenSignedIn) {
    configure(fake.base_url());
    TMDBClient client(with_key("the-key"), std::string("relay-token"));
    EXPECT_TRUE(client.enabled());
    EXPECT_FALSE(client.has_relay());
    ASSERT_TRUE(client.search_movie("Hit", 1999).has_value());
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/3/search/movie");
    // The key, the language, the query and the year each travel exactly once as query parameters.
    EXPECT_EQ(sent[0].query_values("api_key"), std::vector<std::string>{"the-key"});
    EXPECT_EQ(sent[0].query_values("language"), std::vector<std::string>{"fr-FR"});
    EXPECT_EQ(sent[0].query_values("query"), std::vector<std::string>{"Hit"});
    EXPECT_EQ(sent[0].query_values("year"), std::vector<std::string>{"1999"});
    EXPECT_FALSE(sent[0].header("authorization").has_value());
}

TEST_F(MetadataTest, RelayModeUsesTheProxyWithTheSessionToken) {
    configure(fake.base_url());
    // An empty key, together with a token and a non-empty relay base, selects relay mode.
    TMDBClient client(with_key(""), std::string("relay-token"));
    EXPECT_TRUE(client.enabled());
    EXPECT_TRUE(client.has_relay());
    ASSERT_TRUE(client.search_movie("Hit", 0).has_value());
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/tmdb/search/movie");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer relay-token");
    // The relay gets no api_key parameter, because the bearer token stands in for it.
    EXPECT_TRUE(sent[0].query_values("api_key").empty());
    EXPECT_TRUE(sent[0].query_values("year").empty());  // year 0 is no year
    EXPECT_EQ(sent[0].query_values("language"), std::vector<std::string>{"fr-FR"});
}

TEST_F(MetadataTest, DisabledClientsSendNothing) {
    configure(fake.base_url());
    // Two clients have a relay base but no usable token: one gets none, the other an empty string.
    TMDBClient no_token(with_key(""), std::nullopt);
    TMDBClient empty_token(with_key(""), std::string(""));
    // This resets settings with an empty relay base. Only no_relay is built afterwards, so it
    // alone has a token but nowhere to send it.
    configure("");
    TMDBClient no_relay(with_key(""), std::string("relay-token"));
    // A disabled client answers absent for searches and details alike, and the check after the
    // loop shows that none of them sent a request.
    for (TMDBClient* client : {&no_token, &empty_token, &no_relay}) {
        EXPECT_FALSE(client->enabled());
        EXPECT_FALSE(client->search_movie("Hit").has_value());
        EXPECT_FALSE(client->tv_details(1).has_value());
    }
    EXPECT_TRUE(fake.requests().empty());
}

// server_cloud_token reads the token from the catalogue's server_auth table. Before any row exists
// it gives no token, so a client without a key is disabled.
TEST_F(MetadataTest, TokenIsReadFromTheCatalogue) {
    configure(fake.base_url());
    const auto catalogue = catalogue::Catalogue::open(dir / "vidloom.db");
    catalogue::Session db = catalogue->session();
    EXPECT_FALSE(TMDBClient(settings, server_cloud_token(db)).enabled());
    {
        // The row is written through a separate raw connection. The session opened earlier then
        // sees the token on its next call.
        auto c = catalogue::Connection::open((dir / "vidloom.db").string(), false);
        c.exec("INSERT INTO server_auth (id, email, token) VALUES (1, 'a@b.c', 'stored-token')");
    }
    EXPECT_EQ(server_cloud_token(db), std::optional<std::string>("stored-token"));
    EXPECT_TRUE(TMDBClient(settings, server_cloud_token(db)).has_relay());
}

// The client has a key and no relay. An empty result list, a 500 answer, and the episode route the
// fake never registered (a 404) all come back absent rather than as errors.
TEST_F(MetadataTest, EmptyResultsAndFailuresAreAbsent) {
    configure("");
    TMDBClient client(with_key("k"), std::nullopt);
    EXPECT_FALSE(client.search_tv("Nothing").has_value());
    EXPECT_FALSE(client.movie_details(1).has_value());     // 500
    EXPECT_FALSE(client.tv_episode(1, 1, 1).has_value());  // 404
    client.close();
    // settings is changed through a reference, so the with_key call that follows copies the new,
    // unreachable base.
    config::Settings& s = settings;
    // A loopback port the test expects no listener on, so the connection is refused and the search
    // is absent.
    s.tmdb_base = "http://127.0.0.1:9/3";
    TMDBClient refused(with_key("k"), std::nullopt);
    EXPECT_FALSE(refused.search_movie("Hit").has_value());
}

TEST_F(MetadataTest, GivesUpAfterThreeTransportOr5xxFailuresInARow) {
    configure("");
    struct Case {
        const char* name;
        std::vector<int> statuses;  // what the service answers, in turn
        // Counts how many of the 8 search_movie calls reached the fake. Once the client has given
        // up, its later calls send nothing.
        size_t requests_sent;       // of 8 lookups
    };
    const Case cases[] = {
        {"down from the start", {503, 500, 502}, 3},
        {"a success in between starts the count again", {500, 500, 200, 500, 500, 200, 500, 500}, 8},
        // Not found and rate limited come from a service that is up.
        {"4xx answers are no failure", {404, 429, 404, 429, 404, 429, 404, 429}, 8},
        {"late failures", {200, 200, 500, 500, 500}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear();
        // Picks the case's status by request number. Past the end of the list, the fake answers
        // 200 with one hit.
        std::atomic<size_t> turn{0};
        fake.on("GET", "/3/search/movie", [&](const http::Request&) {
            const size_t i = turn++;
            const int status = i < c.statuses.size() ? c.statuses[i] : 200;
            if (status != 200) return http::Response::json(status, json::object());
            return http::Response::json({{"results", json::array({{{"id", 1}}})}});
        });
        TMDBClient client(with_key("k"), std::nullopt);
        for (int i = 0; i < 8; ++i) client.search_movie("Hit");
        EXPECT_EQ(fake.requests_to("/3/search/movie").size(), c.requests_sent);
        // gave_up is true exactly when fewer than all 8 lookups were sent.
        EXPECT_EQ(client.gave_up(), c.requests_sent < 8);
    }

    // Nobody listening: refused connections count the same.
    config::Settings& s = settings;
    // unused_loopback_port gives a port with nothing listening, so each lookup fails at the
    // transport. After two failures the client is still trying, and the third failure in a row
    // makes it give up, just as with 5xx answers.
    s.tmdb_base = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/3";
    TMDBClient client(with_key("k"), std::nullopt);
    client.search_movie("Hit");
    client.search_movie("Hit");
    EXPECT_FALSE(client.gave_up());
    client.search_movie("Hit");
    EXPECT_TRUE(client.gave_up());
}

// A 401 or 403 on the first lookup marks the client refused and stops every later lookup. trouble
// then names which credential failed and what to do about it.
TEST_F(MetadataTest, ARefusedKeyOrSessionStopsLookupsAndSaysWhy) {
    configure(fake.base_url());
    struct Case {
        const char* name;
        std::string key;
        int status;
        std::string path;
        std::string trouble;
    };
    const Case cases[] = {
        {"key refused", "bad-key", 401, "/3/search/movie", "TMDB refused the API key (HTTP 401): check TMDB_API_KEY"},
        {"session refused", "", 401, "/v1/tmdb/search/movie",
         "the account relay refused the server's session (HTTP 401): sign in again"},
        {"session forbidden", "", 403, "/v1/tmdb/search/movie",
         "the account relay refused the server's session (HTTP 403): sign in again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear();
        fake.on("GET", c.path, [&](const http::Request&) {
            return http::Response::json(c.status, {{"status_code", 7}, {"status_message", "Invalid API key"}});
        });
        // Every case uses the same token. The key picks the route: a non-empty key goes direct to
        // /3, and an empty key goes to the relay path the case registers.
        TMDBClient client(with_key(c.key), std::string("relay-token"));
        // No trouble is reported before any lookup has been refused.
        EXPECT_FALSE(client.trouble());
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(client.search_movie("Hit").has_value());
        // Only the first of the five lookups reached the fake.
        EXPECT_EQ(fake.requests().size(), 1u);  // every later lookup would be refused the same way
        EXPECT_TRUE(client.refused());
        EXPECT_EQ(client.trouble(), c.trouble);
    }
}

// Lookups come back as the records the scanner writes from: every field from its own TMDB key, numbers TMDB writes
// as reals taken whole, missing fields empty, and a show without a numeric id no show at all.
TEST_F(MetadataTest, LookupsAreReadIntoRecords) {
    // An empty relay base, so the key-mode client talks to /3 only.
    configure("");
    const json cast = json::array({{{"name", "Tom"}, {"character", "Vincent"}, {"id", 9}}});
    fake.on("GET", "/3/movie/{id:int}", [&](const http::Request&) {
        // runtime is sent as the real 120.0 to check that it is read as the whole number 120.
        return http::Response::json({{"id", 5},
                                     {"title", "Collateral"},
                                     {"overview", "A night."},
                                     {"poster_path", "/p.jpg"},
                                     {"backdrop_path", "/b.jpg"},
                                     {"release_date", "2004-08-06"},
                                     {"runtime", 120.0},
                                     {"vote_average", 7.5},
                                     {"genres", json::array({{{"name", "Crime"}}})},
                                     {"credits", {{"cast", cast}}}});
    });
    fake.on("GET", "/3/search/tv", [](const http::Request& request) {
        // Only the query "Dark" gets a numeric id. Any other query gets the id as the string "7",
        // which search_tv must treat as no show at all.
        const bool numbered = request.query_values("query") == std::vector<std::string>{"Dark"};
        return http::Response::json(
            {{"results", json::array({{{"id", numbered ? json(7) : json("7")}, {"name", "Dark"}}})}});
    });
    fake.on("GET", "/3/tv/{id:int}", [&](const http::Request&) {
        // A null poster_path and a missing backdrop_path both come out as nullopt. The integer
        // vote_average 8 is read as the rating 8.0.
        return http::Response::json({{"id", 7},
                                     {"name", "Dark"},
                                     {"poster_path", nullptr},
                                     {"vote_average", 8},
                                     {"genres", json::array({{{"name", "Drama"}}, {{"name", "Mystery"}}})},
                                     {"credits", {{"cast", cast}}}});
    });
    fake.on("GET", "/3/tv/{id:int}/season/{season:int}/episode/{episode:int}", [](const http::Request&) {
        return http::Response::json({{"id", 70}, {"overview", "Jonas."}, {"air_date", "2017-12-01"}});
    });
    TMDBClient client(with_key("k"), std::nullopt);

    // The default fixture hit has only an id and a title. Absent fields come out as nullopt for
    // runtime and as the empty JSON array "[]" for genres and cast.
    const auto found = client.search_movie("Hit");  // the fixture's result: an id and a title
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, 1);
    EXPECT_EQ(found->title, "Hit");
    EXPECT_EQ(found->runtime, std::nullopt);
    EXPECT_EQ(found->genres, "[]");
    EXPECT_EQ(found->cast, "[]");

    const auto movie = client.movie_details(5);
    ASSERT_TRUE(movie.has_value());
    EXPECT_EQ(movie->id, 5);
    EXPECT_EQ(movie->title, "Collateral");
    EXPECT_EQ(movie->overview, "A night.");
    EXPECT_EQ(movie->poster_path, "/p.jpg");
    EXPECT_EQ(movie->backdrop_path, "/b.jpg");
    EXPECT_EQ(movie->release_date, "2004-08-06");
    EXPECT_EQ(movie->runtime, 120);
    EXPECT_EQ(movie->rating, 7.5);
    EXPECT_EQ(movie->genres, R"(["Crime"])");
    // Each cast entry keeps the name and the character, drops TMDB's person id, and gains a null
    // profile_path when TMDB sends none. The dump lists keys in sorted order.
    EXPECT_EQ(movie->cast, R"([{"character":"Vincent","name":"Tom","profile_path":null}])");

    ASSERT_TRUE(client.search_tv("Dark").has_value());
    EXPECT_EQ(client.search_tv("Dark")->id, 7);
    EXPECT_FALSE(client.search_tv("Dark with a text id").has_value());
    const auto show = client.tv_details(7);
    ASSERT_TRUE(show.has_value());
    EXPECT_EQ(show->id, 7);
    EXPECT_EQ(show->name, "Dark");
    EXPECT_EQ(show->poster_path, std::nullopt);
    EXPECT_EQ(show->backdrop_path, std::nullopt);
    EXPECT_EQ(show->rating, 8.0);
    EXPECT_EQ(show->genres, R"(["Drama","Mystery"])");
    // The same cast input yields the same serialized cast for a show as for a movie.
    EXPECT_EQ(show->cast, movie->cast);

    const auto episode = client.tv_episode(7, 1, 2);
    ASSERT_TRUE(episode.has_value());
    EXPECT_EQ(episode->id, 70);
    EXPECT_EQ(episode->overview, "Jonas.");
    EXPECT_EQ(episode->air_date, "2017-12-01");
    // The episode answer has no still_path, so the field is nullopt.
    EXPECT_EQ(episode->still_path, std::nullopt);
    // The request path is built from the show id, the season number and the episode number, in
    // that order.
    EXPECT_EQ(fake.requests_to("/3/tv/7/season/1/episode/2").size(), 1u);
}

TEST(MetadataHelpers, CastAndGenres) {
    json cast = json::array();
    // Thirty cast members, more than the default limit, numbered A0 to A29 in TMDB's order.
    for (int i = 0; i < 30; ++i) cast.push_back({{"name", "A" + std::to_string(i)}, {"character", "C"}, {"id", i}});
    const json credits = {{"cast", cast}};
    // With no limit given, cast_from_credits keeps the first twelve in TMDB order, so the first
    // entry is A0.
    const json twelve = cast_from_credits(credits);
    ASSERT_EQ(twelve.size(), 12u);
    EXPECT_EQ(twelve[0], json({{"name", "A0"}, {"character", "C"}, {"profile_path", nullptr}}));
    EXPECT_EQ(cast_from_credits(credits, 3).size(), 3u);
    // Credits without "cast", an empty object and null all give an empty array, not an error.
    EXPECT_EQ(cast_from_credits(json{{"crew", json::array()}}), json::array());
    EXPECT_EQ(cast_from_credits(json::object()), json::array());
    EXPECT_EQ(cast_from_credits(nullptr), json::array());

    // genre_names skips the entry with no name and the one with an empty name, and keeps the rest
    // in their order.
    const json details = {
        {"genres", json::array({{{"name", "Drama"}}, {{"id", 3}}, {{"name", ""}}, {{"name", "War"}}})}};
    EXPECT_EQ(genre_names(details), json::array({"Drama", "War"}));
    EXPECT_EQ(genre_names(json::object()), json::array());
    EXPECT_EQ(genre_names(json{{"title", "x"}}), json::array());
}

}  // namespace
}  // namespace vidloom::library
