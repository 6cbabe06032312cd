// Local folders kept current by watching them, and sources that cannot be watched kept current by scheduled
// scans: the real server, real files, real inotify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "catalogue/db.h"
#include "catalogue/time.h"
#include "library/watcher.h"
#include "support/api_call.h"
#include "support/checks.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using vidloom::testing::api_call;
using vidloom::testing::catalogue_rows;
using vidloom::testing::eventually;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

int64_t create_local(const ServerProcess& server, const fs::path& root) {
    auto r = api_call(server.port(), "POST", "/api/sources",
                      json{{"name", "Films"}, {"kind", "local"}, {"path", root.string()}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["id"].get<int64_t>();
}

json watch_state(const ServerProcess& server, int64_t id) {
    return api_call(server.port(), "GET", "/api/sources/" + std::to_string(id) + "/watch").body;
}

std::vector<json> rows(const ServerProcess& server) {
    return catalogue_rows(
        server.data_dir(),
        "SELECT id, rel_path, file_size, parsed_title, CAST(position_seconds AS INTEGER) AS position_seconds "
        "FROM media_items ORDER BY "
        "rel_path");
}

std::optional<json> find_row(const ServerProcess& server, const std::string& rel_path) {
    for (auto& row : rows(server))
        if (row["rel_path"] == rel_path) return row;
    return std::nullopt;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(WatchedFolders, FollowCopiesRemovalsRenamesAndNewFolders) {
    TempDir media;
    media.write("Old.Film.2001.mkv", "old");
    ServerProcess server({{"VIDLOOM_WATCH", "1"}, {"VIDLOOM_WATCH_SETTLE_MS", "400"}});
    const int64_t id = create_local(server, media.path());
    ASSERT_TRUE(eventually([&] { return watch_state(server, id)["watching"] == true; }));
    EXPECT_EQ(watch_state(server, id)["next_scan_at"], nullptr);
    vidloom::testing::scan_and_wait(server.port(), id);
    ASSERT_TRUE(find_row(server, "Old.Film.2001.mkv"));

    // Copied in slowly, in pieces: no row while it grows, then exactly one row with the whole size. A small file
    // written whole once the copy has begun is taken in while the copy goes on, which shows the watcher at work
    // all along: it passes the growing file by, it is not merely late.
    {
        SCOPED_TRACE("slow copy");
        std::ofstream out(media.path() / "Arrival.2016.mkv", std::ios::binary);
        const std::string piece(64 * 1024, 'v');
        out << piece << std::flush;
        int pieces = 1;
        media.write("Whole.Film.2002.mkv", "whole");
        bool whole_taken_in = false;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!whole_taken_in || pieces < 10) {
            ASSERT_LT(Clock::now(), deadline) << "the file written whole was never taken in";
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the copy's pace, within the settle time
            out << piece << std::flush;
            ++pieces;
            whole_taken_in = find_row(server, "Whole.Film.2002.mkv").has_value();
            EXPECT_FALSE(find_row(server, "Arrival.2016.mkv")) << "taken in while still being written";
        }
        out.close();
        const auto start = Clock::now();
        ASSERT_TRUE(eventually([&] { return find_row(server, "Arrival.2016.mkv").has_value(); }));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ((*find_row(server, "Arrival.2016.mkv"))["file_size"], pieces * 64 * 1024);
        fs::remove(media.path() / "Whole.Film.2002.mkv");
        ASSERT_TRUE(eventually([&] { return !find_row(server, "Whole.Film.2002.mkv"); }));
        EXPECT_EQ(rows(server).size(), 2u);
    }

    // A rename keeps the row, and with it the watch progress.
    {
        SCOPED_TRACE("rename");
        const int64_t row_id = (*find_row(server, "Arrival.2016.mkv"))["id"].get<int64_t>();
        ASSERT_EQ(api_call(server.port(), "POST", "/api/progress/" + std::to_string(row_id),
                           json{{"position", 600.0}, {"duration", 6000.0}})
                      .status,
                  200);
        fs::rename(media.path() / "Arrival.2016.mkv", media.path() / "Arrival (2016).mkv");
        ASSERT_TRUE(eventually([&] { return find_row(server, "Arrival (2016).mkv").has_value(); }));
        const json renamed = *find_row(server, "Arrival (2016).mkv");
        EXPECT_EQ(renamed["id"], row_id);
        EXPECT_EQ(renamed["position_seconds"], 600);
        EXPECT_FALSE(find_row(server, "Arrival.2016.mkv"));
        // A download finishing under its final name is a new file, taken in at once.
        media.write("Heat.1995.mkv.part", "heat");
        fs::rename(media.path() / "Heat.1995.mkv.part", media.path() / "Heat.1995.mkv");
        ASSERT_TRUE(eventually([&] { return find_row(server, "Heat.1995.mkv").has_value(); }));
    }

    // A removed file goes.
    {
        SCOPED_TRACE("removal");
        fs::remove(media.path() / "Old.Film.2001.mkv");
        EXPECT_TRUE(eventually([&] { return !find_row(server, "Old.Film.2001.mkv"); }));
    }

    // A new sub-folder is watched as soon as it appears: files copied into it, and below it, are found.
    {
        SCOPED_TRACE("new folders");
        fs::create_directories(media.path() / "Shows" / "Season 1");
        media.write("Shows/Season 1/Dark.S01E01.mkv", "ep1");
        ASSERT_TRUE(eventually([&] { return find_row(server, "Shows/Season 1/Dark.S01E01.mkv").has_value(); }));
        media.write("Shows/Season 1/Dark.S01E02.mkv", "ep2");
        ASSERT_TRUE(eventually([&] { return find_row(server, "Shows/Season 1/Dark.S01E02.mkv").has_value(); }));
        // A folder renamed inside the tree keeps its rows.
        const auto before = (*find_row(server, "Shows/Season 1/Dark.S01E01.mkv"))["id"];
        fs::rename(media.path() / "Shows", media.path() / "Series");
        ASSERT_TRUE(eventually([&] { return find_row(server, "Series/Season 1/Dark.S01E01.mkv").has_value(); }));
        EXPECT_EQ((*find_row(server, "Series/Season 1/Dark.S01E01.mkv"))["id"], before);
        // And a folder moved out of the tree takes its rows with it.
        TempDir elsewhere;
        fs::rename(media.path() / "Series", elsewhere.path() / "Series");
        EXPECT_TRUE(eventually([&] { return !find_row(server, "Series/Season 1/Dark.S01E02.mkv"); }));
    }
    std::vector<std::string> paths;
    for (const auto& row : rows(server)) paths.push_back(row["rel_path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"Arrival (2016).mkv", "Heat.1995.mkv"}));
}

TEST(WatchedFolders, WatchingOffLeavesChangesToScans) {
    TempDir media;
    ServerProcess server({{"VIDLOOM_WATCH", "0"}, {"VIDLOOM_WATCH_SETTLE_MS", "100"}});
    const int64_t id = create_local(server, media.path());
    vidloom::testing::scan_and_wait(server.port(), id);
    media.write("Arrival.2016.mkv", "x");
    // Nothing is watched, not one folder: the new file stays out of the catalogue until a scan takes it in.
    const json held = api_call(server.port(), "GET", "/api/sources/watching").body;
    EXPECT_EQ(held["sources"], 0) << held.dump();
    EXPECT_EQ(held["folders"], 0) << held.dump();
    EXPECT_TRUE(rows(server).empty());
    const json state = watch_state(server, id);
    EXPECT_EQ(state["watching"], false);
    EXPECT_TRUE(state["next_scan_at"].is_string()) << state.dump();  // the default schedule, 6 hours on
    vidloom::testing::scan_and_wait(server.port(), id);
    EXPECT_TRUE(find_row(server, "Arrival.2016.mkv"));
}

// The scan that follows a watch's set-up is for what changed while nobody watched. A source last scanned before the
// watcher was told of it gets one; a source whose own first scan ended after it was added, before the watcher's
// thread came to it, needs none (its status would otherwise show a second scan that added nothing).
TEST(WatchedFolders, OnlySourcesScannedBeforeTheyWereAddedAreScannedAgainWhenWatched) {
    TempDir data, scanned_before, scanned_after, scanned_later;
    const auto catalogue = catalogue::Catalogue::open(data.path() / "vidloom.db");
    const auto add_source = [&](const fs::path& root, catalogue::DateTime scanned_at) {
        catalogue::Session db = catalogue->session();
        catalogue::Source source;
        source.name = root.filename().string();
        source.kind = "local";
        source.path = root.string();
        db.add(source);
        source.id = db.commit().at(0);
        source.last_scanned_at = scanned_at;
        db.update(source, {&catalogue::Source::last_scanned_at});
        db.commit();
        return source.id;
    };
    std::mutex mutex;
    std::multiset<int64_t> rescans;
    config::Settings settings;
    WatchOptions options;
    options.refresh = std::chrono::milliseconds(200);
    FolderWatcher watcher(settings, catalogue, options, [&](int64_t id) {
        std::lock_guard lock(mutex);
        rescans.insert(id);
    });
    const auto rescanned = [&](int64_t id) {
        std::lock_guard lock(mutex);
        return rescans.count(id) > 0;
    };
    const auto before = catalogue::now_utc();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // times a clock tick apart
    watcher.refresh();  // the sources changed: both are added now, and found by a later read of the list
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Sources are set up in the order of their ids, one after the other: once the second one's rescan is asked
    // for, the first one is set up, rescan or not.
    const int64_t new_one = add_source(scanned_after.path(), catalogue::now_utc());
    const int64_t old_one = add_source(scanned_before.path(), before);
    ASSERT_TRUE(eventually([&] { return watcher.watching(old_one) && watcher.watching(new_one); }));
    ASSERT_TRUE(eventually([&] { return rescanned(old_one); }));
    // Nor does a later read of the list ask again: one more source added now is set up (and rescanned) by it.
    const int64_t later_one = add_source(scanned_later.path(), before);
    ASSERT_TRUE(eventually([&] { return rescanned(later_one); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(rescans, (std::multiset<int64_t>{old_one, later_one}));
}

// A source beyond the watch limit is said once in the log and kept current by scheduled scans instead; a
// scheduled scan that finds nothing changed writes nothing.
TEST(WatchedFolders, BeyondTheWatchLimitScheduledScansTakeOver) {
    TempDir media;
    media.write("A/Arrival.2016.mkv", "a");
    media.write("B/Heat.1995.mkv", "b");
    // Three folders to watch, two allowed; rescans every 1.2 seconds.
    ServerProcess server(
        {{"VIDLOOM_WATCH", "1"}, {"VIDLOOM_WATCH_MAX_FOLDERS", "2"}, {"VIDLOOM_RESCAN_MINUTES", "0.02"}});
    const int64_t id = create_local(server, media.path());
    ASSERT_TRUE(eventually([&] { return watch_state(server, id)["watch_error"].is_string(); }));
    const json state = watch_state(server, id);
    EXPECT_EQ(state["watching"], false);
    EXPECT_EQ(state["watch_error"], "the limit of 2 watched folders is reached");
    EXPECT_TRUE(state["next_scan_at"].is_string());

    // Never scanned by hand: the schedule brings both files in, and then a new one.
    ASSERT_TRUE(eventually([&] { return rows(server).size() == 2; }));
    media.write("A/Dune.2021.mkv", "d");
    ASSERT_TRUE(eventually([&] { return rows(server).size() == 3; }));

    // Nothing changes now: later scheduled scans run but write nothing, not even their time.
    const std::string stamp_sql = "SELECT last_scanned_at FROM sources";
    const auto stamp = catalogue_rows(server.data_dir(), stamp_sql);
    const std::string done = "scheduled scan of source " + std::to_string(id) + " ended done";
    const size_t runs = count_of(server.log(), done);
    const fs::path wal = server.data_dir() / "vidloom.db-wal";
    const auto wal_size = fs::exists(wal) ? fs::file_size(wal) : 0;
    const auto db_time = fs::last_write_time(server.data_dir() / "vidloom.db");
    ASSERT_TRUE(eventually([&] { return count_of(server.log(), done) >= runs + 2; }));
    EXPECT_EQ(catalogue_rows(server.data_dir(), stamp_sql), stamp);
    EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0, wal_size);
    EXPECT_EQ(fs::last_write_time(server.data_dir() / "vidloom.db"), db_time);

    const std::string log = server.log();
    EXPECT_EQ(count_of(log, "cannot watch source " + std::to_string(id)), 1u) << log;
}

// A source whose folder went away (an unmounted disk) is said once in the log, tried again while it is gone, and
// watched again once it is back.
TEST(WatchedFolders, AFolderThatComesBackIsWatchedAgain) {
    TempDir media;
    const fs::path root = media.path() / "disk";
    fs::create_directories(root);
    ServerProcess server(
        {{"VIDLOOM_WATCH", "1"}, {"VIDLOOM_WATCH_SETTLE_MS", "100"}, {"VIDLOOM_RESCAN_MINUTES", "0.01"}});
    const int64_t id = create_local(server, root);
    ASSERT_TRUE(eventually([&] { return watch_state(server, id)["watching"] == true; }));
    fs::remove_all(root);
    ASSERT_TRUE(eventually([&] { return watch_state(server, id)["watch_error"].is_string(); }));
    // Tried again while it is gone, in vain: the state then tells why the folder cannot be watched, not that it
    // went away.
    ASSERT_TRUE(eventually([&] {
        const json error = watch_state(server, id)["watch_error"];
        return error.is_string() && error.get<std::string>().starts_with("cannot watch '");
    }));

    fs::create_directories(root);
    ASSERT_TRUE(eventually([&] { return watch_state(server, id)["watching"] == true; }));
    media.write("disk/Arrival.2016.mkv", "a");
    EXPECT_TRUE(eventually([&] { return find_row(server, "Arrival.2016.mkv").has_value(); }));
    EXPECT_EQ(count_of(server.log(), "cannot watch source " + std::to_string(id)), 1u) << server.log();
}

}  // namespace
}  // namespace vidloom::library
