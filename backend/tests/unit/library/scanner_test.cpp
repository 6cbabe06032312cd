/*
 * Tests for the library scanner. They cover how build_item turns a relative path into a catalogue
 * item, how ScanRegistry tracks each source's run and its stop reason, how scan_files, scan_source
 * and scan_library write into a catalogue of their own, and the wording of scan_message.
 * ScannerTest gives each test a fresh database file in a temporary folder, with one session on it.
 * FakeFiles and FakeLibrary stand in for file and media-server sources, and after_visit lets a
 * test act part-way through a walk. Every scan needs a run from the registry first, and some tests
 * pass the same run to several scans in a row.
 */
#include "library/scanner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "core/config.h"
#include "sources/local.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace vidloom::library {
namespace {

using catalogue::MediaItem;

// Every case is built with source id 7 and size 1234, so the checks show that those two pass
// through unchanged and that a new item is never matched. The first case also shows the container
// being lowercased, from "MKV" to "mkv".
TEST(BuildItem, FromTheFileNameAlone) {
    // An empty optional means the field is expected to stay unset.
    struct Case {
        const char* rel_path;
        const char* media_type;
        const char* parsed_title;
        std::optional<int64_t> year, season, episode;
        const char* container;
    };
    const Case cases[] = {
        {"Films/Inception.2010.1080p.BluRay.x264-GRP.MKV", "movie", "Inception", 2010, {}, {}, "mkv"},
        {"Breaking Bad/Season 1/Breaking.Bad.S01E02.720p.mkv", "episode", "Breaking Bad", {}, 1, 2, "mkv"},
        // Several episodes in one file leave the episode unknown.
        {"Show.S01E01E02.mkv", "episode", "Show", {}, 1, {}, "mkv"},
        // A file name that gives a title keeps it, whatever the folders say.
        {"Other Show/Season 3/Show.Name.S01E02.mkv", "episode", "Show Name", {}, 1, 2, "mkv"},
        // No title at all and no folder to ask: the whole file name stands in.
        {"1080p.x264.mkv", "movie", "1080p.x264.mkv", {}, {}, {}, "mkv"},
        {"video.mkv", "movie", "video", {}, {}, {}, "mkv"},
        // Names without a title take title, year and season from the nearest folders.
        {"The Matrix (1999)/movie.mp4", "movie", "The Matrix", 1999, {}, {}, "mp4"},
        {"TV/Show Name/Season 02/05 - The Return.mkv", "episode", "Show Name", {}, 2, 5, "mkv"},
        {"Show Name (2019)/S2/E05.mkv", "episode", "Show Name", 2019, 2, 5, "mkv"},
        {"Show Name/Season 3 Episode 07.mkv", "episode", "Show Name", {}, 3, 7, "mkv"},
        {"Show Name Season 4/E12.mkv", "episode", "Show Name", {}, 4, 12, "mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel_path);
        // No fourth argument is passed here, so folder hints are used; the next test passes false
        // to turn them off.
        const MediaItem item = build_item(7, c.rel_path, 1234);
        EXPECT_EQ(item.source_id, 7);
        EXPECT_EQ(item.rel_path, c.rel_path);
        EXPECT_EQ(item.file_size, 1234);
        EXPECT_EQ(item.media_type, c.media_type);
        EXPECT_EQ(item.parsed_title, c.parsed_title);
        EXPECT_EQ(item.year, c.year);
        EXPECT_EQ(item.season, c.season);
        EXPECT_EQ(item.episode, c.episode);
        EXPECT_EQ(item.container, c.container);
        EXPECT_FALSE(item.matched);
    }
}

// With folder hints off, "E05.mkv" has no title, so the whole file name stands in. The year 2019
// and season 2 held by the folders are dropped, while episode 5 still comes from the name itself.
TEST(BuildItem, FolderHintsOffUseTheFileNameAlone) {
    const MediaItem item = build_item(7, "Show Name (2019)/S2/E05.mkv", 1234, false);
    EXPECT_EQ(item.parsed_title, "E05.mkv");
    EXPECT_EQ(item.year, std::nullopt);
    EXPECT_EQ(item.season, std::nullopt);
    EXPECT_EQ(item.episode, 5);
}

// try_start refuses a second run for an id while one is scanning. A failed run keeps the counters
// that bump gave it, which reads as found 3, added 2, matched 1 in the JSON. The "skipped" key
// shows only after set_skipped.
TEST(ScanStatus, TriggerIsAtomicAndErrorsKeepCounters) {
    ScanRegistry table;
    EXPECT_FALSE(table.get(1).has_value());
    auto run = table.try_start(1);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(table.try_start(1), nullptr);  // still scanning
    run->bump(3, 2, 1);
    run->fail("boom");
    const auto entry = table.get(1);
    ASSERT_TRUE(entry.has_value());
    // The JSON puts state and error first, then found, added and matched.
    EXPECT_EQ(entry->to_json().dump(), R"({"state":"error","error":"boom","found":3,"added":2,"matched":1})");
    EXPECT_NE(table.try_start(1), nullptr);  // accepted again after an error
    // start is used for id 2, where no run is in progress.
    auto second = table.start(2);
    second->set_skipped(2);
    second->finish();
    EXPECT_EQ(table.get(2)->to_json().dump(), R"({"state":"done","found":0,"added":0,"matched":0,"skipped":2})");
}

// forget stops the run with SourceDeleted and drops the entry, so get returns nothing. A later
// try_start for the same id gets a fresh run. stop_all marks live runs and runs started later with
// Shutdown, and a later forget does not replace a reason already set.
TEST(ScanStatus, ADeletedSourcesRunStopsAndNeverTouchesALaterSourcesEntry) {
    ScanRegistry table;
    auto old_run = table.try_start(5);
    ASSERT_NE(old_run, nullptr);
    table.forget(5);
    EXPECT_EQ(old_run->stop_reason(), ScanStop::SourceDeleted);
    EXPECT_FALSE(table.get(5).has_value());  // answered "idle"

    // A new source given the same id scans at once; the old run, still ending, cannot write over it.
    auto new_run = table.try_start(5);
    ASSERT_NE(new_run, nullptr);
    EXPECT_FALSE(new_run->stop_requested());
    old_run->bump(7, 7, 7);
    old_run->fail("late");
    // The new entry still reads scanning with zero counters, so old_run's late bump and fail
    // reached nothing.
    EXPECT_EQ(table.get(5)->to_json().dump(), R"({"state":"scanning","found":0,"added":0,"matched":0})");

    // Shutdown stops every run, and those queued afterwards start stopped.
    table.stop_all();
    EXPECT_EQ(new_run->stop_reason(), ScanStop::Shutdown);
    EXPECT_EQ(table.start(6)->stop_reason(), ScanStop::Shutdown);
    table.forget(5);
    EXPECT_EQ(new_run->stop_reason(), ScanStop::Shutdown);  // the first reason stays
}

// A catalogue of its own, and source rows in it.
class ScannerTest : public ::testing::Test {
protected:
    // The database file lives in the fixture's own temporary folder, so each test starts with an
    // empty catalogue. db_ is an optional so that the session can be made only after the catalogue
    // is open.
    void SetUp() override {
        catalogue_ = catalogue::Catalogue::open(dir_ / "vidloom.db");
        db_.emplace(catalogue_->session());
    }

    // Adds a local source row and takes its id from the first value that commit returns.
    catalogue::Source add_source(const std::filesystem::path& root) {
        catalogue::Source source;
        source.name = "Films";
        source.kind = "local";
        source.path = root.string();
        db().add(source);
        source.id = db().commit().at(0);
        return source;
    }

    // Sorted so that comparisons do not depend on the order in which rows come back.
    std::vector<std::string> rel_paths(int64_t source_id) {
        std::vector<std::string> out;
        for (const auto& row : db().items_of_source(source_id)) out.push_back(row.rel_path);
        std::sort(out.begin(), out.end());
        return out;
    }

    catalogue::Session& db() { return *db_; }

    vidloom::testing::TempDir dir_;
    std::shared_ptr<catalogue::Catalogue> catalogue_;
    std::optional<catalogue::Session> db_;
    ScanRegistry scans_;
    // settings_ is declared before tmdb_, so it is built first and can be handed to tmdb_'s
    // constructor.
    config::Settings settings_;  // no TMDB key: lookups are off
    TMDBClient tmdb_{settings_, std::nullopt};
};

// A file source that lists what it is told, reports the folders it is told it could not read, and can
// act half-way through its walk.
class FakeFiles : public sources::FileSource {
public:
    // Each listed file is reported with size 1. skipped is returned only after every file has been
    // visited.
    std::vector<std::string> files;
    std::vector<sources::SkippedFolder> skipped;
    // Called after each visit with the number of files visited so far, counting from 1.
    std::function<void(size_t visited)> after_visit;

    std::vector<sources::SkippedFolder> iter_files(const sources::FileVisitor& visit) override {
        for (size_t i = 0; i < files.size(); ++i) {
            visit(sources::RemoteFile{files[i], 1});
            if (after_visit) after_visit(i + 1);
        }
        return skipped;
    }
    // open always throws, so any scan that gets through with this fake never reads file contents.
    std::unique_ptr<sources::ByteStream> open(const std::string&) override { throw sources::IoError("no"); }
    int64_t size(const std::string&) override { return 1; }
    std::string test() override { return "OK"; }
};

// The first scan adds all five files. The lookups-off message appears because settings_ has no
// key.
TEST_F(ScannerTest, RowsUnderAFolderThatCouldNotBeReadStay) {
    const auto source = add_source(dir_ / "media");
    FakeFiles files;
    files.files = {"a/1.2001.mkv", "a/deep/2.2002.mkv", "ab/3.2003.mkv", "b/4.2004.mkv", "top.2005.mkv"};
    auto run = scans_.start(source.id);
    EXPECT_EQ(
        scan_files(db(), source, files, *run, tmdb_).to_json().dump(),
        R"({"state":"done","found":5,"added":5,"matched":0,"message":"metadata lookups are off: add a TMDB key in Settings → Server"})");

    // Folder "a" cannot be read now; "ab" (a name that merely starts alike) and "b" are really gone.
    files.files = {"top.2005.mkv"};
    // Skipping "a" keeps the rows under "a/", nested "a/deep" included, while rows under "ab/" and
    // "b/" are deleted. Rows are kept by whole folder name, not by shared leading characters. Only
    // "top" is found, and the answer carries skipped 1.
    files.skipped = {{"a", "Permission denied"}};
    EXPECT_EQ(
        scan_files(db(), source, files, *run, tmdb_).to_json().dump(),
        R"({"state":"done","found":1,"added":0,"matched":0,"skipped":1,"message":"metadata lookups are off: add a TMDB key in Settings → Server"})");
    EXPECT_EQ(rel_paths(source.id), (std::vector<std::string>{"a/1.2001.mkv", "a/deep/2.2002.mkv", "top.2005.mkv"}));
    // The registry entry for the run also records the skipped count.
    EXPECT_EQ(scans_.get(source.id)->skipped, 1);

    // Readable again: the usual answer, without the field, and what is gone from "a" goes.
    files.skipped.clear();
    // With nothing skipped, the "skipped" key is gone and "a/deep/2.2002.mkv" is deleted like any
    // other missing file.
    files.files = {"a/1.2001.mkv", "top.2005.mkv"};
    EXPECT_EQ(
        scan_files(db(), source, files, *run, tmdb_).to_json().dump(),
        R"({"state":"done","found":2,"added":0,"matched":0,"message":"metadata lookups are off: add a TMDB key in Settings → Server"})");
    EXPECT_EQ(rel_paths(source.id), (std::vector<std::string>{"a/1.2001.mkv", "top.2005.mkv"}));
}

// The factory counts how often it is asked for an adapter. notes.txt is listed but not counted, so
// only the two video files are found.
TEST_F(ScannerTest, ScanSourceWalksTheSourcesLiveAdapterAndKeepsItForTheNextScan) {
    auto source = add_source(dir_ / "media");
    int built = 0;
    auto files = std::make_shared<FakeFiles>();
    files->files = {"Film.One.2001.mkv", "Show.S01E01.mkv", "notes.txt"};
    sources::SourceSessions sessions(
        std::chrono::seconds(60), [&](const catalogue::Source& row) -> std::unique_ptr<sources::FileSource> {
            ++built;
            // Each build hands out a wrapper around the same fake, so the test can change its listing.
            struct Shared : FakeFiles {
                std::shared_ptr<FakeFiles> inner;
                std::vector<sources::SkippedFolder> iter_files(const sources::FileVisitor& visit) override {
                    return inner->iter_files(visit);
                }
            };
            // Any path other than the original media folder makes the factory throw IoError.
            if (row.path != (dir_ / "media").string()) throw sources::IoError("no such folder");
            auto wrapper = std::make_unique<Shared>();
            wrapper->inner = files;
            return wrapper;
        });
    const ScanServices services{std::make_shared<const config::Settings>(settings_), sessions};
    EXPECT_EQ(
        scan_source(db(), source, *scans_.start(source.id), services).to_json().dump(),
        R"({"state":"done","found":2,"added":2,"matched":0,"message":"metadata lookups are off: add a TMDB key in Settings → Server"})");
    EXPECT_EQ(rel_paths(source.id), (std::vector<std::string>{"Film.One.2001.mkv", "Show.S01E01.mkv"}));
    const auto rows = db().items_of_source(source.id);
    // One row must be the movie and the other the episode, whatever order the rows come back in.
    EXPECT_EQ(rows[0].media_type == "movie" ? rows[1].media_type : rows[0].media_type, "episode");

    files->files = {"Film.One.2001.mkv"};
    EXPECT_EQ(scan_source(db(), source, *scans_.start(source.id), services).found, 1);
    EXPECT_EQ(built, 1);  // the second scan reused the adapter
    EXPECT_EQ(rel_paths(source.id), (std::vector<std::string>{"Film.One.2001.mkv"}));

    // The new path leads to a second build, built 2, and that build throws, so scan_source passes
    // the IoError on.
    source.path = (dir_ / "elsewhere").string();  // an edited source gets a new adapter
    EXPECT_THROW(scan_source(db(), source, *scans_.start(source.id), services), sources::IoError);
    EXPECT_EQ(built, 2);
}

// Uses the real LocalSource on a real temporary folder. "Locked" and its subfolder "More" are both
// under the folder that is made unreadable.
TEST_F(ScannerTest, TheRealWalkKeepsRowsOfAnUnreadableFolder) {
    vidloom::testing::TempDir media;
    media.write("Kept.1999.mkv");
    media.write("Locked/Inside.2001.mkv");
    media.write("Locked/More/Deeper.2002.mkv");
    const auto source = add_source(media.path());
    sources::LocalSource walk(media.path().string());
    auto run = scans_.start(source.id);
    EXPECT_EQ(scan_files(db(), source, walk, *run, tmdb_).found, 3);

    const vidloom::testing::UnreadableFolder locked(media / "Locked");
    const vidloom::testing::WithoutFileAccessOverride as_an_ordinary_user;
    // Only Kept is found, yet both rows under Locked, the one in Locked/More included, stay in the
    // catalogue.
    EXPECT_EQ(
        scan_files(db(), source, walk, *run, tmdb_).to_json().dump(),
        R"({"state":"done","found":1,"added":0,"matched":0,"skipped":1,"message":"metadata lookups are off: add a TMDB key in Settings → Server"})");
    EXPECT_EQ(rel_paths(source.id),
              (std::vector<std::string>{"Kept.1999.mkv", "Locked/Inside.2001.mkv", "Locked/More/Deeper.2002.mkv"}));
}

// The second scan lists old, n1, n2 and n3. The hook fires once the third file, n2, has been
// visited, so n1 and n2 are the new files reached before the stop.
TEST_F(ScannerTest, ARunThatMustStopWritesNothingMore) {
    struct Case {
        const char* name;
        // After the second new file: the run is told to stop and/or its source row is deleted.
        ScanStop told;
        bool row_deleted;
    };
    const Case cases[] = {
        {"shutdown", ScanStop::Shutdown, false},
        {"source deleted", ScanStop::SourceDeleted, true},
        {"row gone without a word", ScanStop::None, true},
    };
    // Each case adds its own source row, so the cases get different ids and cannot see one
    // another's rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = add_source(dir_ / "media");
        FakeFiles files;
        files.files = {"old.1999.mkv", "gone.1998.mkv"};
        auto run = scans_.start(source.id);
        scan_files(db(), source, files, *run, tmdb_);
        const auto scanned_at = db().source(source.id)->last_scanned_at;

        files.files = {"old.1999.mkv", "n1.2001.mkv", "n2.2002.mkv", "n3.2003.mkv"};
        files.after_visit = [&](size_t visited) {
            if (visited != 3) return;
            if (c.told != ScanStop::None) run->request_stop(c.told);
            if (c.row_deleted) {
                // A separate session deletes the source and commits, the way another writer would.
                catalogue::Session other = catalogue_->session();
                other.delete_source(source.id);
                other.commit();
            }
        };
        // scan_files must throw ScanStopped with the reason the run was given. When the row just
        // vanished, with no reason given, the reason is None.
        try {
            scan_files(db(), source, files, *run, tmdb_);
            ADD_FAILURE() << "the scan went on";
        } catch (const ScanStopped& e) {
            EXPECT_EQ(e.reason(), c.told);
        }
        // A deleted source ends up with no items. Otherwise n1 and n2 stay and n3 is never
        // written. gone.1998.mkv also stays, because the step that removes missing files never
        // ran.
        if (c.row_deleted) {
            EXPECT_EQ(db().item_count(source.id), 0);  // nothing written for the deleted source
        } else {
            // What was committed stays; nothing was deleted and the scan time did not move.
            EXPECT_EQ(rel_paths(source.id),
                      (std::vector<std::string>{"gone.1998.mkv", "n1.2001.mkv", "n2.2002.mkv", "old.1999.mkv"}));
            EXPECT_EQ(db().source(source.id)->last_scanned_at, scanned_at);
        }
    }
}

// Hands its items to the visitor in list order.
class FakeLibrary : public sources::LibrarySource {
public:
    std::vector<sources::LibraryItem> items;
    void iter_items(const sources::LibraryVisitor& visit) override {
        for (const auto& i : items) visit(i);
    }
    std::string test() override { return "OK"; }
};

// The first scan counts both server items as matched. On the second scan, empty strings and zero
// numbers keep the values stored earlier, but a missing season clears the stored one. The movie
// the server no longer lists is deleted.
TEST(ScanLibrary, ImportsServerItemsAndKeepsEarlierValuesForEmptyOnes) {
    vidloom::testing::TempDir dir;
    const auto catalogue = catalogue::Catalogue::open(dir / "vidloom.db");
    catalogue::Session db = catalogue->session();
    ScanRegistry scans;
    catalogue::Source source;
    source.name = "Jelly";
    source.kind = "jellyfin";
    db.add(source);
    source.id = db.commit().at(0);

    FakeLibrary library;
    sources::LibraryItem episode;
    episode.external_id = "ep-1";
    episode.title = "Pilot";
    episode.media_type = "episode";
    episode.stream_url = "http://127.0.0.1:8096/Videos/ep-1/stream?api_key=t";
    episode.container = "mkv";
    episode.size = 100;
    episode.season = 1;
    episode.episode = 1;
    episode.show_title = "Show";
    episode.overview = "First.";
    episode.poster_url = "http://127.0.0.1:8096/Items/ep-1/Images/Primary";
    episode.duration = 3000.5;
    sources::LibraryItem movie;
    movie.external_id = "mv-1";
    movie.title = "Film";
    movie.media_type = "movie";
    movie.year = 2001;
    library.items = {episode, movie};
    // The row's rel_path is the item's external_id, its parsed_title is the show title, and its
    // title is the episode title.
    auto first = scan_library(db, source, library, *scans.start(source.id));
    EXPECT_EQ(first.to_json().dump(), R"({"state":"done","found":2,"added":2,"matched":2})");

    // The server now reports empty details for the episode and drops the movie.
    library.items[0].container = "";
    library.items[0].overview = "";
    library.items[0].poster_url = "";
    library.items[0].size = 0;
    library.items[0].duration = 0;
    library.items[0].season = std::nullopt;
    library.items.pop_back();
    // added is 0 because ep-1 is already in the catalogue, so it is updated rather than added.
    auto second = scan_library(db, source, library, *scans.start(source.id));
    EXPECT_EQ(second.to_json().dump(), R"({"state":"done","found":1,"added":0,"matched":1})");
    const auto rows = db.items_of_source(source.id);
    ASSERT_EQ(rows.size(), 1u);
    const MediaItem& row = rows[0];
    EXPECT_EQ(row.rel_path, "ep-1");
    EXPECT_EQ(row.parsed_title, "Show");
    EXPECT_EQ(row.title, std::optional<std::string>("Pilot"));
    EXPECT_EQ(row.container, "mkv");
    EXPECT_EQ(row.file_size, 100);
    EXPECT_EQ(row.overview, std::optional<std::string>("First."));
    // The server's poster_url is stored as poster_path.
    EXPECT_EQ(row.poster_path, std::optional<std::string>("http://127.0.0.1:8096/Items/ep-1/Images/Primary"));
    EXPECT_EQ(row.duration_seconds, 3000.5);
    EXPECT_FALSE(row.season.has_value());  // follows the server, nulls included
    EXPECT_EQ(row.episode, std::optional<int64_t>(1));
    EXPECT_TRUE(row.matched);
    EXPECT_TRUE(db.source(source.id)->last_scanned_at.has_value());
}

// A finished walk's message names where nothing was found as its user would write it, credentials left out, and says
// when lookups were off; an empty folder comes first.
TEST(ScanMessage, NamesTheFolderAndTheLookupsThatWereOff) {
    // Every connection field is filled, credentials included, so each case shows which fields the
    // message uses and that username and password never appear.
    auto source = [](const char* kind, std::string path) {
        catalogue::Source s;
        s.kind = kind;
        s.path = std::move(path);
        s.host = "nas";
        s.smb_share = "films";
        s.url = "https://dav.example/remote.php/dav";
        s.username = "me";
        s.password = "secret";
        return s;
    };
    const std::string off = LOOKUPS_OFF_MESSAGE;
    struct Case {
        catalogue::Source source;
        int64_t found;
        bool lookups;
        std::optional<std::string> message;
    };
    // With found 0 the message names the place. With lookups off, the lookups-off text follows
    // after "; ". With files found and lookups on there is no message. The place reads
    // //host/share/path for smb, url plus path for webdav, and host:path for sftp and ftp, where
    // an empty path shows as "/".
    const std::vector<Case> cases = {
        {source("local", "/srv/films"), 0, true, "no video files found in /srv/films"},
        {source("local", "/srv/films"), 0, false, "no video files found in /srv/films; " + off},
        {source("local", "/srv/films"), 3, false, off},
        {source("local", "/srv/films"), 3, true, std::nullopt},
        {source("smb", "new"), 0, true, "no video files found in //nas/films/new"},
        {source("webdav", "/Movies"), 0, true, "no video files found in https://dav.example/remote.php/dav/Movies"},
        {source("sftp", "/srv"), 0, true, "no video files found in nas:/srv"},
        {source("ftp", ""), 0, true, "no video files found in nas:/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.kind + " " + std::to_string(c.found));
        EXPECT_EQ(scan_message(c.source, c.found, c.lookups), c.message);
    }
}

}  // namespace
}  // namespace vidloom::library
