// Sources and scans over the API alone, against the real server and a local fake TMDB.
#include "api/sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "catalogue/db.h"
#include "catalogue/sqlite.h"
#include "core/config.h"
#include "library/scanner.h"
#include "sources/source.h"
#include "support/api_call.h"
#include "support/fake_tmdb.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::FakeTmdb;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;
using vidloom::testing::wait_for_scan;

// Posts a local source named "Films" at root and returns the id from the answer. The status check
// is EXPECT, not ASSERT, so a refused create is reported here, and the id read after it assumes
// the call worked.
int64_t create_local(const ServerProcess& server, const fs::path& root) {
    auto r = api_call(server.port(), "POST", "/api/sources",
                      json{{"name", "Films"}, {"kind", "local"}, {"path", root.string()}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["id"].get<int64_t>();
}

// Rows of the catalogue, read straight from the file.
std::vector<json> items(const ServerProcess& server) {
    // Reads the catalogue file directly rather than through the API. ORDER BY rel_path gives each
    // row a fixed index, so later tests can address rows[0] and rows[1]. "cast" is quoted because
    // it is an SQL keyword. The cast and genres columns come back as JSON text, which the tests
    // parse themselves.
    return vidloom::testing::catalogue_rows(
        server.data_dir(),
        "SELECT rel_path, media_type, parsed_title, title, season, episode, tmdb_id, show_tmdb_id, matched, "
        "\"cast\", genres, backdrop_path, overview FROM media_items ORDER BY rel_path");
}

// Files named by their numbers alone land as episodes of the show and season their folders name; with
// VIDLOOM_FOLDER_HINTS=0 the file name alone counts and they stay unmatched.
TEST(SourcesApi, NumberOnlyFileNamesTakeShowAndSeasonFromTheirFolders) {
    // The two files use the two folder styles, "Season 1" and "S01". Their names carry only an
    // episode number and no show.
    TempDir media;
    media.write("Breaking Bad/Season 1/01 - Pilot.mkv", "e1");
    media.write("Breaking Bad/S01/E02.mkv", "e2");
    // One fake TMDB serves both passes. Each pass starts its own server, and each pass finds
    // exactly two rows, so no catalogue is carried over.
    FakeTmdb tmdb;
    for (const bool hints : {true, false}) {
        SCOPED_TRACE(hints ? "folder hints on" : "folder hints off");
        ServerProcess server({{"TMDB_API_KEY", "test-key"},
                              {"VIDLOOM_TMDB_BASE", tmdb.base_url()},
                              {"VIDLOOM_FOLDER_HINTS", hints ? "1" : "0"}});
        const int64_t id = create_local(server, media.path());
        ASSERT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan").status, 200);
        // Both files count as found whether hints are on or off. Only their fields differ.
        EXPECT_EQ(wait_for_scan(server.port(), id)["found"], 2);
        auto rows = items(server);
        ASSERT_EQ(rows.size(), 2u);
        for (const json& row : rows) {
            SCOPED_TRACE(row["rel_path"].get<std::string>());
            EXPECT_EQ(row["media_type"], "episode");
            if (hints) {
                EXPECT_EQ(row["parsed_title"], "Breaking Bad");
                EXPECT_EQ(row["season"], 1);
                // 1396 is the show id the fake TMDB gives for Breaking Bad. The rename test asks
                // for /3/tv/1396 too.
                EXPECT_EQ(row["show_tmdb_id"], 1396);
                EXPECT_EQ(row["matched"], 1);
            } else {
                // With hints off, nothing in a bare "01 - Pilot" or "E02" names a season, so the
                // column stays null.
                EXPECT_EQ(row["season"], nullptr);
                EXPECT_EQ(row["matched"], 0);
            }
        }
        // Byte order compares "S01" with "Season": '0' (0x30) sorts before 'e' (0x65), so the S01
        // path comes first.
        EXPECT_EQ(rows[0]["episode"], 2);  // "Breaking Bad/S01/E02.mkv" sorts first
        EXPECT_EQ(rows[1]["episode"], 1);
    }
}

TEST(SourcesApi, CreateScanFollowRenameAndRescan) {
    TempDir media;
    // Five files are written, but the scan below expects four found. The .srt next to episode 2 is
    // not counted as an item.
    media.write("Inception.2010.1080p.BluRay.x264-GRP.mkv", std::string(1000, 'i'));
    media.write("Breaking Bad/Season 1/Breaking.Bad.S01E01.720p.mkv", "e1");
    media.write("Breaking Bad/Season 1/Breaking.Bad.S01E02.720p.mkv", "e2");
    media.write("Breaking Bad/Season 1/Breaking.Bad.S01E02.720p.srt", "sub");
    media.write("Unknown.Film.2001.mp4", "u");
    FakeTmdb tmdb;
    ServerProcess server(
        {{"TMDB_API_KEY", "test-key"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}, {"TMDB_LANGUAGE", "de-DE"}});

    const int64_t id = create_local(server, media.path());
    // Before any scan has run, the status of the source is just idle, with no counters.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources/" + std::to_string(id) + "/scan").body,
              json({{"state", "idle"}}));
    auto started = api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    ASSERT_EQ(started.status, 200);
    // The trigger answers at once with zeroed counters. The scan itself runs in the background and
    // is awaited with wait_for_scan.
    EXPECT_EQ(started.body,
              json({{"ok", true}, {"status", {{"state", "scanning"}, {"found", 0}, {"added", 0}, {"matched", 0}}}}));
    // Four items are added and three matched. Only "Unknown.Film.2001" finds no TMDB result.
    EXPECT_EQ(wait_for_scan(server.port(), id), json({{"state", "done"}, {"found", 4}, {"added", 4}, {"matched", 3}}));

    // What TMDB was asked.
    const auto searches = tmdb.service().requests_to("/3/search/movie");
    // There are two movie searches, one for Inception and one for Unknown Film. The episodes go
    // through the tv search instead.
    ASSERT_EQ(searches.size(), 2u);
    for (const auto& r : searches) {
        // The key and the TMDB_LANGUAGE value ride on every search.
        EXPECT_EQ(r.query_values("api_key"), std::vector<std::string>{"test-key"});
        EXPECT_EQ(r.query_values("language"), std::vector<std::string>{"de-DE"});
    }
    const auto inception = std::find_if(searches.begin(), searches.end(), [](const auto& r) {
        return r.query_values("query") == std::vector<std::string>{"Inception"};
    });
    ASSERT_NE(inception, searches.end());
    // The year parsed from "Inception.2010..." is passed as its own query value, apart from the
    // title.
    EXPECT_EQ(inception->query_values("year"), std::vector<std::string>{"2010"});
    // Only the matched movie is fetched in detail. "credits" is appended so the cast arrives in
    // the same answer.
    const auto details = tmdb.service().requests_to("/3/movie/27205");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].query_values("append_to_response"), std::vector<std::string>{"credits"});
    // Two episodes of one show: one search, one details lookup, two episode lookups.
    ASSERT_EQ(tmdb.service().requests_to("/3/search/tv").size(), 1u);
    // Episode file names carry no year, so the tv search sends no first_air_date_year.
    EXPECT_TRUE(tmdb.service().requests_to("/3/search/tv")[0].query_values("first_air_date_year").empty());
    EXPECT_EQ(tmdb.service().requests_to("/3/tv/1396").size(), 1u);
    EXPECT_EQ(tmdb.service().requests_to("/3/tv/1396/season/1/episode/1").size(), 1u);
    EXPECT_EQ(tmdb.service().requests_to("/3/tv/1396/season/1/episode/2").size(), 1u);

    // What the catalogue holds.
    auto rows = items(server);
    ASSERT_EQ(rows.size(), 4u);
    // Index 0 is S01E01. "Breaking Bad/..." sorts before "Inception..." and "Unknown...".
    const json& e1 = rows[0];
    EXPECT_EQ(e1["rel_path"], "Breaking Bad/Season 1/Breaking.Bad.S01E01.720p.mkv");
    EXPECT_EQ(e1["media_type"], "episode");
    EXPECT_EQ(e1["title"], "Breaking Bad");
    EXPECT_EQ(e1["show_tmdb_id"], 1396);
    // tmdb_id holds the episode's own id, and the show's id is kept separately in show_tmdb_id.
    EXPECT_EQ(e1["tmdb_id"], 62186);
    EXPECT_EQ(e1["overview"], "S1E1");             // the episode's, never the show's
    EXPECT_EQ(e1["backdrop_path"], "/bb-bd.jpg");  // empty still keeps the show's backdrop
    // Episode 2's still is non-empty, so it takes the place of the show backdrop.
    EXPECT_EQ(rows[1]["backdrop_path"], "/still.jpg");
    // The cast is stored as a JSON string holding 12 entries.
    EXPECT_EQ(json::parse(e1["cast"].get<std::string>()).size(), 12u);
    const json& movie = rows[2];
    EXPECT_EQ(movie["title"], "Inception");
    EXPECT_EQ(movie["tmdb_id"], 27205);
    EXPECT_EQ(json::parse(movie["genres"].get<std::string>()), json::array({"Action"}));
    const json& unknown = rows[3];
    EXPECT_EQ(unknown["matched"], 0);
    // Dots become spaces, and the year is dropped from the parsed title even when nothing matches.
    EXPECT_EQ(unknown["parsed_title"], "Unknown Film");

    auto listed = api_call(server.port(), "GET", "/api/sources").body;
    ASSERT_EQ(listed.size(), 1u);
    // item_count reflects the four rows the scan added.
    EXPECT_EQ(listed[0]["item_count"], 4);
    ASSERT_TRUE(listed[0]["last_scanned_at"].is_string());
    const std::string first_scan = listed[0]["last_scanned_at"];
    // The timestamp is in ISO form. "YYYY-MM-DD" takes ten characters, which puts the 'T' at index
    // 10.
    EXPECT_EQ(first_scan.find('T'), 10u);

    // Rename a file; the unchanged, matched rows cost no TMDB traffic.
    tmdb.service().clear();
    fs::rename(media / "Inception.2010.1080p.BluRay.x264-GRP.mkv", media / "The.Matrix.1999.mkv");
    ASSERT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan").status, 200);
    // Four files are found again. Only The Matrix is added and matched. The row count stays four,
    // so the Inception row under the old name is gone.
    EXPECT_EQ(wait_for_scan(server.port(), id), json({{"state", "done"}, {"found", 4}, {"added", 1}, {"matched", 1}}));
    rows = items(server);
    ASSERT_EQ(rows.size(), 4u);
    // "The.Matrix" sorts after "Breaking" and before "Unknown", taking the index Inception held.
    EXPECT_EQ(rows[2]["rel_path"], "The.Matrix.1999.mkv");
    EXPECT_EQ(rows[2]["title"], "The Matrix");
    // Both episodes are already matched and unchanged, so the show is not searched again.
    EXPECT_TRUE(tmdb.service().requests_to("/3/search/tv").empty());
    EXPECT_EQ(tmdb.service().requests_to("/3/search/movie").size(), 2u);  // the new file and the unmatched one
    const std::string second_scan = api_call(server.port(), "GET", "/api/sources").body[0]["last_scanned_at"];
    // ISO timestamps compare as strings in time order. The rescan must stamp a strictly later
    // time.
    EXPECT_GT(second_scan, first_scan);
}

TEST(SourcesApi, WithoutMetadataARenameLeavesANewUnmatchedRow) {
    TempDir media;
    media.write("Old.Name.2010.mkv", "x");
    // A server started with no environment has no TMDB key, so no lookups are made.
    ServerProcess server;
    const int64_t id = create_local(server, media.path());
    // The trigger's answer is ignored here. wait_for_scan checks the outcome.
    api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    EXPECT_EQ(wait_for_scan(server.port(), id)["added"], 1);
    fs::rename(media / "Old.Name.2010.mkv", media / "New.Name.2011.mkv");
    api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    // The renamed file is a new path and becomes a new row, so added is 1. The message explains
    // why nothing matched. The single row left below shows the old path was dropped.
    EXPECT_EQ(wait_for_scan(server.port(), id),
              json({{"state", "done"},
                    {"found", 1},
                    {"added", 1},
                    {"matched", 0},
                    {"message", "metadata lookups are off: add a TMDB key in Settings → Server"}}));
    const auto rows = items(server);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["rel_path"], "New.Name.2011.mkv");
    EXPECT_EQ(rows[0]["matched"], 0);
}

TEST(SourcesApi, TmdbFailuresLeaveItemsUnmatchedAndTheScanGoesOn) {
    // Each failure mode gets a fresh folder, fake TMDB and server, so no state leaks between
    // modes.
    for (auto mode : {FakeTmdb::Mode::ServerError, FakeTmdb::Mode::RateLimited, FakeTmdb::Mode::Garbage}) {
        // SCOPED_TRACE names the mode by its integer value.
        SCOPED_TRACE(static_cast<int>(mode));
        TempDir media;
        media.write("Inception.2010.mkv", "x");
        media.write("Breaking.Bad.S01E01.mkv", "y");
        FakeTmdb tmdb;
        tmdb.set_mode(mode);
        ServerProcess server({{"TMDB_API_KEY", "k"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
        const int64_t id = create_local(server, media.path());
        api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
        EXPECT_EQ(wait_for_scan(server.port(), id),
                  json({{"state", "done"}, {"found", 2}, {"added", 2}, {"matched", 0}}));
        if (mode == FakeTmdb::Mode::Garbage) {
            // For an unreadable answer, the server log names the file whose enrichment failed.
            EXPECT_NE(server.log().find("enrich failed for Inception.2010.mkv"), std::string::npos);
        }
        // TMDB recovers: the next scan matches what the first could not.
        tmdb.set_mode(FakeTmdb::Mode::Normal);
        api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
        EXPECT_EQ(wait_for_scan(server.port(), id),
                  json({{"state", "done"}, {"found", 2}, {"added", 0}, {"matched", 2}}));
    }
}

TEST(SourcesApi, ADownTmdbIsGivenUpForTheRestOfTheScan) {
    TempDir media;
    // The one-argument write gives each file default contents. The names carry a title and a year
    // in parentheses.
    for (int i = 0; i < 10; ++i) media.write("Film " + std::to_string(i) + " (2001).mkv");
    FakeTmdb tmdb;
    tmdb.set_mode(FakeTmdb::Mode::ServerError);
    ServerProcess server({{"TMDB_API_KEY", "k"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
    const int64_t id = create_local(server, media.path());
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        // Requests are cleared per scan, so the count of three is measured within each scan on its
        // own.
        tmdb.service().clear();
        api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
        EXPECT_EQ(wait_for_scan(server.port(), id),
                  json({{"state", "done"},
                        {"found", 10},
                        {"added", scan == 0 ? 10 : 0},
                        {"matched", 0},
                        {"warning", "TMDB is not answering; no more lookups in this scan"}}));
        // Three failures in a row, then no more traffic in this scan; the next scan asks again.
        EXPECT_EQ(tmdb.service().requests().size(), 3u);
    }
    // The log spans both scans on the same server.
    const std::string log = server.log();
    const std::string line = "TMDB is not answering; no more lookups in this scan of source " + std::to_string(id);
    // Each search starts just past the last hit. A first and a second hit, then no third, proves
    // the line appears exactly twice, once per scan.
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    const size_t second = log.find(line, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log.find(line, second + 1), std::string::npos);  // once per scan
}

TEST(SourcesApi, ARefusedTmdbKeyIsNamedInTheScanStatus) {
    TempDir media;
    media.write("Inception.2010.mkv", "x");
    media.write("The.Matrix.1999.mkv", "y");
    FakeTmdb tmdb;
    // In this mode the fake answers with a refusal of the key, which the expected warning names as
    // HTTP 401.
    tmdb.set_mode(FakeTmdb::Mode::KeyRefused);
    ServerProcess server({{"TMDB_API_KEY", "wrong-key"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
    const int64_t id = create_local(server, media.path());
    api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    // The files are still added; the status says why none matched, and TMDB was asked once.
    EXPECT_EQ(wait_for_scan(server.port(), id),
              json({{"state", "done"},
                    {"found", 2},
                    {"added", 2},
                    {"matched", 0},
                    {"warning", "TMDB refused the API key (HTTP 401): check TMDB_API_KEY"}}));
    EXPECT_EQ(items(server).size(), 2u);
    // One answer is enough to stop lookups, unlike the three failures a down TMDB is allowed.
    EXPECT_EQ(tmdb.service().requests().size(), 1u);
    const std::string log = server.log();
    const std::string line = "TMDB refused the API key (HTTP 401): check TMDB_API_KEY; no more lookups";
    EXPECT_NE(log.find(line), std::string::npos);
    // A second search starting past the first hit finds nothing, so the line is logged once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
    // The key's value never reaches the log.
    EXPECT_EQ(log.find("wrong-key"), std::string::npos);
}

TEST(SourcesApi, CreationChecksAndValidation) {
    ServerProcess server;
    // An empty detail means the answer's body is not compared, only its status.
    struct Case {
        json body;
        int status;
        std::string detail;
    };
    // Kinds are matched exactly, so "Local" is unknown. ftps and sftp need a host, and an empty
    // host counts as none. Jellyfin needs a url first, then a token. A null url is a 400, but a
    // null path or name is a 422. smb is refused with a generic host and a share given only inside
    // config, and accepted with smb_host and smb_share. nfs accepts a host alone. A local source
    // with no path is refused rather than defaulting. A non-numeric port fails parsing.
    const Case cases[] = {
        {{{"name", "a"}, {"kind", "Local"}}, 400, "unknown kind 'Local'"},
        {{{"name", "a"}, {"kind", "ftps"}}, 400, "ftps sources require a host"},
        {{{"name", "a"}, {"kind", "sftp"}, {"host", ""}}, 400, "sftp sources require a host"},
        {{{"name", "a"}, {"kind", "jellyfin"}}, 400, "jellyfin sources require a url"},
        {{{"name", "a"}, {"kind", "jellyfin"}, {"url", "http://127.0.0.1:8096"}},
         400,
         "jellyfin sources require an access token"},
        {{{"name", "a"}, {"kind", "webdav"}, {"url", nullptr}}, 400, "webdav sources require a url"},
        {{{"name", "a"}, {"kind", "smb"}, {"host", "nas"}, {"config", "{\"share\": \"films\"}"}},
         400,
         "smb sources require a host and share"},
        {{{"name", "a"}, {"kind", "smb"}, {"smb_host", "nas"}, {"smb_share", "films"}}, 200, ""},
        {{{"name", "a"}, {"kind", "nfs"}, {"host", "nas"}}, 200, ""},
        // A local source names an absolute folder that is there; none at all is not the working directory.
        {{{"name", "a"}, {"kind", "local"}}, 400, "path is required: give the folder's absolute path"},
        {{{"name", "a"}, {"kind", "local"}, {"path", nullptr}}, 422, ""},
        {{{"kind", "local"}}, 422, ""},
        {{{"name", "a"}, {"kind", "ftp"}, {"host", "h"}, {"port", "x"}}, 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto r = api_call(server.port(), "POST", "/api/sources", c.body);
        EXPECT_EQ(r.status, c.status) << r.body.dump();
        if (!c.detail.empty()) {
            EXPECT_EQ(r.body, json({{"detail", c.detail}}));
        }
        // A 422 carries an array of problems in detail, where a 400 carries a single string.
        if (c.status == 422) {
            EXPECT_TRUE(r.body["detail"].is_array());
        }
    }
    // Bodies that are bad input, not server faults: a number no double holds, NUL inside any text.
    const int64_t id = create_local(server, "/tmp");
    // Raw bodies are sent byte for byte, since a json value could not hold an unterminated object
    // or an out-of-range number. loc is the expected path to the value at fault.
    struct Raw {
        const char* method;
        std::string path;
        std::string body;
        json loc;
    };
    // 1e400 and -1e400 overflow a double and are blamed on the whole body. A NUL inside text is
    // blamed on its own field. In the nested config, the array index appears in loc as the string
    // "1".
    const Raw raws[] = {
        {"POST", "/api/sources", "{", json{"body"}},
        {"POST", "/api/sources", R"({"name": "a", "kind": "ftp", "host": "h", "port": 1e400})", json{"body"}},
        {"PATCH", "/api/sources/" + std::to_string(id), R"({"port": -1e400})", json{"body"}},
        {"POST", "/api/sources", R"({"name": "a", "kind": "local", "path": "/tmp\u0000/etc"})", json{"body", "path"}},
        {"PATCH", "/api/sources/" + std::to_string(id), R"({"path": "/tmp\u0000/etc"})", json{"body", "path"}},
        {"PATCH", "/api/sources/" + std::to_string(id), R"({"config": {"a": ["x", "y\u0000"]}})",
         json{"body", "config", "a", "1"}},
    };
    for (const auto& r : raws) {
        SCOPED_TRACE(r.body);
        // make_request builds the HTTP request by hand, and raw_exchange sends it without
        // api_call's JSON encoding.
        auto answer = vidloom::testing::raw_exchange(
            server.port(),
            vidloom::testing::make_request(r.method, r.path, {"Content-Type: application/json"}, r.body));
        // A value here means the server sent back a response at all.
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 422);
        const json detail = json::parse(answer->body)["detail"];
        ASSERT_TRUE(detail.is_array());
        EXPECT_EQ(detail[0]["loc"], r.loc);
    }
    // The /tmp source was created last. Its path is still plain "/tmp", so neither NUL-bearing
    // PATCH changed it.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body.back()["path"], "/tmp");  // nothing was stored

    // As deep as the body limit allows: found all the same, and the server lives on.
    const size_t depth = 200000;
    // 200000 opening brackets, a string with a NUL, then 200000 closing ones. The only bad value
    // lies at the bottom of the nesting.
    const std::string deep = std::string(depth, '[') + R"("x\u0000")" + std::string(depth, ']');
    auto answer = vidloom::testing::raw_exchange(
        server.port(),
        vidloom::testing::make_request("POST", "/api/sources", {"Content-Type: application/json"}, deep));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 422);
    // loc holds "body" plus one index per nesting level: 200000 + 1 = 200001 entries.
    EXPECT_EQ(json::parse(answer->body)["detail"][0]["loc"].size(), depth + 1);
    // The health call shows the server still answers after the deep body.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/health").status, 200);
}

TEST(SourcesApi, UpdateDeleteTestAndKinds) {
    TempDir media;
    ServerProcess server;
    // Both the generic password and the share password are set, along with a port and a token, to
    // see which of them a PATCH can clear.
    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "NAS"},
                                 {"kind", "smb"},
                                 {"smb_host", "nas"},
                                 {"smb_share", "films"},
                                 {"password", "pw"},
                                 {"smb_password", "smbpw"},
                                 {"port", 445},
                                 {"token", "tok"}});
    ASSERT_EQ(created.status, 200);
    // Answers report only whether secrets are set. The share password's text appears nowhere in
    // the body.
    EXPECT_EQ(created.body["has_password"], true);
    EXPECT_EQ(created.body["has_token"], true);
    EXPECT_EQ(created.body.dump().find("smbpw"), std::string::npos);
    const std::string path = "/api/sources/" + std::to_string(created.body["id"].get<int64_t>());

    // An empty smb_password and a change of kind both leave the source exactly as created.
    auto same = api_call(server.port(), "PATCH", path, json{{"smb_password", ""}, {"kind", "local"}});
    EXPECT_EQ(same.body, created.body);
    // An empty password and token, and a null port, are sent together. The lines below show the
    // token and port cleared while has_password stays true.
    auto cleared = api_call(server.port(), "PATCH", path, json{{"password", ""}, {"port", nullptr}, {"token", ""}});
    EXPECT_EQ(cleared.body["has_password"], true);  // the share password remains
    EXPECT_TRUE(cleared.body["port"].is_null());
    EXPECT_EQ(cleared.body["has_token"], false);
    EXPECT_EQ(cleared.body["kind"], "smb");
    EXPECT_EQ(cleared.body["smb_share"], "films");
    // A null name is refused, unlike a null port, which clears it.
    EXPECT_EQ(api_call(server.port(), "PATCH", path, json{{"name", nullptr}}).status, 422);
    EXPECT_EQ(api_call(server.port(), "PATCH", path, json{{"name", "Renamed"}}).body["name"], "Renamed");

    // Adapters' failures are answers, not HTTP errors.
    auto smb_test = api_call(server.port(), "POST", path + "/test");
    EXPECT_EQ(smb_test.status, 200);
    EXPECT_EQ(smb_test.body["ok"], false);
    EXPECT_TRUE(smb_test.body["error"].is_string());
    const int64_t local = create_local(server, media.path());
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(local) + "/test").body,
              json({{"ok", true}, {"message", "OK — " + media.path().string()}}));
    // Once the folder is removed, the same test answers ok false and names the missing path.
    fs::remove_all(media.path());
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(local) + "/test").body,
              json({{"ok", false}, {"error", "path does not exist: " + media.path().string()}}));

    for (const char* method : {"PATCH", "DELETE"}) {
        // An empty object body is sent to both PATCH and DELETE of an unknown id.
        auto r = api_call(server.port(), method, "/api/sources/999", json::object());
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, json({{"detail", "source not found"}}));
    }
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/999/test").status, 404);
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/999/scan").status, 404);
    // The scan status of an unknown id is idle, not a 404.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources/999/scan").body, json({{"state", "idle"}}));
    EXPECT_EQ(api_call(server.port(), "DELETE", path).body, json({{"ok", true}}));
    // Only the local source remains after the SMB one is deleted.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body.size(), 1u);

    // Every kind the forms offer is one the server accepts.
    auto kinds = api_call(server.port(), "GET", "/api/sources/kinds").body;
    for (const char* list : {"file_kinds", "library_kinds"}) {
        ASSERT_FALSE(kinds[list].empty()) << list;
        for (const auto& form : kinds[list])
            EXPECT_TRUE(sources::parse_kind(form["id"].get<std::string>()).has_value()) << form;
    }
    EXPECT_FALSE(kinds["cloud_drives"].empty());
}

// Testing a source before saving it answers what the stored test answers, and leaves no row behind.
TEST(SourcesApi, TestingAnUnsavedSourceStoresNothing) {
    TempDir media;
    ServerProcess server;
    const std::string root = media.path().string();
    // A path under the existing root that was never created.
    const std::string missing_dir = root + "/not-here";
    struct Case {
        const char* name;
        json body;
        int status;
        json answer;  // the whole answer, or null when only ok false and a text error are expected
    };
    const std::vector<Case> cases = {
        {"a readable folder",
         {{"name", "F"}, {"kind", "local"}, {"path", root}},
         200,
         {{"ok", true}, {"message", "OK — " + root}}},
        {"a missing folder",
         {{"name", "F"}, {"kind", "local"}, {"path", missing_dir}},
         200,
         {{"ok", false}, {"error", "path does not exist: " + missing_dir}}},
        {"a share nobody serves",
         {{"name", "NAS"}, {"kind", "smb"}, {"host", "127.0.0.1"}, {"port", 1}, {"smb_share", "films"}},
         200,
         nullptr},
        {"a media server nobody serves",
         {{"name", "J"}, {"kind", "jellyfin"}, {"url", "http://127.0.0.1:1"}, {"token", "t"}},
         200,
         nullptr},
        {"an unknown kind", {{"name", "F"}, {"kind", "Local"}}, 400, {{"detail", "unknown kind 'Local'"}}},
        {"a host missing", {{"name", "F"}, {"kind", "sftp"}}, 400, {{"detail", "sftp sources require a host"}}},
        {"no name", {{"kind", "local"}}, 422, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = api_call(server.port(), "POST", "/api/sources/test", c.body);
        EXPECT_EQ(r.status, c.status) << r.body.dump();
        // A null answer checks only ok false and a non-empty error with no message when the status
        // is 200. For the 422 case it checks the status alone.
        if (!c.answer.is_null()) {
            EXPECT_EQ(r.body, c.answer);
        } else if (c.status == 200) {
            EXPECT_EQ(r.body["ok"], false);
            EXPECT_FALSE(r.body["error"].get<std::string>().empty());
            EXPECT_FALSE(r.body.contains("message"));
        }
    }
    // None of the tests above stored a source.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body, json::array());

    // The same body, stored and tested, answers the same.
    {
        // cases[0] is the readable folder. Stored and then tested, it must answer exactly what the
        // unsaved test answers.
        const auto& c = cases[0];
        SCOPED_TRACE(c.name);
        auto created = api_call(server.port(), "POST", "/api/sources", c.body);
        ASSERT_EQ(created.status, 200);
        const auto stored = api_call(server.port(), "POST",
                                     "/api/sources/" + std::to_string(created.body["id"].get<int64_t>()) + "/test");
        EXPECT_EQ(stored.body, api_call(server.port(), "POST", "/api/sources/test", c.body).body);
    }
    // A folder that is not there is not stored at all, and adding it says what its test says.
    {
        const auto& c = cases[1];
        SCOPED_TRACE(c.name);
        // Creating the missing folder is refused with a 400, and its detail is the error text the
        // test gave.
        auto created = api_call(server.port(), "POST", "/api/sources", c.body);
        EXPECT_EQ(created.status, 400);
        EXPECT_EQ(created.body, json({{"detail", c.answer["error"]}}));
    }
    // Only the readable folder from cases[0] is stored.
    EXPECT_EQ(api_call(server.port(), "GET", "/api/sources").body.size(), 1u);
}

TEST(SourcesApi, SecondTriggerWhileScanningIsRefused) {
    TempDir media;
    for (int i = 0; i < 3; ++i) media.write("Film" + std::to_string(i) + ".2000.mkv", "x");
    FakeTmdb tmdb;
    // Slow lookups keep the first scan running for seconds while the other triggers arrive.
    tmdb.set_delay(std::chrono::milliseconds(700));
    ServerProcess server({{"TMDB_API_KEY", "k"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
    const int64_t id = create_local(server, media.path());
    const std::string path = "/api/sources/" + std::to_string(id) + "/scan";
    // Two triggers at once: exactly one scan starts.
    std::atomic<int> ok{0}, conflict{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            const auto r = api_call(server.port(), "POST", path);
            if (r.status == 200) ++ok;
            if (r.status == 409 && r.body == json({{"detail", "scan already in progress"}})) ++conflict;
        });
    for (auto& t : threads) t.join();
    // One accepted trigger and three conflicts show the check for a running scan and its start
    // happen as one step.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 3);
    EXPECT_EQ(wait_for_scan(server.port(), id)["state"], "done");
    EXPECT_EQ(api_call(server.port(), "POST", path).status, 200);  // accepted again once done
    // The rescan is awaited so the test ends with no scan running.
    wait_for_scan(server.port(), id);
}

TEST(SourcesApi, RootVanishingMidScanIsAnErrorAndDeletesNothing) {
    TempDir media;
    // The source root is a subfolder, so it can be renamed away while the temporary directory
    // stays.
    const fs::path root = media / "films";
    // Four films in subfolders and one at the top give five files.
    for (int i = 0; i < 4; ++i) media.write("films/d" + std::to_string(i) + "/Film" + std::to_string(i) + ".2000.mkv");
    media.write("films/Kept.1999.mkv");
    FakeTmdb tmdb;
    ServerProcess server({{"TMDB_API_KEY", "k"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
    const int64_t id = create_local(server, root);
    api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    // The first scan runs to the end with no delay and records all five.
    EXPECT_EQ(wait_for_scan(server.port(), id)["found"], 5);

    // Delayed lookups slow the second scan, so it is still walking when the root disappears.
    tmdb.set_delay(std::chrono::milliseconds(300));
    media.write("films/New.2001.mkv");
    api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    // Once the walk is under way, the disk goes away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 10 ms, for at most 20 s, until the walk has found at least one file.
    while (api_call(server.port(), "GET", "/api/sources/" + std::to_string(id) + "/scan").body["found"] < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Renaming the root away stands for a disk going offline.
    fs::rename(root, media / "unmounted");
    const json status = wait_for_scan(server.port(), id);
    EXPECT_EQ(status["state"], "error");
    // The scan ends in error, not done, and names the root that vanished.
    EXPECT_EQ(status["error"], "path does not exist: " + root.string());
    EXPECT_EQ(items(server).size(), 6u);  // the five known rows stay, plus the one committed before
}

TEST(SourcesApi, ListingAndUpdatingWhileALargeScanRuns) {
    TempDir media;
    // 3000 files spread over 30 folders, with no TMDB key, so the scan only walks and writes.
    for (int i = 0; i < 3000; ++i)
        media.write("d" + std::to_string(i % 30) + "/Film " + std::to_string(i) + " (2001).mkv");
    ServerProcess server;
    const int64_t id = create_local(server, media.path());
    api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    int failures = 0;
    // While the scan writes, 100 rounds each list the sources and rename the one being scanned.
    // Any non-200 answer counts as a failure.
    for (int i = 0; i < 100; ++i) {
        if (api_call(server.port(), "GET", "/api/sources").status != 200) ++failures;
        if (api_call(server.port(), "PATCH", "/api/sources/" + std::to_string(id),
                     json{{"name", "n" + std::to_string(i)}})
                .status != 200)
            ++failures;
    }
    EXPECT_EQ(failures, 0);
    // All 3000 are still found and added despite the concurrent requests.
    EXPECT_EQ(wait_for_scan(server.port(), id),
              json({{"state", "done"},
                    {"found", 3000},
                    {"added", 3000},
                    {"matched", 0},
                    {"message", "metadata lookups are off: add a TMDB key in Settings → Server"}}));
    // No log line mentions "locked", as SQLite's busy errors would.
    EXPECT_EQ(server.log().find("locked"), std::string::npos);
}

int64_t count(const fs::path& catalogue_file, const std::string& sql) {
    // Opens the catalogue file directly, outside the server.
    auto c = vidloom::catalogue::Connection::open(catalogue_file.string(), false);
    auto st = c.prepare(sql);
    // Returns the first column of the first row, or -1 when the query yields no row.
    return st.step() ? st.get_int(0) : -1;
}

// Polls every 5 ms, for at most 20 s. A timeout just returns without failing.
void wait_until_found(const ServerProcess& server, int64_t id, int64_t at_least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const json status = api_call(server.port(), "GET", "/api/sources/" + std::to_string(id) + "/scan").body;
        // value() defaults a missing key. An idle status has neither found nor "scanning", so the
        // helper returns at once.
        if (status.value("found", 0) >= at_least || status.value("state", "") != "scanning") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(SourcesApi, DeletingSourcesDuringTheirScansLeavesNothingBehind) {
    TempDir media;
    for (int i = 0; i < 40; ++i)
        media.write("d" + std::to_string(i % 4) + "/Film " + std::to_string(i) + " (2001).mkv");
    FakeTmdb tmdb;
    // Every file costs a lookup, so each scan is still running when its source goes.
    tmdb.set_delay(std::chrono::milliseconds(20));
    ServerProcess server({{"TMDB_API_KEY", "k"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}});
    // The test reads the server's vidloom.db directly to look for orphaned rows.
    const fs::path catalogue_file = server.data_dir() / "vidloom.db";
    // A source that stays, so the churned ones are not alone in the catalogue.
    const int64_t kept = create_local(server, media.path());

    // The first of the sources that are deleted and re-created.
    int64_t id = create_local(server, media.path());
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string path = "/api/sources/" + std::to_string(id);
        // SQLite gives the re-created source the deleted one's id; its scan is accepted at once.
        ASSERT_EQ(api_call(server.port(), "POST", path + "/scan").status, 200);
        // Even rounds delete in the middle of the walk, odd ones before the queued scan has begun.
        if (round % 2 == 0) wait_until_found(server, id, 2);
        // Deleting succeeds even while a scan of the source is walking or queued.
        ASSERT_EQ(api_call(server.port(), "DELETE", path).status, 200);
        // Right after the delete, the scan status of that id is idle.
        EXPECT_EQ(api_call(server.port(), "GET", path + "/scan").body, json({{"state", "idle"}}));
        // The re-created source points at the same folder.
        id = create_local(server, media.path());
    }
    // The final scans run without delay.
    tmdb.set_delay(std::chrono::milliseconds(0));
    // The kept source was never scanned before, so both the last churned source and the kept one
    // add all 40 files.
    for (int64_t source : {id, kept}) {
        ASSERT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(source) + "/scan").status, 200);
        // Everything was added by this scan: no row of an earlier source with the same id was inherited.
        EXPECT_EQ(wait_for_scan(server.port(), source),
                  json({{"state", "done"}, {"found", 40}, {"added", 40}, {"matched", 0}}));
    }
    // No row refers to a source id that no longer exists.
    EXPECT_EQ(count(catalogue_file, "SELECT COUNT(*) FROM media_items WHERE source_id NOT IN (SELECT id FROM sources)"),
              0);
    // 80 = 40 files for each of the two remaining sources.
    EXPECT_EQ(count(catalogue_file, "SELECT COUNT(*) FROM media_items"), 80);
    // Only the two remaining sources exist, and both carry a scan time.
    EXPECT_EQ(count(catalogue_file, "SELECT COUNT(*) FROM sources WHERE last_scanned_at IS NOT NULL"), 2);
}

// Runs in process, with no server: a Context built from settings, and a scan entry started by hand
// for id 4242, which has no source.
TEST(SourcesApi, AQueuedScanWhoseSourceIsGoneEndsAsAnError) {
    TempDir dir;
    config::Settings settings;
    settings.data_dir = dir.path();
    // The catalogue file sits inside the temporary data dir.
    settings.database_url = dir / "vidloom.db";
    Context context(settings);
    // run_scan is called directly on this thread, so the entry is final when it returns.
    run_scan(context, *context.scans.start(4242));
    const auto entry = context.scans.get(4242);
    ASSERT_TRUE(entry.has_value());
    // The ordered_json comparison fixes the key order too: state, error, then the three counters.
    EXPECT_EQ(entry->to_json(), nlohmann::ordered_json::parse(
                                    R"({"state":"error","error":"source not found","found":0,"added":0,"matched":0})"));
}

TEST(SourcesApi, ShutdownStopsARunningScanAndTheNextStartRescans) {
    TempDir media;
    for (int i = 0; i < 300; ++i)
        media.write("d" + std::to_string(i % 20) + "/Film " + std::to_string(i) + " (2001).mkv");
    FakeTmdb tmdb;
    tmdb.set_delay(std::chrono::milliseconds(100));  // left alone, the scan would take half a minute
    // VIDLOOM_DATA_DIR points both server processes at one data dir, so the second opens the first
    // one's catalogue.
    TempDir data;
    const std::map<std::string, std::string> env = {
        {"TMDB_API_KEY", "k"}, {"VIDLOOM_TMDB_BASE", tmdb.base_url()}, {"VIDLOOM_DATA_DIR", data.path().string()}};
    const fs::path catalogue_file = data / "vidloom.db";
    int64_t id = 0;
    {
        ServerProcess server(env);
        id = create_local(server, media.path());
        api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
        // At least three files are found before shutdown, so some rows are committed.
        wait_until_found(server, id, 3);
        // A functional bound, not a measurement: without the mend the scan holds the process for its whole walk.
        EXPECT_EQ(server.terminate(std::chrono::seconds(5)), 0) << "still running 5 s after SIGTERM";
        // The log names the source whose scan stopped and why.
        EXPECT_NE(server.log().find("scan of source " + std::to_string(id) + " stopped: interrupted by shutdown"),
                  std::string::npos)
            << server.log();
    }
    {
        auto c = vidloom::catalogue::Connection::open(catalogue_file.string(), false);
        // Checks the catalogue with SQLite's integrity check after the process has exited.
        auto st = c.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), "ok");
    }
    // Some rows but not all were committed, between 3 and 299.
    const int64_t committed = count(catalogue_file, "SELECT COUNT(*) FROM media_items");
    EXPECT_GE(committed, 3);
    EXPECT_LT(committed, 300);

    tmdb.set_delay(std::chrono::milliseconds(0));
    // A new server on the same data dir and fake TMDB.
    ServerProcess again(env);
    api_call(again.port(), "POST", "/api/sources/" + std::to_string(id) + "/scan");
    // Only the rows not committed before shutdown are added. With 7 committed, for example, added
    // is 293.
    EXPECT_EQ(wait_for_scan(again.port(), id),
              json({{"state", "done"}, {"found", 300}, {"added", 300 - committed}, {"matched", 0}}));
    // The catalogue ends with one row per file.
    EXPECT_EQ(count(catalogue_file, "SELECT COUNT(*) FROM media_items"), 300);
}

}  // namespace
}  // namespace vidloom::api
