// Indexer management and torrent search over the API of the real server, with local fakes of Prowlarr, a Torznab
// feed and the Internet Archive.
#include "api/indexers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/fake_http.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::FakeHttpService;
using vidloom::testing::ServerProcess;

// The one answer the fake archive gives to every search. The search test expects it back as title
// "Film (2010)", size 700000, seeders taken from downloads (5), peers 0, and a link built from the
// identifier under the archive base.
const char* const ARCHIVE_ANSWER = R"({"response": {"docs": [
    {"identifier": "film_2010", "title": "Film", "year": "2010", "item_size": 700000, "downloads": 5}]}})";

// Each test starts its own server process and its own fakes, so every test begins with a catalogue
// holding only the archive row, id 1. The prowlarr fake gets its routes inside the test that uses
// it.
class IndexersApiTest : public ::testing::Test {
protected:
    IndexersApiTest() {
        // One fixed answer for every query, so the search result depends only on how the server
        // maps it and on the query it sends.
        archive.on("GET", "/advancedsearch.php",
                   [](const http::Request&) { return http::Response::text(200, ARCHIVE_ANSWER, "application/json"); });
    }

    // A Content-Type header is added only when there is a body; DELETE and the /test posts go out
    // without one.
    ApiAnswer call(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
        std::vector<std::string> headers;
        if (body) headers.push_back("Content-Type: application/json");
        return api_call(server.port(), method, target, body, headers);
    }

    // Returns the stored row with its assigned id. A status other than 200 is recorded as a
    // failure without stopping the test, so the caller still gets the body.
    json create(const json& body) {
        const auto r = call("POST", "/api/indexers", body);
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body;
    }

    FakeHttpService archive;
    FakeHttpService prowlarr;
    // archive is declared above server, so it is built first and its base URL exists when the
    // server's environment is filled.
    ServerProcess server{{{"VIDLOOM_ARCHIVE_BASE", archive.base_url()}}};
};

TEST_F(IndexersApiTest, CreateUpdateListAndDelete) {
    // A new catalogue holds the archive row only.
    auto listed = call("GET", "/api/indexers");
    ASSERT_EQ(listed.status, 200);
    // Comparing raw text pins the field order and shows the key is reported only as has_key.
    EXPECT_EQ(listed.raw.body,
              R"([{"id":1,"name":"Internet Archive","kind":"archive","url":"","enabled":true,"has_key":false}])");

    // Name and URL are sent with blanks around them; the answer shows both trimmed.
    const json made = create({{"name", "  My Prowlarr "},
                              {"kind", "prowlarr"},
                              {"url", " http://127.0.0.1:1/ "},
                              {"api_key", "the-secret-key"}});
    EXPECT_EQ(made["name"], "My Prowlarr");
    EXPECT_EQ(made["url"], "http://127.0.0.1:1/");
    EXPECT_EQ(made["has_key"], true);
    EXPECT_EQ(made["enabled"], true);
    // Blank name: the kind is the name; an empty key is no key; an archive needs no URL.
    const json unnamed = create({{"name", "   "}, {"kind", "archive"}, {"api_key", ""}, {"enabled", false}});
    EXPECT_EQ(unnamed["name"], "archive");
    EXPECT_EQ(unnamed["has_key"], false);
    EXPECT_EQ(unnamed["enabled"], false);

    // The path is built from the id in the answer rather than from a guessed value.
    const std::string path = "/api/indexers/" + std::to_string(made["id"].get<int64_t>());
    // Absent and null fields stay; an empty name is ignored; an empty URL is accepted here.
    auto patched = call("PATCH", path, json{{"name", " "}, {"url", ""}, {"enabled", false}, {"api_key", nullptr}});
    ASSERT_EQ(patched.status, 200) << patched.body.dump();
    EXPECT_EQ(patched.body["name"], "My Prowlarr");
    EXPECT_EQ(patched.body["url"], "");
    EXPECT_EQ(patched.body["enabled"], false);
    EXPECT_EQ(patched.body["has_key"], true);
    // An empty api_key, unlike null, clears the stored key.
    patched = call("PATCH", path, json{{"api_key", ""}, {"kind", "torznab"}});
    EXPECT_EQ(patched.body["has_key"], false);
    EXPECT_EQ(patched.body["kind"], "torznab");
    // A refused kind stores nothing of the patch.
    auto refused = call("PATCH", path, json{{"kind", "jackett"}, {"name", "Renamed"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["detail"], "kind must be one of ['archive', 'prowlarr', 'torznab']");

    listed = call("GET", "/api/indexers");
    // Three rows: the archive, the patched indexer and the unnamed archive. Row 1 still being "My
    // Prowlarr" shows the refused rename was not stored.
    ASSERT_EQ(listed.body.size(), 3u);
    EXPECT_EQ(listed.body[1]["name"], "My Prowlarr");
    // No answer ever carries the key itself.
    EXPECT_EQ(listed.raw.body.find("the-secret-key"), std::string::npos);
    // Six fields are id, name, kind, url, enabled and has_key; a seventh would hint that the key
    // leaked into the answer.
    EXPECT_EQ(listed.body[1].size(), 6u);

    EXPECT_EQ(call("DELETE", path).body, json({{"ok", true}}));
    EXPECT_EQ(call("GET", "/api/indexers").body.size(), 2u);
    // Once the row is deleted, every route on its id answers 404.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"DELETE", path}, {"PATCH", path}, {"POST", path + "/test"}}) {
        SCOPED_TRACE(method + " " + target);
        // PATCH gets an empty object so that the body itself is valid and the 404 can only come
        // from the missing row.
        const auto gone = call(method, target, method == "PATCH" ? std::optional<json>(json::object()) : std::nullopt);
        EXPECT_EQ(gone.status, 404);
        EXPECT_EQ(gone.body["detail"], "indexer not found");
    }
}

TEST_F(IndexersApiTest, CreationRefusals) {
    struct Case {
        json body;
        int status;
        json detail;
    };
    // 400 cases break a rule on a value and carry a text detail. 422 cases have the wrong shape (a
    // text for a boolean, a null URL, an array body), and for these only the status is compared.
    const Case cases[] = {
        {{{"name", "J"}, {"kind", "jackett"}, {"url", "http://127.0.0.1:1"}},
         400,
         "kind must be one of ['archive', 'prowlarr', 'torznab']"},
        {{{"name", "T"}, {"kind", "torznab"}, {"url", "   "}}, 400, "torznab indexers need a URL"},
        {{{"name", "P"}, {"kind", "prowlarr"}}, 400, "prowlarr indexers need a URL"},
        {{{"kind", "archive"}, {"enabled", "yes"}}, 422, nullptr},
        {{{"name", "A"}, {"kind", "archive"}, {"url", nullptr}}, 422, nullptr},
        {json::array(), 422, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto r = call("POST", "/api/indexers", c.body);
        EXPECT_EQ(r.status, c.status) << r.body.dump();
        if (!c.detail.is_null()) {
            EXPECT_EQ(r.body["detail"], c.detail);
        }
    }
    // The two faults of the body with no name and a text for a boolean are both listed.
    const auto r = call("POST", "/api/indexers", json{{"kind", "archive"}, {"enabled", "yes"}});
    ASSERT_EQ(r.body["detail"].size(), 2u);
    EXPECT_EQ(r.body["detail"][0]["loc"], json({"body", "name"}));
    EXPECT_EQ(r.body["detail"][1]["loc"], json({"body", "enabled"}));
    // Only the seeded archive row remains, so none of the refused bodies was stored.
    EXPECT_EQ(call("GET", "/api/indexers").body.size(), 1u);
}

TEST_F(IndexersApiTest, ConnectivityTestAnswersTwoHundredEitherWay) {
    // The fake answers 401 unless the key header is "good", so the key decides the outcome while
    // the test endpoint stays 200 either way.
    prowlarr.on("GET", "/api/v1/search", [](const http::Request& request) {
        if (request.headers.value("X-Api-Key") != "good") return http::Response::text(401, "");
        return http::Response::text(200, "[]", "application/json");
    });
    const json bad = create({{"name", "P"}, {"kind", "prowlarr"}, {"url", prowlarr.base_url()}, {"api_key", "bad"}});
    auto r = call("POST", "/api/indexers/" + std::to_string(bad["id"].get<int64_t>()) + "/test");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.raw.body, R"({"ok":false,"error":"Prowlarr answered HTTP 401"})");
    // This answer is not checked; the next connectivity test shows the new key is the one sent.
    r = call("PATCH", "/api/indexers/" + std::to_string(bad["id"].get<int64_t>()), json{{"api_key", "good"}});
    r = call("POST", "/api/indexers/" + std::to_string(bad["id"].get<int64_t>()) + "/test");
    EXPECT_EQ(r.raw.body, R"({"ok":true,"message":"reachable"})");

    r = call("POST", "/api/indexers/1/test");
    EXPECT_EQ(r.raw.body, R"({"ok":true,"message":"reachable"})");
    // Checking the archive row asks the archive for a single row.
    EXPECT_EQ(archive.requests().back().query_values("rows"), (std::vector<std::string>{"1"}));
}

TEST_F(IndexersApiTest, SearchInputAndIndexerStates) {
    struct Case {
        std::string target;
        int status;
        std::string loc_or_detail;
    };
    // q needs at least two characters, counted as characters and not bytes: "%C3%A9" is two bytes
    // but one character, so it is refused. limit must be a positive integer.
    const Case refusals[] = {
        {"/api/torrents/search", 422, "q"},
        {"/api/torrents/search?q=a", 422, "q"},
        {"/api/torrents/search?q=%C3%A9", 422, "q"},  // one character in two bytes
        {"/api/torrents/search?q=film&limit=0", 422, "limit"},
        {"/api/torrents/search?q=film&limit=-3", 422, "limit"},
        {"/api/torrents/search?q=film&limit=many", 422, "limit"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.target);
        const auto r = call("GET", c.target);
        EXPECT_EQ(r.status, c.status) << r.body.dump();
        EXPECT_EQ(r.body["detail"][0]["loc"], json({"query", c.loc_or_detail})) << r.body.dump();
    }
    // Refused queries never reach an indexer.
    EXPECT_TRUE(archive.requests().empty());

    // Two characters are enough; a huge limit is cut to what an indexer is asked at most.
    auto r = call("GET", "/api/torrents/search?q=%C3%A9t&limit=10000");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.raw.body, R"json([{"title":"Film (2010)","size":700000,"seeders":5,"peers":0,)json"
                          R"("indexer":"Internet Archive","link":")" +
                              archive.base_url() + R"(/download/film_2010/film_2010_archive.torrent"}])");
    EXPECT_EQ(archive.requests().at(0).query_values("rows"), (std::vector<std::string>{"100"}));
    // The query is sent wrapped as "(q) AND mediatype:(movies)".
    EXPECT_EQ(archive.requests().at(0).query_values("q"), (std::vector<std::string>{"(ét) AND mediatype:(movies)"}));

    // Every indexer failing is an empty list, not an error.
    archive.on("GET", "/advancedsearch.php", [](const http::Request&) { return http::Response::text(503, ""); });
    r = call("GET", "/api/torrents/search?q=film");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::array());
    EXPECT_NE(server.log().find("[indexer] Internet Archive search failed: Internet Archive answered HTTP 503"),
              std::string::npos)
        << server.log();

    // Indexers configured but all disabled: 503, and the status says so.
    call("PATCH", "/api/indexers/1", json{{"enabled", false}});
    r = call("GET", "/api/torrents/search?q=film");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["detail"], "No indexer enabled. Add one in Settings → Indexers.");
    r = call("GET", "/api/torrents/status");
    EXPECT_EQ(r.body["search_enabled"], false);
    EXPECT_EQ(r.body["search_provider"], nullptr);
    EXPECT_EQ(r.body["indexers"], json::array());

    call("PATCH", "/api/indexers/1", json{{"enabled", true}});
    // The torznab URL points at a port with no listener, yet it counts in the status: status
    // follows the configuration, not whether an indexer is reachable.
    create({{"name", "Second"}, {"kind", "torznab"}, {"url", "http://127.0.0.1:1/api"}});
    r = call("GET", "/api/torrents/status");
    EXPECT_EQ(r.body["search_enabled"], true);
    // Enabled indexer names in catalogue order, joined with ", ".
    EXPECT_EQ(r.body["search_provider"], "Internet Archive, Second");
    EXPECT_EQ(r.body["indexers"], json({"Internet Archive", "Second"}));
}

}  // namespace
}  // namespace vidloom::api
