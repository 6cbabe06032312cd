// A real transmission-daemon on 127.0.0.1. These tests run inside a private network namespace (see
// tests/CMakeLists.txt), so nothing the daemon does can leave the machine; its settings keep it on loopback as well.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "catalogue/db.h"
#include "core/config.h"
#include "core/process.h"
#include "support/checks.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/transmission_daemon.h"
#include "torrents/files.h"
#include "torrents/library_sync.h"
#include "torrents/transmission.h"

using vidloom::testing::eventually;
using vidloom::testing::generated;
using vidloom::testing::make_torrent;
using vidloom::testing::unused_loopback_port;
using vidloom::testing::write_generated;
using Daemon = vidloom::testing::TransmissionDaemon;

namespace vidloom::torrents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using vidloom::testing::MiB;

std::string read_range(const fs::path& file, int64_t offset, int64_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(offset);
    std::string out(static_cast<size_t>(length), '\0');
    in.read(out.data(), length);
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

class TransmissionDaemonTest : public ::testing::Test {
protected:
    vidloom::testing::TempDir dir;
    fs::path downloads = dir / "media/downloads";
    Daemon daemon{dir.path(), downloads};
    vidloom::testing::FakeHttpService links;

    // The settings of a sync against the test's daemon.
    config::Settings sync_settings(const std::string& rpc_url) const {
        config::Settings s;
        s.data_dir = dir.path();
        s.database_url = dir / "vidloom.db";
        s.transmission_url = rpc_url;
        return s;
    }

    std::shared_ptr<catalogue::Catalogue> catalogue;

    // A fresh catalogue in the test folder.
    catalogue::Session open_catalogue() {
        config::Settings settings;
        settings.data_dir = dir.path();
        settings.database_url = dir / "vidloom.db";
        catalogue = catalogue::Catalogue::open(settings.database_url);
        return catalogue->session();
    }

    // The local source whose folder holds the daemon's download folder.
    catalogue::Source add_media_source(catalogue::Session& db) {
        catalogue::Source media;
        media.name = "Media";
        media.kind = "local";
        media.path = (dir / "media").string();
        db.add(media);
        media.id = db.commit().at(0);
        return media;
    }
};

Json only(const Json& torrents) {
    EXPECT_EQ(torrents.size(), 1u);
    return torrents.empty() ? Json::object() : torrents[0];
}

TEST_F(TransmissionDaemonTest, HandshakeAddListDetailAndRemove) {
    TransmissionClient client(daemon.url());
    EXPECT_TRUE(client.session_id().empty());
    const OrderedJson info = client.ping();
    EXPECT_TRUE(info["version"].get<std::string>().starts_with("3.")) << info.dump();
    EXPECT_EQ(info["download_dir"], downloads.string());
    const std::string learned = client.session_id();
    EXPECT_FALSE(learned.empty());
    client.list_torrents();
    EXPECT_EQ(client.session_id(), learned);  // the learned id is good for the daemon's whole life

    // A torrent of files that are not on disk, served as a .torrent URL that redirects once.
    const fs::path source = dir / "made/Show.S01";
    write_generated(source / "Show.S01E01.mkv", 3 * MiB, 1);
    write_generated(source / "Show.S01E02.mkv", 2 * MiB, 2);
    const std::string bytes = make_torrent(source, dir / "show.torrent", 256);
    links.on("GET", "/get/show", [](const http::Request&) {
        http::Response r = http::Response::text(302, "");
        r.headers.set("Location", "/files/show.torrent");
        return r;
    });
    links.on("GET", "/files/show.torrent",
             [&bytes](const http::Request&) { return http::Response::text(200, bytes, "application/x-bittorrent"); });

    const OrderedJson added = client.add_magnet(links.base_url() + "/get/show");
    EXPECT_EQ(added["name"], "Show.S01");
    const std::string hash = added["hash"];
    EXPECT_EQ(hash.size(), 40u);

    // The same torrent again, now as a magnet behind a redirect: reported as the torrent the daemon has.
    const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=Show.S01";
    links.on("GET", "/get/magnet", [&magnet](const http::Request&) {
        http::Response r = http::Response::text(302, "");
        r.headers.set("Location", magnet);
        return r;
    });
    EXPECT_EQ(client.add_magnet(links.base_url() + "/get/magnet").dump(), added.dump());
    EXPECT_EQ(client.add_magnet(magnet).dump(), added.dump());

    // A magnet of a torrent nobody has: added, without files until its metadata arrives (it never will here).
    const std::string unknown =
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Nothing"
        "&tr=http%3A%2F%2F127.0.0.1%3A" +
        std::to_string(unused_loopback_port()) + "%2Fannounce";
    const OrderedJson pending = client.add_magnet(unknown);
    EXPECT_NE(pending["id"], added["id"]);
    EXPECT_EQ(pending["hash"], "0123456789abcdef0123456789abcdef01234567");

    const OrderedJson list = client.list_torrents();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& summary : list) {
        SCOPED_TRACE(summary.dump());
        EXPECT_NE(summary["status"], "unknown");
        EXPECT_EQ(summary["download_dir"], downloads.string());
        if (summary["id"] == added["id"]) {
            EXPECT_EQ(summary["main_file"], "Show.S01/Show.S01E01.mkv");
            EXPECT_EQ(summary["size"], 5 * MiB);
            EXPECT_EQ(summary["progress"], 0.0);
        } else {
            EXPECT_TRUE(summary["main_file"].is_null());
        }
    }

    const Json torrent = only(client.detail(Json::array({hash})));
    EXPECT_EQ(torrent["hashString"], hash);
    EXPECT_EQ(torrent["pieceSize"], 256 * 1024);
    EXPECT_EQ(torrent["pieceCount"], 20);
    ASSERT_EQ(torrent["files"].size(), 2u);
    // Nothing is on disk: every piece is absent.
    const auto map = file_stream_info(torrent, 0);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->streamable_bytes, 0);
    EXPECT_EQ(map->buckets, std::vector<double>(12, 0.0));  // 3 MiB from offset 0 on 256 KiB pieces
    EXPECT_EQ(client.detail().size(), 2u);

    // Sequential download is asked for (this daemon version accepts the switch and may ignore it).
    EXPECT_NO_THROW(client.set_sequential(added["id"].get<int64_t>(), true));

    client.remove(pending["id"].get<int64_t>());
    client.remove(added["id"].get<int64_t>(), true);
    EXPECT_TRUE(client.list_torrents().empty());
    EXPECT_TRUE(client.detail(Json::array({hash})).empty());
}

// A torrent whose data is partly on disk: pieces 0-9 intact, 10-19 damaged, the rest intact. The daemon verifies
// the data itself; the sync then shows a downloading row whose piece map matches the bytes on disk.
TEST_F(TransmissionDaemonTest, PartlyPresentDownloadBecomesADownloadingRow) {
    catalogue::Session db = open_catalogue();
    const catalogue::Source media = add_media_source(db);

    // A small file before the film, so the film's first piece is shared with it.
    const fs::path content = downloads / "Film.2010";
    const int64_t nfo_size = 1000;
    const int64_t film_size = 52 * MiB;
    const fs::path film = content / "Film.2010.1080p.mkv";
    write_generated(content / "About.nfo", nfo_size, 3);  // sorts first: files are listed by name
    write_generated(film, film_size, 4);
    const std::string bytes = make_torrent(content, dir / "film.torrent", 1024);
    {
        // Damage pieces 10-19 (torrent offsets 10 MiB .. 20 MiB) after the torrent was made.
        std::fstream damage(film, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(10 * MiB - nfo_size);
        const std::string zeros(10 * MiB, '\0');
        damage.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    links.on("GET", "/film.torrent",
             [&bytes](const http::Request&) { return http::Response::text(200, bytes, "application/x-bittorrent"); });

    TransmissionClient client(daemon.url());
    const OrderedJson added = client.add_magnet(links.base_url() + "/film.torrent");
    const std::string hash = added["hash"];
    Json torrent;
    ASSERT_TRUE(eventually([&] {
        torrent = only(client.detail(Json::array({hash})));
        const int status = torrent.value("status", 0);
        return status != 1 && status != 2 && torrent.value("percentDone", 0.0) > 0.5;
    })) << torrent.dump();

    LibrarySync state(sync_settings(daemon.url()));
    EXPECT_EQ(state.sync(db, true), 1);  // the .nfo is no video
    const auto row = db.item_by_path(media.id, "downloads/Film.2010/Film.2010.1080p.mkv");
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->downloading);
    EXPECT_EQ(row->torrent_hash, std::optional<std::string>(hash));
    EXPECT_EQ(row->file_size, film_size);
    EXPECT_EQ(row->media_type, "movie");
    EXPECT_EQ(row->year, std::optional<int64_t>(2010));

    // What streaming asks: the row's file in the torrent and its piece map.
    torrent = only(client.detail(Json::array({*row->torrent_hash})));
    const auto ref = find_file_index(torrent, row->rel_path);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->index, 1u);
    const auto map = file_stream_info(torrent, ref->index);
    ASSERT_TRUE(map.has_value());
    EXPECT_FALSE(map->complete);
    EXPECT_EQ(map->streamable_bytes, 10 * MiB - nfo_size);
    EXPECT_EQ(map->downloaded, film_size - 10 * MiB);
    // Piece by piece, present exactly where the bytes on disk are the original ones.
    ASSERT_EQ(map->buckets.size(), 53u);  // 1000 + 52 MiB bytes end inside piece 52
    for (size_t p = 0; p < map->buckets.size(); ++p) {
        const int64_t start = std::max<int64_t>(0, static_cast<int64_t>(p) * MiB - nfo_size);
        const int64_t end = std::min<int64_t>(film_size, static_cast<int64_t>(p + 1) * MiB - nfo_size);
        const bool intact = read_range(film, start, end - start) == generated(start, end - start, 4);
        EXPECT_EQ(map->buckets[p], intact ? 1.0 : 0.0) << "piece " << p;
    }

    // Removing with the data deletes the files; the row stays (the next scan deals with it).
    client.remove(added["id"].get<int64_t>(), true);
    EXPECT_TRUE(eventually([&] { return !fs::exists(film); }));
    EXPECT_TRUE(db.item_by_path(media.id, row->rel_path).has_value());
}

TEST_F(TransmissionDaemonTest, RemoveWithoutDataKeepsTheFiles) {
    const fs::path content = downloads / "Clip.mkv";
    write_generated(content, 2 * MiB, 5);
    const std::string bytes = make_torrent(content, dir / "clip.torrent", 256);
    links.on("GET", "/clip.torrent",
             [&bytes](const http::Request&) { return http::Response::text(200, bytes, "application/x-bittorrent"); });
    TransmissionClient client(daemon.url());
    const OrderedJson added = client.add_magnet(links.base_url() + "/clip.torrent");
    ASSERT_TRUE(eventually([&] { return client.list_torrents().at(0)["status"] == "seeding"; }));
    client.remove(added["id"].get<int64_t>(), false);
    EXPECT_TRUE(eventually([&] { return client.list_torrents().empty(); }));
    EXPECT_TRUE(fs::exists(content));
    EXPECT_EQ(fs::file_size(content), static_cast<uintmax_t>(2 * MiB));
}

// Two daemons joined by the relay: the downloader's pieces arrive in the daemon's own order (Transmission 3.00
// ignores sequential download), and the row and piece map follow what is really on its disk.
TEST_F(TransmissionDaemonTest, LiveDownloadThroughARelay) {
    catalogue::Session db = open_catalogue();
    const catalogue::Source media = add_media_source(db);

    const fs::path seed_data = dir / "seed/data";
    const int64_t size = 52 * MiB;
    write_generated(seed_data / "Live.Film.2011.mkv", size, 6);
    const std::string bytes = make_torrent(seed_data / "Live.Film.2011.mkv", dir / "live.torrent", 512);
    links.on("GET", "/live.torrent",
             [&bytes](const http::Request&) { return http::Response::text(200, bytes, "application/x-bittorrent"); });

    Daemon seeder(dir / "seed", seed_data);
    TransmissionClient seeding(seeder.url());
    const std::string hash = seeding.add_magnet(links.base_url() + "/live.torrent")["hash"];
    ASSERT_TRUE(eventually([&] { return only(seeding.detail(Json::array({hash})))["status"] == 6; }));

    // The test's own daemon downloads, throttled so that the download is caught half-way.
    TransmissionClient client(daemon.url());
    const OrderedJson added = client.add_magnet(links.base_url() + "/live.torrent");
    client.call("torrent-set",
                {{"ids", Json::array({added["id"]})}, {"downloadLimited", true}, {"downloadLimit", 4000}});
    // Named from the source tree itself: __FILE__ may be relative to the build folder (a compiler cache's base
    // folder rewrites it), and the test does not run from there.
    const std::string relay_script = (fs::path(VIDLOOM_DAEMON_TESTS_DIR) / "torrents" / "bt_relay.py").string();
    process::Child relay = process::Child::spawn(
        {"python3", relay_script, hash, std::to_string(seeder.peer_port()), std::to_string(daemon.peer_port()), "90"});

    Json torrent;
    ASSERT_TRUE(eventually(
        [&] {
            torrent = only(client.detail(Json::array({hash})));
            return torrent.value("percentDone", 0.0) >= 0.1;
        },
        90s))
        << torrent.dump();
    // Stopping flushes what the daemon has: from here on its piece map and its disk agree.
    client.call("torrent-stop", {{"ids", Json::array({added["id"]})}});
    ASSERT_TRUE(eventually([&] { return only(client.detail(Json::array({hash})))["status"] == 0; }));
    relay.terminate();

    LibrarySync state(sync_settings(daemon.url()));
    EXPECT_EQ(state.sync(db, true), 1);
    const auto row = db.item_by_path(media.id, "downloads/Live.Film.2011.mkv");
    ASSERT_TRUE(row.has_value());
    torrent = only(client.detail(Json::array({hash})));
    const bool done = torrent["percentDone"] == 1;
    EXPECT_FALSE(done);  // 52 MiB at 4 MB/s: caught well before the end
    EXPECT_EQ(row->downloading, !done);
    EXPECT_EQ(row->torrent_hash, std::optional<std::string>(hash));

    const auto map = file_stream_info(torrent, find_file_index(torrent, row->rel_path)->index);
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->buckets.size(), 104u);  // 52 MiB on 512 KiB pieces
    // While incomplete, the daemon keeps the file under a ".part" name (its default "rename-partial-files").
    fs::path file = downloads / "Live.Film.2011.mkv";
    if (!done) file += ".part";
    ASSERT_TRUE(fs::exists(file));
    int64_t present = 0;
    for (size_t p = 0; p < map->buckets.size(); ++p) {
        const int64_t start = static_cast<int64_t>(p) * 512 * 1024;
        const bool intact = read_range(file, start, 512 * 1024) == generated(start, 512 * 1024, 6);
        EXPECT_EQ(map->buckets[p], intact ? 1.0 : 0.0) << "piece " << p;
        present += intact ? 1 : 0;
    }
    EXPECT_GT(present, 0);
    // The streamable prefix is exactly the run of intact pieces from the start.
    int64_t run = 0;
    while (run < 104 && map->buckets[static_cast<size_t>(run)] == 1.0) ++run;
    EXPECT_EQ(map->streamable_bytes, std::min<int64_t>(size, run * 512 * 1024));
}

}  // namespace
}  // namespace vidloom::torrents
