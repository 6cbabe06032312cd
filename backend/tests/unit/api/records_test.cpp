#include "catalogue/records.h"

#include <gtest/gtest.h>

#include "http/http.h"

namespace vidloom::catalogue {
namespace {

using nlohmann::json;

std::vector<std::string> keys(const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

// The locations of a 422's failures, e.g. "body.name".
std::vector<std::string> failures(const json& body, bool update = false) {
    try {
        if (update) {
            SourceUpdate::parse(body);
        } else {
            SourceCreate::parse(body);
        }
    } catch (const http::ValidationError& e) {
        EXPECT_EQ(e.status(), 422);
        std::vector<std::string> out;
        for (const auto& issue : e.issues()) {
            std::string loc;
            for (const auto& part : issue.loc) loc += (loc.empty() ? "" : ".") + part;
            out.push_back(loc);
        }
        return out;
    }
    return {};
}

TEST(SourceCreate, MinimalBodyTakesDefaults) {
    const auto c = SourceCreate::parse(json{{"name", "Films"}, {"kind", "local"}, {"surprise", 1}});
    EXPECT_EQ(c.name, "Films");
    EXPECT_EQ(c.kind, "local");
    EXPECT_EQ(c.path, "");
    EXPECT_FALSE(c.host || c.port || c.url || c.username || c.password || c.token || c.config || c.smb_host ||
                 c.smb_share || c.smb_username || c.smb_password || c.smb_domain);
    const Source row = c.to_row();
    EXPECT_EQ(row.path, "");
    EXPECT_FALSE(row.host.has_value());
}

TEST(SourceCreate, ValidationFailuresAreListedByLocation) {
    const std::pair<json, std::vector<std::string>> cases[] = {
        {json{{"name", "x"}, {"kind", "local"}, {"path", nullptr}}, {"body.path"}},
        {json{{"kind", "local"}}, {"body.name"}},
        {json::object(), {"body.name", "body.kind"}},
        {json{{"name", 5}, {"kind", "local"}}, {"body.name"}},
        {json{{"name", "x"}, {"kind", "ftp"}, {"port", "twenty-one"}}, {"body.port"}},
        {json{{"name", "x"}, {"kind", "ftp"}, {"port", 2.5}}, {"body.port"}},
        {json{{"name", "x"}, {"kind", "webdav"}, {"config", json{{"insecure", true}}}}, {"body.config"}},
        {json::array(), {"body"}},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(failures(body), expected) << body.dump();
}

TEST(SourceCreate, LenientIntegers) {
    for (const json& port : {json(2121), json(2121.0), json("2121")}) {
        auto c = SourceCreate::parse(json{{"name", "x"}, {"kind", "ftp"}, {"port", port}});
        EXPECT_EQ(c.port, std::optional<int64_t>(2121)) << port.dump();
    }
    EXPECT_FALSE(SourceCreate::parse(json{{"name", "x"}, {"kind", "ftp"}, {"port", nullptr}}).port.has_value());
}

TEST(SourceUpdate, OnlyPresentFieldsCountNullIncluded) {
    EXPECT_TRUE(SourceUpdate::parse(json::object()).fields.empty());
    const auto u = SourceUpdate::parse(json{{"port", nullptr}, {"kind", "smb"}, {"name", "New"}});
    EXPECT_EQ(u.fields.size(), 2u);
    ASSERT_TRUE(u.has("port"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(u.fields.at("port")));
    EXPECT_EQ(std::get<std::string>(u.fields.at("name")), "New");
    EXPECT_FALSE(u.has("kind"));
    EXPECT_EQ(failures(json{{"username", 3}}, true), std::vector<std::string>{"body.username"});
}

TEST(SourceOut, ShowsFlagsInsteadOfSecrets) {
    Source row;
    row.id = 7;
    row.name = "NAS";
    row.kind = "smb";
    row.path = "Movies";
    row.smb_password = "hunter2";
    row.token = "";
    row.config = R"({"share": "x"})";
    row.smb_domain = "WORKGROUP";
    row.last_scanned_at = parse_db_time("2024-05-01 20:15:03.412345");
    const auto out = source_out(row, 12);
    EXPECT_EQ(keys(out), (std::vector<std::string>{"id", "name", "kind", "path", "host", "port", "url", "username",
                                                   "has_token", "smb_host", "smb_share", "smb_username",
                                                   "has_password", "last_scanned_at", "item_count"}));
    EXPECT_EQ(out["has_password"], true);
    EXPECT_EQ(out["has_token"], false);
    EXPECT_EQ(out["last_scanned_at"], "2024-05-01T20:15:03.412345");
    EXPECT_EQ(out["item_count"], 12);
    EXPECT_TRUE(out["host"].is_null());
    EXPECT_EQ(out.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(out.dump().find("WORKGROUP"), std::string::npos);

    row.smb_password.reset();
    row.token = "t";
    row.last_scanned_at = parse_db_time("2024-05-01 20:15:03");
    const auto plain = source_out(row, 0);
    EXPECT_EQ(plain["has_password"], false);
    EXPECT_EQ(plain["has_token"], true);
    EXPECT_EQ(plain["last_scanned_at"], "2024-05-01T20:15:03");
}

TEST(MediaOut, FieldOrderFilenameAndJsonColumns) {
    MediaItem item;
    item.id = 3;
    item.source_id = 1;
    item.rel_path = "Shows/Season 1/e01.mkv";
    item.media_type = "episode";
    item.parsed_title = "Show";
    item.genres = R"(["Drama"])";
    item.cast = "not json";
    item.stream_url = "http://secret-token";
    const auto out = media_out(item);
    EXPECT_EQ(keys(out),
              (std::vector<std::string>{"id", "source_id", "media_type", "parsed_title", "title", "year", "season",
                                        "episode", "overview", "poster_path", "backdrop_path", "rating",
                                        "release_date", "runtime", "genres", "cast", "container", "filename",
                                        "matched", "downloading", "torrent_hash", "position_seconds",
                                        "duration_seconds", "watched"}));
    EXPECT_EQ(out["filename"], "e01.mkv");
    EXPECT_EQ(out["genres"], json::array({"Drama"}));
    EXPECT_TRUE(out["cast"].is_null());
    EXPECT_EQ(out.dump().find("secret-token"), std::string::npos);
}

TEST(ShowOut, AlwaysCarriesTheShowId) {
    ShowOut show;
    show.title = "Show";
    show.episode_count = 4;
    const auto out = show.to_json();
    EXPECT_EQ(keys(out).front(), "show_tmdb_id");
    EXPECT_TRUE(out["show_tmdb_id"].is_null());
    EXPECT_EQ(out["episode_count"], 4);
    EXPECT_EQ(out.size(), 9u);
}

}  // namespace
}  // namespace vidloom::catalogue
