// The torrent endpoints of the real server against a real transmission-daemon, with indexers faked locally: a
// client searches three indexers, adds a result, sees it in the library, reads its piece map and removes it.
#include "api/torrents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/transmission_daemon.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::eventually;
using vidloom::testing::FakeHttpService;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;
using vidloom::testing::TransmissionDaemon;

using vidloom::testing::MiB;

// Sends one request to the server under test. The JSON Content-Type header is added only when a
// body is given, so GET and DELETE calls go without it.
ApiAnswer call(const ServerProcess& server, const std::string& method, const std::string& target,
               const std::optional<json>& body = {}) {
    std::vector<std::string> headers;
    if (body) headers.push_back("Content-Type: application/json");
    return api_call(server.port(), method, target, body, headers);
}

// Members are built in declaration order: the temp folder, the paths under it, the daemon on the
// downloads folder, the fake services, and the server last. The server's environment reads
// daemon.url() and archive.base_url(), so moving it above those members would start it before they
// exist.
class TorrentsApiTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path media = dir / "media";
    fs::path downloads = media / "downloads";
    TransmissionDaemon daemon{dir.path(), downloads};
    FakeHttpService prowlarr, torznab, archive;
    // TRANSMISSION_URL points the server at the test daemon and VIDLOOM_ARCHIVE_BASE at the fake
    // archive. Prowlarr and the torznab feed are not set here; each test registers them through
    // the API.
    ServerProcess server{{{"TRANSMISSION_URL", daemon.url()}, {"VIDLOOM_ARCHIVE_BASE", archive.base_url()}}};
};

TEST_F(TorrentsApiTest, SearchAddWatchAndRemove) {
    // The film is on disk already, so the daemon verifies it instead of downloading: the test needs no peers.
    const fs::path content = downloads / "Film.2010";
    const fs::path film = content / "Film.2010.1080p.mkv";
    vidloom::testing::write_generated(film, 52 * MiB, 7);
    // The last argument is the piece size in KiB (256 gives a pieceSize of 256 * 1024 in the
    // daemon tests). At 1024 KiB, the 52 MiB film makes the 52 pieces that the bucket check below
    // expects.
    const std::string torrent = vidloom::testing::make_torrent(content, dir / "film.torrent", 1024);

    archive.on("GET", "/advancedsearch.php", [](const http::Request&) {
        // item_size 54525952 is 52 * 1048576, the film's size on disk.
        return http::Response::text(200, R"({"response": {"docs": [{"identifier": "film_2010", "title": "Film",
            "year": 2010, "item_size": 54525952, "downloads": 7}]}})",
                                    "application/json");
    });
    // The lambda captures the torrent string by reference, so that string must outlive every
    // request the fake archive serves during the test.
    archive.on("GET", "/download/film_2010/film_2010_archive.torrent", [&torrent](const http::Request&) {
        return http::Response::text(200, torrent, "application/x-bittorrent");
    });
    prowlarr.on("GET", "/api/v1/search", [](const http::Request&) {
        // Prowlarr's only result is the remux magnet with 30 seeders. The feed repeats that magnet
        // and adds a second one whose seeders attribute is 7.
        return http::Response::text(200, R"([{"title": "Film 2010 Remux", "magnetUrl": "magnet:?xt=urn:btih:remux",
            "seeders": 30, "leechers": 1, "indexer": "Upstream"}])",
                                    "application/json");
    });
    torznab.on("GET", "/api", [](const http::Request&) {
        return http::Response::text(200, R"(<rss xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel>
            <item><title>Film 2010 Again</title><link>magnet:?xt=urn:btih:remux</link></item>
            <item><title>Film 2010 WEB</title><link>magnet:?xt=urn:btih:web</link>
              <torznab:attr name="seeders" value="7"/></item></channel></rss>)",
                                    "application/rss+xml");
    });

    // The local source that holds the daemon's download folder.
    auto r = call(server, "POST", "/api/sources", json{{"name", "Media"}, {"kind", "local"}, {"path", media}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    r = call(server, "POST", "/api/indexers",
             json{{"name", "Prowlarr"}, {"kind", "prowlarr"}, {"url", prowlarr.base_url()}, {"api_key", "k"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    r = call(server, "POST", "/api/indexers",
             json{{"name", "Feed"}, {"kind", "torznab"}, {"url", torznab.base_url() + "/api"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();

    r = call(server, "GET", "/api/torrents/status");
    ASSERT_EQ(r.status, 200);
    // The archive comes first, then the indexers in the order they were registered.
    EXPECT_EQ(r.body["search_provider"], "Internet Archive, Prowlarr, Feed");
    EXPECT_EQ(r.body["transmission"]["download_dir"], downloads.string());
    EXPECT_EQ(r.body["error"], nullptr);

    // Three indexers at once: the archive row (id 1) keeps the magnet it shares with nobody; the feed's copy of
    // Prowlarr's magnet is dropped; equal seeders (7, 7) keep id order.
    r = call(server, "GET", "/api/torrents/search?q=Film%202010");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    std::vector<std::string> titles;
    for (const auto& result : r.body) titles.push_back(result["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Film 2010 Remux", "Film (2010)", "Film 2010 WEB"}));
    EXPECT_EQ(r.body[0]["indexer"], "Upstream");
    EXPECT_EQ(r.body[2]["indexer"], "Feed");
    // The archive row's link is kept. Adding it yields a torrent named Film.2010, which is the
    // name inside the .torrent served above.
    const std::string link = r.body[1]["link"];

    // Blanks around the link are fine.
    r = call(server, "POST", "/api/torrents", json{{"magnet", "  " + link + "\n"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["name"], "Film.2010");
    // The id and hash tie the add result to the torrent list and to the library row checked below.
    const int64_t torrent_id = r.body["id"];
    const std::string hash = r.body["hash"];
    // The same torrent again answers the id it already has.
    EXPECT_EQ(call(server, "POST", "/api/torrents", json{{"magnet", link}}).body, r.body);

    r = call(server, "GET", "/api/torrents");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.body[0]["id"], torrent_id);
    // main_file is relative to the download folder: the torrent's folder, then the file.
    EXPECT_EQ(r.body[0]["main_file"], "Film.2010/Film.2010.1080p.mkv");

    // The forced sync after adding made the library row (the daemon knew the files from the .torrent at once).
    r = call(server, "GET", "/api/library/movies");
    ASSERT_EQ(r.status, 200);
    json row;
    // The row is matched by torrent hash, not by its position, because the library may list other
    // items.
    for (const auto& item : r.body)
        if (item["torrent_hash"] == hash) row = item;
    ASSERT_TRUE(row.is_object()) << r.body.dump();
    EXPECT_EQ(row["filename"], "Film.2010.1080p.mkv");
    // The piece map is addressed by the library item's id, not by the daemon's torrent id.
    const std::string piecemap = "/api/torrents/piecemap/" + std::to_string(row["id"].get<int64_t>());

    // The daemon checks the data on disk and then seeds: the piece map ends complete.
    ASSERT_TRUE(eventually([&] {
        r = call(server, "GET", piecemap);
        // Verification runs in the daemon after the add returns, so the test polls until the map
        // is complete and the torrent is seeding.
        return r.status == 200 && r.body["complete"] == true && r.body["status"] == "seeding";
    })) << r.body.dump();
    EXPECT_EQ(r.body["size"], 52 * MiB);
    EXPECT_EQ(r.body["downloaded"], 52 * MiB);
    EXPECT_EQ(r.body["streamable_bytes"], 52 * MiB);
    // One bucket per 1 MiB piece, and every bucket is full.
    EXPECT_EQ(r.body["buckets"], json(std::vector<double>(52, 1.0)));
    // Nothing was downloaded: the daemon verified the bytes already on disk, so the download rate
    // is 0.
    EXPECT_EQ(r.body["rate_down"], 0);
    EXPECT_EQ(r.body["error"], nullptr);
    for (const char* key : {"progress", "streamable_fraction", "peers", "eta"}) EXPECT_TRUE(r.body.contains(key));

    // Removing with its data deletes the files; the row stays, its piece map is gone.
    r = call(server, "DELETE", "/api/torrents/" + std::to_string(torrent_id) + "?delete_data=true");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json({{"ok", true}}));
    // The daemon deletes files after answering, so the test waits for the film to disappear.
    EXPECT_TRUE(eventually([&] { return !fs::exists(film); }));
    EXPECT_EQ(call(server, "GET", "/api/torrents").body, json::array());
    r = call(server, "GET", piecemap);
    // The library row still names the hash, but the daemon no longer has that torrent.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["detail"], "torrent no longer present");
}

// A plain DELETE removes the torrent but keeps its file. A non-boolean delete_data is refused with
// 422 before anything is removed, so the second DELETE still finds the torrent.
TEST_F(TorrentsApiTest, RemoveKeepsDataUnlessAsked) {
    const fs::path clip = downloads / "Clip.mkv";
    vidloom::testing::write_generated(clip, 2 * MiB, 8);
    const std::string torrent = vidloom::testing::make_torrent(clip, dir / "clip.torrent", 256);
    archive.on("GET", "/clip.torrent", [&torrent](const http::Request&) {
        return http::Response::text(200, torrent, "application/x-bittorrent");
    });
    // The "magnet" field also takes the http URL of a .torrent file, which is fetched from the
    // fake archive.
    auto r = call(server, "POST", "/api/torrents", json{{"magnet", archive.base_url() + "/clip.torrent"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string target = "/api/torrents/" + std::to_string(r.body["id"].get<int64_t>());
    EXPECT_EQ(call(server, "DELETE", target + "?delete_data=maybe").status, 422);
    EXPECT_EQ(call(server, "DELETE", target).status, 200);
    EXPECT_TRUE(eventually([&] { return call(server, "GET", "/api/torrents").body == json::array(); }));
    EXPECT_TRUE(fs::exists(clip));
}

TEST_F(TorrentsApiTest, RefusedLinksAndUnusableItems) {
    struct Case {
        json body;
        int status;
        std::string detail;  // empty for a validation answer
    };
    // Non-http schemes and a blank link are refused with 400 and the same message. An oversized
    // magnet, a wrong key and a non-string value fail validation with 422.
    const Case cases[] = {
        {{{"magnet", "ftp://127.0.0.1/film.torrent"}}, 400, "expected a magnet: link or a .torrent URL"},
        {{{"magnet", "file:///etc/passwd"}}, 400, "expected a magnet: link or a .torrent URL"},
        {{{"magnet", "   "}}, 400, "expected a magnet: link or a .torrent URL"},
        {{{"magnet", "magnet:?xt=urn:btih:" + std::string(100 * 1024, 'a')}}, 422, ""},
        {{{"link", "magnet:?xt=urn:btih:00"}}, 422, ""},
        {{{"magnet", 5}}, 422, ""},
    };
    for (const auto& c : cases) {
        // The trace is cut to 80 characters so the 100 KiB case does not flood the output.
        SCOPED_TRACE(c.body.dump().substr(0, 80));
        const auto r = call(server, "POST", "/api/torrents", c.body);
        EXPECT_EQ(r.status, c.status) << r.body.dump().substr(0, 300);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.body["detail"], c.detail);
        }
    }
    // None of the refused requests left a torrent in the daemon.
    EXPECT_EQ(call(server, "GET", "/api/torrents").body, json::array());

    // An item that exists but has no torrent, and one that does not exist.
    catalogue::Source source;
    source.name = "Media";
    source.kind = "local";
    source.path = media.string();
    catalogue::MediaItem item;
    {
        auto db = vidloom::testing::open_server_catalogue(server.data_dir());
        db.add(source);
        item.source_id = db.commit().at(0);
        item.rel_path = "film.mkv";
        item.parsed_title = "film";
        item.media_type = "movie";
        db.add(item);
        item.id = db.commit().at(0);
    }
    // item.id + 100 names no item, yet it gets the same 404 and detail as an item without a
    // torrent.
    for (const int64_t id : {item.id, item.id + 100}) {
        const auto r = call(server, "GET", "/api/torrents/piecemap/" + std::to_string(id));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body["detail"], "item is not backed by a torrent");
    }
}

TEST_F(TorrentsApiTest, StoppedDaemon) {
    // With the daemon down, the status endpoint still answers 200 and reports the failure in
    // "error".
    daemon.stop();
    auto r = call(server, "GET", "/api/torrents/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["transmission"], nullptr);
    ASSERT_TRUE(r.body["error"].is_string()) << r.body.dump();
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("Transmission unreachable at ")) << r.body.dump();
    // Search stays enabled because it depends on the archive and indexers, not on the daemon.
    EXPECT_EQ(r.body["search_enabled"], true);

    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/torrents"}, {"POST", "/api/torrents"}, {"DELETE", "/api/torrents/3"}}) {
        SCOPED_TRACE(method + " " + target);
        r = call(server, method, target,
                 method == "POST" ? std::optional<json>(json{{"magnet", "magnet:?xt=urn:btih:00"}}) : std::nullopt);
        // 502 is the BadGateway kind that TransmissionError carries.
        EXPECT_EQ(r.status, 502);
        EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("Transmission unreachable at ")) << r.body.dump();
    }
}

}  // namespace
}  // namespace vidloom::api
