// /api/settings on the real server: edits take effect without a restart and survive one, the environment wins
// and locks, secrets never come back, bad values are refused whole, and a TMDB key is tried when it is saved.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "catalogue/models.h"
#include "core/base64.h"
#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_tmdb.h"
#include "support/fake_transmission.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using vidloom::testing::ApiAnswer;
using vidloom::testing::eventually;
using vidloom::testing::FakeTmdb;
using vidloom::testing::FakeTransmission;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

const char* const REFUSAL = "refused: Invalid API key: You must be granted a valid key.";

class SettingsApiTest : public ::testing::Test {
protected:
    // A server over this test's data folder (kept across restarts), with `env` on top.
    void start(std::map<std::string, std::string> env = {}) {
        server.reset();
        env.emplace("VIDLOOM_DATA_DIR", data.path().string());
        server = std::make_unique<ServerProcess>(std::move(env));
    }

    ApiAnswer call(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
        std::vector<std::string> headers;
        if (body) headers.push_back("Content-Type: application/json");
        return vidloom::testing::api_call(server->port(), method, target, body, headers);
    }
    json settings() {
        const auto r = call("GET", "/api/settings");
        EXPECT_EQ(r.status, 200);
        return r.body["settings"];
    }
    ApiAnswer patch(const json& body) { return call("PATCH", "/api/settings", body); }

    // A film row the candidates endpoint can search TMDB for; returns its id.
    int64_t add_film() {
        auto db = vidloom::testing::open_server_catalogue(data.path());
        vidloom::catalogue::Source source;
        source.name = source.kind = "local";
        source.path = media.path().string();
        db.add(source);
        const int64_t source_id = db.commit().at(0);
        vidloom::catalogue::MediaItem item;
        item.source_id = source_id;
        item.rel_path = "Inception.2010.mkv";
        item.container = "mkv";
        item.media_type = "movie";
        item.parsed_title = "Inception";
        db.add(item);
        return db.commit().at(0);
    }

    static FakeTransmission::Reply no_torrents() {
        return [](const std::string&, const json&) { return json{{"torrents", json::array()}}; };
    }

    TempDir data, media;
    FakeTmdb tmdb, mirror;
    FakeTransmission daemon{no_torrents()}, other_daemon{no_torrents()};
    std::unique_ptr<ServerProcess> server;
};

TEST_F(SettingsApiTest, AnEditTakesEffectWithoutARestartAndSurvivesOne) {
    start();
    const int64_t film = add_film();
    const std::string candidates = "/api/library/items/" + std::to_string(film) + "/candidates?q=Inception";
    EXPECT_FALSE(call("GET", "/api/config").body["tmdb_enabled"].get<bool>());

    auto r = patch(
        {{"tmdb_api_key", "key-of-mine-1234"}, {"tmdb_base", tmdb.base_url()}, {"transmission_url", daemon.url()}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["tmdb_key_check"], (json{{"result", "accepted"}, {"message", "accepted"}}));
    EXPECT_TRUE(call("GET", "/api/config").body["tmdb_enabled"].get<bool>());
    EXPECT_EQ(call("GET", candidates).status, 200);
    EXPECT_EQ(tmdb.service().requests_to("/3/search/movie").size(), 1u);
    EXPECT_EQ(call("GET", "/api/torrents").status, 200);
    EXPECT_FALSE(daemon.calls().empty());

    // A new TMDB address answers the next lookup, a new daemon address the next torrent request. (The key goes with
    // its new address: an address never moves alone while its secret stays.)
    ASSERT_EQ(patch({{"tmdb_base", mirror.base_url()},
                     {"tmdb_api_key", "key-of-mine-1234"},
                     {"transmission_url", other_daemon.url()}})
                  .status,
              200);
    EXPECT_EQ(call("GET", candidates).status, 200);
    const auto asked = mirror.service().requests_to("/3/search/movie");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query_values("api_key"), std::vector<std::string>{"key-of-mine-1234"});
    EXPECT_EQ(tmdb.service().requests_to("/3/search/movie").size(), 1u);
    EXPECT_EQ(call("GET", "/api/torrents").status, 200);
    EXPECT_FALSE(other_daemon.calls().empty());

    start();
    const json after = settings();
    EXPECT_EQ(after["tmdb_base"]["value"], mirror.base_url());
    EXPECT_EQ(after["tmdb_base"]["source"], "catalogue");
    EXPECT_EQ(after["transmission_url"]["value"], other_daemon.url());
    EXPECT_EQ(after["tmdb_api_key"]["set"], true);
    EXPECT_EQ(after["tmdb_api_key"]["last4"], "1234");
    EXPECT_EQ(after["tmdb_language"]["source"], "default");
    EXPECT_TRUE(call("GET", "/api/config").body["tmdb_enabled"].get<bool>());

    // null puts a setting back to its default.
    r = patch({{"transmission_url", nullptr}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["settings"]["transmission_url"]["value"], "http://127.0.0.1:9091/transmission/rpc");
    EXPECT_EQ(r.body["settings"]["transmission_url"]["source"], "default");
}

TEST_F(SettingsApiTest, WatchingAndTheScheduleFollowAnEdit) {
    // Set but empty: the default (watching) stands and the setting stays editable.
    start({{"VIDLOOM_WATCH", ""}});
    const auto added = call("POST", "/api/sources", json{{"name", "films"}, {"kind", "local"}, {"path", media.path()}});
    ASSERT_EQ(added.status, 200) << added.body.dump();
    const std::string watch = "/api/sources/" + std::to_string(added.body["id"].get<int64_t>()) + "/watch";
    const auto state = [&] { return call("GET", watch).body; };
    EXPECT_TRUE(eventually([&] { return state()["watching"] == true; }));

    ASSERT_EQ(patch({{"watch", false}, {"rescan_minutes", 0}}).status, 200);
    EXPECT_TRUE(eventually([&] { return state()["watching"] == false; }));
    EXPECT_EQ(state()["next_scan_at"], nullptr);
    ASSERT_EQ(patch({{"rescan_minutes", 60}}).status, 200);
    EXPECT_TRUE(state()["next_scan_at"].is_string());

    ASSERT_EQ(patch({{"watch", true}}).status, 200);
    EXPECT_TRUE(eventually([&] { return state()["watching"] == true; }));
}

TEST_F(SettingsApiTest, TheEnvironmentWinsAndLocksTheSetting) {
    start();
    ASSERT_EQ(patch({{"transmission_url", other_daemon.url()}, {"intro_seconds", 30}}).status, 200);
    start({{"TRANSMISSION_URL", daemon.url()}});
    const json now = settings();
    EXPECT_EQ(now["transmission_url"], (json{{"value", daemon.url()},
                                             {"source", "environment"},
                                             {"locked", true},
                                             {"secret", false},
                                             {"variable", "TRANSMISSION_URL"}}));
    EXPECT_EQ(now["intro_seconds"]["value"], 30);
    EXPECT_EQ(now["intro_seconds"]["locked"], false);
    EXPECT_EQ(call("GET", "/api/torrents").status, 200);
    EXPECT_FALSE(daemon.calls().empty());
    EXPECT_TRUE(other_daemon.calls().empty());

    const auto r = patch({{"transmission_url", other_daemon.url()}});
    ASSERT_EQ(r.status, 422);
    EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", "transmission_url"}));
    EXPECT_NE(r.body["detail"][0]["msg"].get<std::string>().find("set by the environment"), std::string::npos);
}

TEST_F(SettingsApiTest, SecretsNeverComeBackInFull) {
    tmdb.accept_only_key("a-long-secret-key-9876");
    start({{"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
    const auto r = patch({{"tmdb_api_key", "a-long-secret-key-9876"},
                          {"transmission_username", "home"},
                          {"transmission_password", "hunter2-hunter2"}});
    ASSERT_EQ(r.status, 200);
    const auto got = call("GET", "/api/settings");
    for (const std::string& text : {r.raw.body, got.raw.body, server->log()}) {
        EXPECT_EQ(text.find("a-long-secret-key-9876"), std::string::npos);
        EXPECT_EQ(text.find("hunter2-hunter2"), std::string::npos);
    }
    const json key = got.body["settings"]["tmdb_api_key"];
    EXPECT_EQ(key["value"], nullptr);
    EXPECT_EQ(key["secret"], true);
    EXPECT_EQ(key["last4"], "9876");
    EXPECT_EQ(got.body["settings"]["transmission_password"]["last4"], "ter2");
    EXPECT_EQ(got.body["settings"]["transmission_username"]["value"], "home");
    // A secret of four characters or fewer shows none of them.
    ASSERT_EQ(patch({{"transmission_password", "pass"}}).status, 200);
    const json short_one = settings()["transmission_password"];
    EXPECT_EQ(short_one["set"], true);
    EXPECT_EQ(short_one["last4"], nullptr);
}

TEST_F(SettingsApiTest, AnAddressNeverMovesAwayWithTheSecretItIsGiven) {
    // A login the environment wrote into an address is not shown with it.
    start({{"OPENLIST_PASSWORD", "bridge-secret"},
           {"TRANSMISSION_URL", "http://home:pw-in-url@127.0.0.1:9/transmission/rpc"}});
    const auto got = call("GET", "/api/settings");
    EXPECT_EQ(got.body["settings"]["transmission_url"]["value"], "http://127.0.0.1:9/transmission/rpc");
    EXPECT_EQ(got.raw.body.find("pw-in-url"), std::string::npos);

    ASSERT_EQ(patch({{"tmdb_base", tmdb.base_url()}, {"tmdb_api_key", "kept-key-4321"}}).status, 200);
    const std::vector<std::pair<json, std::string>> refused = {
        // The stored key would go to the mirror.
        {{{"tmdb_base", mirror.base_url()}}, "tmdb_base"},
        {{{"tmdb_base", nullptr}}, "tmdb_base"},
        // The environment's bridge password would go to the new bridge.
        {{{"openlist_url", mirror.base_url()}}, "openlist_url"},
    };
    for (const auto& [body, field] : refused) {
        SCOPED_TRACE(body.dump());
        const auto r = patch(body);
        ASSERT_EQ(r.status, 422);
        EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", field}));
    }
    EXPECT_TRUE(mirror.service().requests().empty());
    EXPECT_EQ(settings()["tmdb_base"]["value"], tmdb.base_url());
    // A key refused at the new address moves the address without the kept key.
    mirror.accept_only_key("the-mirrors-own-key");
    const auto refused_there = patch({{"tmdb_base", mirror.base_url()}, {"tmdb_api_key", "not-the-mirrors"}});
    ASSERT_EQ(refused_there.status, 200);
    EXPECT_EQ(refused_there.body["tmdb_key_check"]["result"], "refused");
    EXPECT_EQ(refused_there.body["settings"]["tmdb_api_key"]["set"], false);
    ASSERT_EQ(patch({{"tmdb_base", tmdb.base_url()}, {"tmdb_api_key", "kept-key-4321"}}).status, 200);
    for (const auto& request : mirror.service().requests())
        EXPECT_EQ(request.target.find("kept-key-4321"), std::string::npos) << request.target;
    // The same address again is no move; a move that clears the key, or brings it again, is taken.
    EXPECT_EQ(patch({{"tmdb_base", tmdb.base_url()}}).status, 200);
    const auto moved = patch({{"tmdb_base", mirror.base_url()}, {"tmdb_api_key", nullptr}});
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body["settings"]["tmdb_api_key"]["set"], false);

    // While the server is signed in at the relay, the relay's address stays.
    {
        auto db = vidloom::testing::open_server_catalogue(data.path());
        vidloom::catalogue::ServerAuth auth;
        auth.email = "home@example.org";
        auth.token = "relay-session";
        db.save(auth);
        db.commit();
    }
    const auto relay = patch({{"cloud_base", "http://127.0.0.1:9/relay"}});
    ASSERT_EQ(relay.status, 422);
    EXPECT_EQ(relay.body["detail"][0]["loc"], (json{"body", "cloud_base"}));
}

TEST_F(SettingsApiTest, TheDaemonIsAskedWithTheLoginSet) {
    start();
    ASSERT_EQ(patch({{"transmission_url", daemon.url()},
                     {"transmission_username", "home"},
                     {"transmission_password", "p@ss:word"}})
                  .status,
              200);
    EXPECT_EQ(call("GET", "/api/torrents").status, 200);
    const auto requests = daemon.service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Authorization"), "Basic " + vidloom::base64::encode("home:p@ss:word"));
}

TEST_F(SettingsApiTest, BadValuesAreRefusedWholeNamingTheField) {
    start();
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"tmdb_base", "ftp://mirror.example/3"}}, "tmdb_base"},
        {{{"tmdb_base", "http://"}}, "tmdb_base"},
        {{{"cloud_base", "relay.example"}}, "cloud_base"},
        {{{"openlist_url", 8080}}, "openlist_url"},
        {{{"rescan_minutes", -1}}, "rescan_minutes"},
        {{{"rescan_minutes", 10081}}, "rescan_minutes"},
        {{{"transcode_crf", 52}}, "transcode_crf"},
        {{{"transcode_crf", 20.5}}, "transcode_crf"},
        {{{"intro_seconds", 3601}}, "intro_seconds"},
        {{{"intro_seconds", "ninety"}}, "intro_seconds"},
        {{{"transcode_preset", "warp"}}, "transcode_preset"},
        {{{"tmdb_language", "en US"}}, "tmdb_language"},
        {{{"transmission_username", json::array({"a"})}}, "transmission_username"},
        {{{"transmission_url", "http://home:secret@127.0.0.1:9091/transmission/rpc"}}, "transmission_url"},
        {{{"no_such_setting", 1}}, "no_such_setting"},
        // Watching is locked by the test server's environment.
        {{{"watch", true}}, "watch"},
    };
    for (const auto& [body, field] : cases) {
        SCOPED_TRACE(body.dump());
        const auto r = patch(body);
        ASSERT_EQ(r.status, 422);
        ASSERT_EQ(r.body["detail"].size(), 1u);
        EXPECT_EQ(r.body["detail"][0]["loc"], (json{"body", field}));
        EXPECT_EQ(r.body["detail"][0]["msg"].get<std::string>().rfind(field, 0), 0u);
    }
    // One bad value keeps the good ones out too.
    EXPECT_EQ(patch({{"tmdb_language", "fr-FR"}, {"rescan_minutes", -5}}).status, 422);
    EXPECT_EQ(settings()["tmdb_language"]["value"], "en-US");
    EXPECT_EQ(patch(json::array()).status, 422);
    // The bounds themselves are taken.
    const auto r = patch({{"rescan_minutes", 10080}, {"transcode_crf", 0}, {"transcode_preset", "veryslow"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["settings"]["rescan_minutes"]["value"], 10080);
    EXPECT_EQ(r.body["settings"]["transcode_crf"]["value"], 0);
    EXPECT_FALSE(r.body.contains("tmdb_key_check"));
}

TEST_F(SettingsApiTest, ASavedKeyIsTriedAndARefusedOneIsNotKept) {
    tmdb.accept_only_key("good-key-1234");
    start();
    const std::string closed = "http://127.0.0.1:" + std::to_string(vidloom::testing::unused_loopback_port()) + "/3";
    struct Case {
        std::string key, base;
        std::string result, message_start;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"bad-key-0000", tmdb.base_url(), "refused", REFUSAL, false},
        {"good-key-1234", tmdb.base_url(), "accepted", "accepted", true},
        {"later-key-5678", closed, "unreachable", "could not reach TMDB: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(patch({{"tmdb_api_key", nullptr}}).status, 200);
        const auto r = patch({{"tmdb_api_key", c.key}, {"tmdb_base", c.base}, {"tmdb_language", "de-DE"}});
        ASSERT_EQ(r.status, 200) << r.body.dump();
        EXPECT_EQ(r.body["tmdb_key_check"]["result"], c.result);
        EXPECT_EQ(r.body["tmdb_key_check"]["message"].get<std::string>().rfind(c.message_start, 0), 0u)
            << r.body["tmdb_key_check"]["message"];
        EXPECT_EQ(r.body["settings"]["tmdb_api_key"]["set"], c.kept);
        // The rest of the edit is kept either way.
        EXPECT_EQ(r.body["settings"]["tmdb_base"]["value"], c.base);
        EXPECT_EQ(r.body["settings"]["tmdb_language"]["value"], "de-DE");
    }
    EXPECT_EQ(tmdb.service().requests_to("/3/configuration").size(), 2u);
}

}  // namespace
