/*
 * Unit tests for the request and response shapes of the sources and media API. SourceCreate::parse
 * and SourceUpdate::parse turn JSON bodies into catalogue::Source rows or sets of changes, and
 * they throw http::ValidationError, whose issues carry location paths. source_out, media_out and
 * ShowOut::to_json build the response objects, and the tests pin their key order, the secrets they
 * leave out and their JSON-typed columns. The failures helper flattens each issue's location into
 * a dotted string, so one case can list every refused field at once.
 */
#include "api/records.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "http/http.h"
#include "support/checks.h"

namespace vidloom::api {

using catalogue::MediaItem;
using catalogue::parse_db_time;
using catalogue::Source;
namespace {

using nlohmann::json;

using vidloom::testing::keys;

// The locations of a 422's failures, e.g. "body.name".
std::vector<std::string> failures(const json& body, bool update = false) {
    // A body that parses without throwing falls through to the empty result below.
    try {
        if (update) {
            SourceUpdate::parse(body);
        } else {
            SourceCreate::parse(body);
        }
    } catch (const http::ValidationError& e) {
        // Every validation failure checked here must carry status 422.
        EXPECT_EQ(e.status(), 422);
        std::vector<std::string> out;
        for (const auto& issue : e.issues()) {
            std::string loc;
            // The loc parts are joined with dots, so {"body", "name"} becomes "body.name"; the
            // first part gets no leading dot because loc is still empty.
            for (const auto& part : issue.loc) loc += (loc.empty() ? "" : ".") + part;
            out.push_back(loc);
        }
        return out;
    }
    // A body that parses without error yields no locations.
    return {};
}

// Unknown keys such as "surprise" are ignored, path defaults to an empty string, and every
// optional column is left unset.
TEST(SourceCreate, MinimalBodyTakesDefaults) {
    const Source c = SourceCreate::parse(json{{"name", "Films"}, {"kind", "local"}, {"surprise", 1}}).row;
    EXPECT_EQ(c.name, "Films");
    EXPECT_EQ(c.kind, "local");
    EXPECT_EQ(c.path, "");
    EXPECT_FALSE(c.host || c.port || c.url || c.username || c.password || c.token || c.config || c.smb_host ||
                 c.smb_share || c.smb_username || c.smb_password || c.smb_domain);
}

// Each case lists locations in the order the parser reports them. An empty object fails on both
// name and kind, so issues are collected rather than stopping at the first. A null path is refused
// even though path may be omitted, a non-integer port fails, a config given as a JSON object is
// refused, and a body that is not an object fails at "body" itself.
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

// A port may arrive as an integer, as a float with no fraction or as a numeric string, and each
// gives 2121. Null leaves the port unset, while 2.5 or a word is refused in the test above.
TEST(SourceCreate, LenientIntegers) {
    for (const json& port : {json(2121), json(2121.0), json("2121")}) {
        auto c = SourceCreate::parse(json{{"name", "x"}, {"kind", "ftp"}, {"port", port}}).row;
        EXPECT_EQ(c.port, std::optional<int64_t>(2121)) << port.dump();
    }
    EXPECT_FALSE(SourceCreate::parse(json{{"name", "x"}, {"kind", "ftp"}, {"port", nullptr}}).row.port.has_value());
}

// An update parsed from an empty object reports empty(). Keys absent from the body leave the row
// alone, and null clears an optional column. The kind is parsed but never applied, and an empty
// smb_password leaves the stored one in place, while a non-empty one replaces it.
TEST(SourceUpdate, OnlyPresentFieldsChangeTheRowNullIncluded) {
    EXPECT_TRUE(SourceUpdate::parse(json::object()).empty());
    Source row;
    row.name = "Old";
    row.kind = "ftp";
    row.path = "/films";
    row.port = 21;
    row.host = "nas";
    row.smb_password = "kept";
    const auto u = SourceUpdate::parse(
        json{{"port", nullptr}, {"kind", "smb"}, {"name", "New"}, {"smb_password", ""}, {"url", "http://x"}});
    EXPECT_FALSE(u.empty());
    u.apply_to(row);
    EXPECT_EQ(row.name, "New");
    EXPECT_EQ(row.kind, "ftp");  // the kind cannot be changed
    EXPECT_FALSE(row.port.has_value());
    EXPECT_EQ(row.host, std::optional<std::string>("nas"));  // absent: untouched
    EXPECT_EQ(row.url, std::optional<std::string>("http://x"));
    EXPECT_EQ(row.smb_password, std::optional<std::string>("kept"));  // an empty password never wipes it
    SourceUpdate::parse(json{{"smb_password", "new"}}).apply_to(row);
    EXPECT_EQ(row.smb_password, std::optional<std::string>("new"));

    // Null for a required column is refused before anything is written.
    EXPECT_THROW(SourceUpdate::parse(json{{"path", nullptr}}).apply_to(row), http::ValidationError);
    // Update parsing reports its failures under the same body.<field> locations as creation does.
    EXPECT_EQ(failures(json{{"username", 3}}, true), std::vector<std::string>{"body.username"});
}

// The output carries has_token and has_password flags in place of the token and password, and it
// omits config and smb_domain entirely; the test checks that the dumped text never contains those
// values. An empty token counts as absent, so has_token is false, while has_password is true as
// long as smb_password is set. Timestamps are rendered with a T separator and keep microseconds
// only when the stored time has them.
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
    // The second argument becomes item_count in the output.
    const auto out = source_out(row, 12);
    EXPECT_EQ(keys(out), (std::vector<std::string>{"id", "name", "kind", "path", "host", "port", "url", "username",
                                                   "has_token", "smb_host", "smb_share", "smb_username", "has_password",
                                                   "last_scanned_at", "item_count"}));
    EXPECT_EQ(out["has_password"], true);
    EXPECT_EQ(out["has_token"], false);
    EXPECT_EQ(out["last_scanned_at"], "2024-05-01T20:15:03.412345");
    EXPECT_EQ(out["item_count"], 12);
    EXPECT_TRUE(out["host"].is_null());
    EXPECT_EQ(out.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(out.dump().find("WORKGROUP"), std::string::npos);

    // With the password cleared and a non-empty token set, the two flags swap, and a time without
    // a fraction prints no fraction.
    row.smb_password.reset();
    row.token = "t";
    row.last_scanned_at = parse_db_time("2024-05-01 20:15:03");
    const auto plain = source_out(row, 0);
    EXPECT_EQ(plain["has_password"], false);
    EXPECT_EQ(plain["has_token"], true);
    EXPECT_EQ(plain["last_scanned_at"], "2024-05-01T20:15:03");
}

// media_out emits a fixed key order and derives filename from the last segment of rel_path. It
// parses the genres and cast text as JSON, so that "["Drama"]" becomes an array and unparseable
// text becomes null. It leaves stream_url out, so the token inside that URL never appears in the
// dump.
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
    EXPECT_EQ(keys(out), (std::vector<std::string>{"id",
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
    EXPECT_EQ(out["filename"], "e01.mkv");
    EXPECT_EQ(out["genres"], json::array({"Drama"}));
    EXPECT_TRUE(out["cast"].is_null());
    EXPECT_EQ(out.dump().find("secret-token"), std::string::npos);
}

// show_tmdb_id comes first and is present as null even when unset, and the object has exactly nine
// keys.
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
}  // namespace vidloom::api
