/*
 * Tests the catalogue database through Catalogue::open and its Session unit of work. The tests
 * cover first-start creation and indexer seeding, migration of older files, failures that must
 * leave the file byte-for-byte unchanged, commit and discard rules, cascading deletes, concurrency
 * and the media generation counter. Each CatalogueTest gets a fresh temporary directory, and
 * init_db reopens the file the way startup does, so a second call stands for a restart. The raw_*
 * helpers open their own Connection beside the catalogue to inspect or tamper with the file. Older
 * catalogues are faked this way by dropping columns, tables or triggers and setting user_version
 * back.
 */
#include "catalogue/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "support/temp_dir.h"

namespace vidloom::catalogue {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::read_file;
using vidloom::testing::TempDir;

// Runs raw SQL on a catalogue file, outside the unit of work.
void raw_exec(const fs::path& file, const std::string& sql) {
    // The create flag lets the migration tests build an old-layout file before the catalogue has
    // ever opened it.
    Connection c = Connection::open(file.string(), /*create=*/true);
    c.exec(sql);
}

int64_t raw_int(const fs::path& file, const std::string& sql) {
    Connection c = Connection::open(file.string(), false);
    Statement st = c.prepare(sql);
    st.step();
    return st.get_int(0);
}

std::set<std::string> raw_columns(const fs::path& file, const std::string& table) {
    Connection c = Connection::open(file.string(), false);
    Statement st = c.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    std::set<std::string> out;
    while (st.step()) out.insert(st.get_text(0));
    return out;
}

// Members are built in declaration order, so dir exists before file takes its path from it.
// catalogue stays empty until init_db.
class CatalogueTest : public ::testing::Test {
protected:
    // Opens the file as the server does at start (create, migrate, seed).
    void init_db() { catalogue = Catalogue::open(file, seed); }
    Session session() { return catalogue->session(); }
    TempDir dir;
    fs::path file = dir.path() / "vidloom.db";
    // A default seed carries no legacy indexer settings. Tests fill its members before init_db to
    // stand for them.
    IndexerSeed seed;
    // Tests that alter the schema by hand reset this first, then call init_db to open the changed
    // file.
    std::shared_ptr<Catalogue> catalogue;
};

// Fills only the members the item tests need; everything else keeps the MediaItem defaults.
MediaItem make_item(int64_t source_id, std::string rel_path) {
    MediaItem m;
    m.source_id = source_id;
    m.rel_path = std::move(rel_path);
    m.media_type = "movie";
    m.parsed_title = "Title";
    return m;
}

// commit returns the ids of the rows it inserted. at(0) is this source's id because the session
// has nothing else pending when the tests call this helper.
int64_t add_source(Session& db, const std::string& name = "films") {
    Source s;
    s.name = name;
    s.kind = "local";
    s.path = "/media";
    db.add(s);
    return db.commit().at(0);
}

// With an empty seed, the first open must create the four tables and seed the archive indexer
// alone. The file must be readable and writable by its owner only.
TEST_F(CatalogueTest, FirstStartCreatesTablesAndSeedsArchiveOnly) {
    init_db();
    for (const char* table : {"sources", "media_items", "indexers", "server_auth"})
        EXPECT_EQ(raw_int(file, std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") +
                                    table + "'"),
                  1)
            << table;
    Session db = session();
    const auto indexers = db.indexers();
    ASSERT_EQ(indexers.size(), 1u);
    EXPECT_EQ(indexers[0].name, "Internet Archive");
    EXPECT_EQ(indexers[0].kind, "archive");
    // The archive indexer has an empty url and no key at all (nullopt), unlike the seeded Prowlarr
    // row below, whose key is an empty string.
    EXPECT_EQ(indexers[0].url, "");
    EXPECT_FALSE(indexers[0].api_key.has_value());
    EXPECT_TRUE(indexers[0].enabled);
    EXPECT_TRUE(indexers[0].created_at.has_value());

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, so 0600 means owner read/write and nothing
    // for group or other.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Legacy URLs in the seed become indexer rows ahead of the archive, with ascending ids in the
// order Prowlarr, Torznab, Internet Archive. Seeding happens only when the table is empty: a
// reopen adds nothing, but a reopen after deleting every row seeds all three again.
TEST_F(CatalogueTest, LegacySettingsSeedInOrderAndReseedAfterDeletion) {
    seed.prowlarr_url = "http://127.0.0.1:9696";
    seed.torznab_url = "http://127.0.0.1:9117/api";
    seed.torznab_api_key = "tz";
    init_db();
    {
        Session db = session();
        const auto indexers = db.indexers();
        ASSERT_EQ(indexers.size(), 3u);
        EXPECT_EQ(indexers[0].name, "Prowlarr");
        EXPECT_EQ(indexers[0].api_key, std::optional<std::string>(""));  // empty, not NULL
        EXPECT_EQ(indexers[1].name, "Torznab");
        EXPECT_EQ(indexers[1].api_key, std::optional<std::string>("tz"));
        EXPECT_EQ(indexers[2].name, "Internet Archive");
        EXPECT_LT(indexers[0].id, indexers[1].id);
        EXPECT_LT(indexers[1].id, indexers[2].id);
    }
    init_db();  // rows present: nothing added
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM indexers"), 3);
    raw_exec(file, "DELETE FROM indexers");
    init_db();
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM indexers"), 3);
}

// Builds sources and media_items in an older layout that lacks every kAddedColumns entry, plus the
// indexers and server_auth tables. After migration the new columns read as false, 0.0 or unset,
// and both stored time forms still parse. A second open of the now-current file runs no DDL.
TEST_F(CatalogueTest, OldCatalogueGetsMissingColumnsOnce) {
    raw_exec(file,
             "CREATE TABLE sources (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, kind VARCHAR(20) "
             "NOT NULL, path VARCHAR(1000) NOT NULL, smb_host VARCHAR(255), smb_share VARCHAR(255), smb_username "
             "VARCHAR(255), smb_password VARCHAR(255), smb_domain VARCHAR(255), created_at DATETIME NOT NULL, "
             "last_scanned_at DATETIME);"
             "CREATE TABLE media_items (id INTEGER NOT NULL PRIMARY KEY, source_id INTEGER NOT NULL, rel_path "
             "VARCHAR(2000) NOT NULL, file_size INTEGER NOT NULL, container VARCHAR(20) NOT NULL, media_type "
             "VARCHAR(20) NOT NULL, parsed_title VARCHAR(500) NOT NULL, year INTEGER, season INTEGER, episode "
             "INTEGER, tmdb_id INTEGER, show_tmdb_id INTEGER, title VARCHAR(500), overview TEXT, poster_path "
             "VARCHAR(500), backdrop_path VARCHAR(500), rating FLOAT, release_date VARCHAR(20), runtime INTEGER, "
             "genres JSON, \"cast\" JSON, matched BOOLEAN NOT NULL, created_at DATETIME NOT NULL, "
             "CONSTRAINT uq_source_relpath UNIQUE (source_id, rel_path));"
             "INSERT INTO sources (id, name, kind, path, created_at) VALUES (1, 'old', 'local', '/m', "
             "'2024-01-02 03:04:05');"
             "INSERT INTO media_items (source_id, rel_path, file_size, container, media_type, parsed_title, "
             "matched, created_at) VALUES (1, 'a/b.mkv', 5, 'mkv', 'movie', 'B', 0, '2024-01-02 03:04:05.123456');");
    init_db();
    const auto source_cols = raw_columns(file, "sources");
    const auto item_cols = raw_columns(file, "media_items");
    // Each kAddedColumns entry names its table; any entry not on sources is checked against
    // media_items.
    for (const auto& added : kAddedColumns) {
        const auto& cols = std::string(added.table) == "sources" ? source_cols : item_cols;
        EXPECT_TRUE(cols.count(added.column)) << added.table << "." << added.column;
    }
    Session db = session();
    const auto items = db.items_of_source(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].probed);
    EXPECT_FALSE(items[0].downloading);
    EXPECT_FALSE(items[0].watched);
    EXPECT_EQ(items[0].position_seconds, 0.0);
    EXPECT_EQ(items[0].duration_seconds, 0.0);
    EXPECT_FALSE(items[0].video_codec.has_value());
    EXPECT_FALSE(items[0].stream_url.has_value());
    EXPECT_FALSE(items[0].last_watched_at.has_value());
    EXPECT_EQ(items[0].filename(), "b.mkv");
    ASSERT_TRUE(items[0].created_at.has_value());
    // The microsecond-bearing created_at written by hand reads back through format_db_time
    // unchanged.
    EXPECT_EQ(format_db_time(*items[0].created_at), "2024-01-02 03:04:05.123456");
    const auto source = db.source(1);
    ASSERT_TRUE(source && source->created_at);
    // A time stored without a fraction comes out of iso_time without one: "2024-01-02 03:04:05"
    // gives "2024-01-02T03:04:05".
    EXPECT_EQ(iso_time(*source->created_at), "2024-01-02T03:04:05");
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM sqlite_master WHERE name IN ('indexers','server_auth')"), 2);

    // An up-to-date catalogue is not altered again.
    const int64_t version = raw_int(file, "PRAGMA schema_version");
    // SQLite bumps schema_version on every schema change, so an equal value after reopening shows
    // that no ALTER or CREATE ran.
    init_db();
    EXPECT_EQ(raw_int(file, "PRAGMA schema_version"), version);
}

// 4096 bytes of 'x' lack the SQLite header. The open must throw CatalogueError and write nothing,
// so the bytes read back are identical.
TEST_F(CatalogueTest, NotADatabaseIsLeftUntouched) {
    const std::string garbage(4096, 'x');
    std::ofstream(file, std::ios::binary) << garbage;
    EXPECT_THROW(init_db(), CatalogueError);
    EXPECT_EQ(read_file(file), garbage);
}

TEST_F(CatalogueTest, FailedMigrationLeavesFileByteForByte) {
    // A column spelled in capitals makes the added-column check miss it, so
    // ALTER TABLE fails on a duplicate name half-way through the migration.
    raw_exec(file,
             "CREATE TABLE sources (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, kind VARCHAR(20) "
             "NOT NULL, path VARCHAR(1000) NOT NULL, HOST VARCHAR(255), created_at DATETIME NOT NULL DEFAULT "
             "CURRENT_TIMESTAMP, last_scanned_at DATETIME);"
             "INSERT INTO sources (name, kind, path) VALUES ('kept', 'local', '/m');");
    // Snapshot of the whole file before the failing open, compared byte for byte afterwards.
    const std::string before = read_file(file);
    EXPECT_THROW(init_db(), CatalogueError);
    EXPECT_EQ(read_file(file), before);
    // The rollback journal SQLite writes beside the file must be gone too, so the failed migration
    // was rolled back completely.
    EXPECT_FALSE(fs::exists(dir.path() / "vidloom.db-journal"));
    // media_items was not created either, so table creation and the column additions commit or
    // fail as one transaction.
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM sqlite_master WHERE name = 'media_items'"), 0);
}

// Session writes are queued until commit: reads do not see pending adds, and a session destroyed
// uncommitted drops its queue. A partial update writes only the listed members. A whole-row Source
// update writes the settings but keeps last_scanned_at.
TEST_F(CatalogueTest, UnitOfWorkCommitsDiscardsAndHidesPendingRows) {
    init_db();
    Session db = session();
    const int64_t source_id = add_source(db);
    db.add(make_item(source_id, "x.mkv"));
    EXPECT_EQ(db.item_count(source_id), 0);  // no automatic flush
    {
        Session other = session();
        other.add(make_item(source_id, "never.mkv"));
    }  // discarded on destruction
    db.commit();
    EXPECT_EQ(db.item_count(source_id), 1);
    const auto items = db.items_of_source(source_id);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].rel_path, "x.mkv");

    MediaItem changed = items[0];
    changed.title = "Shown";
    changed.matched = true;
    changed.year = 1999;  // not among the written members
    db.update(changed, {&MediaItem::title, &MediaItem::matched});
    Source source = *db.source(source_id);
    source.last_scanned_at = now_utc();
    db.update(source, {&Source::last_scanned_at});
    db.commit();
    const auto item = db.item(items[0].id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title, std::optional<std::string>("Shown"));
    EXPECT_TRUE(item->matched);
    // year was set to 1999 on the copy but not listed, so the stored row keeps it unset.
    EXPECT_FALSE(item->year.has_value());
    EXPECT_TRUE(db.source(source_id)->last_scanned_at.has_value());
    // The id is not a member a partial update may write.
    EXPECT_THROW(db.update(changed, {&MediaItem::id}), CatalogueError);

    // A whole-row update writes the settings but leaves the scan stamp alone.
    Source edited = source;
    edited.name = "renamed";
    edited.port.reset();
    edited.last_scanned_at.reset();
    db.update(edited);
    db.commit();
    EXPECT_EQ(db.source(source_id)->name, "renamed");
    // The edited copy cleared last_scanned_at, yet the stored stamp survives the whole-row update.
    EXPECT_TRUE(db.source(source_id)->last_scanned_at.has_value());
}

// The batch holds b.mkv and a duplicate a.mkv. The unique (source_id, rel_path) pair makes commit
// throw ConstraintError, and b.mkv is lost as well. The count stays 1 and the queue is emptied
// (dirty() false), so the next commit holds c.mkv alone and the count reaches 2.
TEST_F(CatalogueTest, ConstraintViolationLosesTheWholeBatch) {
    init_db();
    Session db = session();
    const int64_t source_id = add_source(db);
    db.add(make_item(source_id, "a.mkv"));
    db.commit();
    db.add(make_item(source_id, "b.mkv"));
    db.add(make_item(source_id, "a.mkv"));  // same (source, rel_path)
    EXPECT_THROW(db.commit(), ConstraintError);
    EXPECT_EQ(db.item_count(source_id), 1);
    EXPECT_FALSE(db.dirty());
    db.add(make_item(source_id, "c.mkv"));
    db.commit();  // the session stays usable after a failed batch
    EXPECT_EQ(db.item_count(source_id), 2);
}

// Deleting a source removes its items, including ones in subfolders, checked by raw SQL because
// the source row is gone. The other source's items stay. Deleting a source's last item leaves the
// source itself.
TEST_F(CatalogueTest, DeletingASourceDeletesItsItemsOnly) {
    init_db();
    Session db = session();
    const int64_t keep = add_source(db, "keep");
    const int64_t drop = add_source(db, "drop");
    db.add(make_item(keep, "k.mkv"));
    db.add(make_item(drop, "d1.mkv"));
    db.add(make_item(drop, "sub/d2.mkv"));
    db.commit();
    db.delete_source(drop);
    db.commit();
    EXPECT_FALSE(db.source(drop).has_value());
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM media_items WHERE source_id = " + std::to_string(drop)), 0);
    const auto kept = db.items_of_source(keep);
    ASSERT_EQ(kept.size(), 1u);
    db.delete_item(kept[0].id);
    db.commit();
    EXPECT_TRUE(db.source(keep).has_value());
}

// Four threads, each with its own Session, interleave 100 inserts and 100 renames of the same
// source row. Any exception, such as a busy or locked error surfacing from commit, counts as a
// failure. Paths of the form "t/i.mkv" are unique per thread, so 4 × 100 = 400 items must land
// with no constraint clash.
TEST_F(CatalogueTest, ConcurrentWritersNeverSeeALockedDatabase) {
    init_db();
    Session setup = session();
    const int64_t source_id = add_source(setup);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            try {
                Session db = session();
                for (int i = 0; i < 100; ++i) {
                    db.add(make_item(source_id, std::to_string(t) + "/" + std::to_string(i) + ".mkv"));
                    db.commit();
                    Source renamed = *db.source(source_id);
                    renamed.name = "n" + std::to_string(i);
                    db.update(renamed);
                    db.commit();
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(setup.item_count(source_id), 400);
}

// Every member is given a value that tends to break storage: a non-ASCII path, a 64-bit size,
// quotes and a newline, JSON text, and microsecond timestamps.
TEST_F(CatalogueTest, EveryMemberOfAMediaItemSurvivesARoundTrip) {
    init_db();
    Session db = session();
    const int64_t source_id = add_source(db);
    MediaItem m;
    m.source_id = source_id;
    m.rel_path = "Shows/Élan/S01E02.mkv";
    // 1234567890123 exceeds 2^31, so a 32-bit column or binding would not read it back intact.
    m.file_size = 1234567890123;
    m.container = "mkv";
    m.media_type = "episode";
    m.parsed_title = "Élan";
    m.year = 2019;
    m.season = 1;
    m.episode = 2;
    m.tmdb_id = 42;
    m.show_tmdb_id = 4242;
    m.title = "Pilot's \"Return\"";
    m.overview = "Line one\nline two";
    m.poster_path = "/p.jpg";
    m.stream_url = "http://127.0.0.1/stream";
    m.backdrop_path = "/b.jpg";
    m.rating = 7.25;
    m.release_date = "2019-04-01";
    m.runtime = 48;
    m.genres = R"(["Drama","Crime"])";
    m.cast = R"([{"name":"A","character":"B","profile_path":null}])";
    m.matched = true;
    m.created_at = parse_db_time("2024-02-03 04:05:06.789012");
    m.video_codec = "h264";
    m.audio_codec = "aac";
    m.probed = true;
    m.torrent_hash = "abcdef0123456789abcdef0123456789abcdef01";
    m.downloading = true;
    m.position_seconds = 1234.5;
    m.duration_seconds = 2700.25;
    m.watched = true;
    m.last_watched_at = parse_db_time("2024-02-04 05:06:07.000001");
    db.add(m);
    // The expected side takes the new id so the id entry of the comparison matches.
    m.id = db.commit().at(0);

    const auto back = db.item(m.id);
    ASSERT_TRUE(back);
    // Renders each item as one JSON array, with -1 or "-" for absent optionals, so a mismatch
    // shows as a readable string diff in a single assertion.
    auto text = [](const MediaItem& i) {
        auto t = [](const std::optional<DateTime>& d) { return d ? format_db_time(*d) : std::string("-"); };
        nlohmann::json j = {i.id,
                            i.source_id,
                            i.rel_path,
                            i.file_size,
                            i.container,
                            i.media_type,
                            i.parsed_title,
                            i.year.value_or(-1),
                            i.season.value_or(-1),
                            i.episode.value_or(-1),
                            i.tmdb_id.value_or(-1),
                            i.show_tmdb_id.value_or(-1),
                            i.title.value_or("-"),
                            i.overview.value_or("-"),
                            i.poster_path.value_or("-"),
                            i.stream_url.value_or("-"),
                            i.backdrop_path.value_or("-"),
                            i.rating.value_or(-1),
                            i.release_date.value_or("-"),
                            i.runtime.value_or(-1),
                            i.genres.value_or("-"),
                            i.cast.value_or("-"),
                            i.matched,
                            t(i.created_at),
                            i.video_codec.value_or("-"),
                            i.audio_codec.value_or("-"),
                            i.probed,
                            i.torrent_hash.value_or("-"),
                            i.downloading,
                            i.position_seconds,
                            i.duration_seconds,
                            i.watched,
                            t(i.last_watched_at)};
        return j.dump();
    };
    EXPECT_EQ(text(*back), text(m));
}

// The version recorded in user_version decides which numbered steps run. Version 0 without the
// indexes gets both on reopen. At the current version no step reruns, so a hand-dropped index
// stays missing.
TEST_F(CatalogueTest, SchemaStepsRunOnceAndRecordTheVersion) {
    init_db();
    EXPECT_EQ(raw_int(file, "PRAGMA user_version"), schema_version());
    EXPECT_EQ(raw_int(file,
                      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('ix_media_items_media_type', 'ix_media_items_show_tmdb_id')"),
              2);
    // A catalogue from before the steps existed (version 0, no indexes) gets them on the next start.
    raw_exec(file,
             "DROP INDEX ix_media_items_media_type; DROP INDEX ix_media_items_show_tmdb_id; "
             "PRAGMA user_version = 0");
    init_db();
    EXPECT_EQ(raw_int(file, "PRAGMA user_version"), schema_version());
    // In LIKE an underscore matches any one character, so 'ix_%' counts indexes whose names start
    // with "ix" followed by anything.
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%'"), 2);
    // Once recorded, a step is not run again: an index dropped by hand stays dropped.
    raw_exec(file, "DROP INDEX ix_media_items_media_type");
    init_db();
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%'"), 1);
}

// A file at user_version 1 without media_items.pinned gets the column on open, with 0 for existing
// rows. It can then be written by a partial update. If the version is set back while the column
// already exists, migration must see the column and skip the ALTER, keeping the stored 1.
TEST_F(CatalogueTest, APinnedColumnIsAddedToOlderCatalogues) {
    init_db();
    raw_exec(file,
             "INSERT INTO sources (name, kind, path) VALUES ('s', 'local', '/m');"
             "INSERT INTO media_items (source_id, rel_path, file_size, container, media_type, parsed_title, matched) "
             "VALUES (1, 'a.mkv', 1, 'mkv', 'movie', 'a', 1)");
    // A catalogue of the version before pins: no such column, user_version 1.
    catalogue.reset();
    raw_exec(file, "ALTER TABLE media_items DROP COLUMN pinned; PRAGMA user_version = 1");
    init_db();
    EXPECT_EQ(raw_int(file, "PRAGMA user_version"), schema_version());
    EXPECT_EQ(raw_int(file, "SELECT pinned FROM media_items WHERE rel_path = 'a.mkv'"), 0);
    auto db = catalogue->session();
    auto row = db.item_by_path(1, "a.mkv");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->pinned);
    row->pinned = true;
    db.update(*row, {&MediaItem::pinned});
    db.commit();
    EXPECT_TRUE(db.item(row->id)->pinned);
    // A version set back by hand finds the column there and runs no failing ALTER.
    catalogue.reset();
    raw_exec(file, "PRAGMA user_version = 1");
    init_db();
    EXPECT_EQ(raw_int(file, "SELECT pinned FROM media_items WHERE rel_path = 'a.mkv'"), 1);
}

// media_generation must change when something a search shows changes: titles, pictures and cast,
// added or removed items, and writes by another connection. Saving watch progress must not move
// it. The file is first turned back to user_version 2 without the counter's table and triggers, so
// the migration recreates them over a file that already holds an item.
TEST_F(CatalogueTest, TheMediaGenerationMovesWithWhatASearchShows) {
    init_db();
    // A catalogue of the version before the counter, with an item already in it.
    catalogue.reset();
    raw_exec(file,
             "DROP TRIGGER media_changes_on_insert; DROP TRIGGER media_changes_on_delete; "
             "DROP TRIGGER media_changes_on_update; DROP TABLE media_changes; PRAGMA user_version = 2;"
             "INSERT INTO sources (name, kind, path) VALUES ('s', 'local', '/m');"
             "INSERT INTO media_items (source_id, rel_path, file_size, container, media_type, parsed_title, matched) "
             "VALUES (1, 'a.mkv', 1, 'mkv', 'movie', 'a', 0)");
    init_db();
    EXPECT_EQ(raw_int(file, "PRAGMA user_version"), schema_version());
    auto db = catalogue->session();
    int64_t seen = db.media_generation();
    // Reports whether the counter differs from the last reading and then remembers the new value,
    // so each check covers only the step just before it.
    auto moved = [&] {
        const int64_t now = db.media_generation();
        const bool changed = now != seen;
        seen = now;
        return changed;
    };
    auto row = db.item_by_path(1, "a.mkv");
    ASSERT_TRUE(row);
    row->position_seconds = 12.0;
    db.update(*row, {&MediaItem::position_seconds});
    db.commit();
    EXPECT_FALSE(moved()) << "watch progress";
    row->title = "A title";
    db.update(*row, {&MediaItem::title});
    db.commit();
    EXPECT_TRUE(moved()) << "a title";
    row->poster_path = "/p.jpg";
    row->cast = "[]";
    db.update(*row, {&MediaItem::poster_path, &MediaItem::cast});
    db.commit();
    EXPECT_TRUE(moved()) << "pictures and cast";
    MediaItem other = *row;
    // The cleared id and new rel_path make this a second row; a copy with the same (source,
    // rel_path) would be refused.
    other.id = 0;
    other.rel_path = "b.mkv";
    db.add(other);
    const int64_t other_id = db.commit().at(0);
    EXPECT_TRUE(moved()) << "an item added";
    db.delete_item(other_id);
    db.commit();
    EXPECT_TRUE(moved()) << "an item removed";
    // Another program writing the file counts too.
    raw_exec(file, "UPDATE media_items SET parsed_title = 'b' WHERE rel_path = 'a.mkv'");
    // The raw connection bypasses Session entirely, yet the counter still moves.
    EXPECT_TRUE(moved()) << "another writer";
}

// A file at user_version 2 without a settings table gets one with name, value and updated_at, and
// its existing items survive. Saving a name twice keeps the last value. stored_settings returns a
// map ordered by name, and delete_setting removes one entry.
TEST_F(CatalogueTest, ASettingsTableIsAddedToOlderCataloguesWhichKeepTheirRows) {
    init_db();
    raw_exec(file,
             "INSERT INTO sources (name, kind, path) VALUES ('s', 'local', '/m');"
             "INSERT INTO media_items (source_id, rel_path, file_size, container, media_type, parsed_title, matched) "
             "VALUES (1, 'a.mkv', 1, 'mkv', 'movie', 'a', 1)");
    // A catalogue of the version before settings: no such table, user_version 2.
    catalogue.reset();
    raw_exec(file, "DROP TABLE settings; PRAGMA user_version = 2");
    init_db();
    EXPECT_EQ(raw_int(file, "PRAGMA user_version"), schema_version());
    EXPECT_EQ(raw_columns(file, "settings"), (std::set<std::string>{"name", "value", "updated_at"}));
    EXPECT_EQ(raw_int(file, "SELECT count(*) FROM media_items WHERE rel_path = 'a.mkv' AND matched = 1"), 1);
    auto db = session();
    EXPECT_TRUE(db.stored_settings().empty());
    db.save_setting("tmdb_language", "de-DE");
    db.save_setting("tmdb_language", "fr-FR");
    db.save_setting("intro_seconds", "30");
    db.commit();
    EXPECT_EQ(db.stored_settings(),
              (std::map<std::string, std::string>{{"intro_seconds", "30"}, {"tmdb_language", "fr-FR"}}));
    db.delete_setting("intro_seconds");
    db.commit();
    EXPECT_EQ(db.stored_settings(), (std::map<std::string, std::string>{{"tmdb_language", "fr-FR"}}));
}

// filename takes the text after the last '/', or the whole rel_path when there is no slash.
TEST(MediaItemFilename, IsTheLastPathComponent) {
    MediaItem m;
    m.rel_path = "Shows/Season 1/e01.mkv";
    EXPECT_EQ(m.filename(), "e01.mkv");
    m.rel_path = "plain.mp4";
    EXPECT_EQ(m.filename(), "plain.mp4");
}

// Both stored forms parse. iso_time keeps a fraction only when it is non-zero (six digits), while
// format_db_time writes six digits every time. Text that is not a date, or month 13, gives
// nullopt.
TEST(DbTime, BothStoredFormsAreRead) {
    const auto a = parse_db_time("2024-05-06 07:08:09");
    const auto b = parse_db_time("2024-05-06 07:08:09.000250");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(iso_time(*a), "2024-05-06T07:08:09");
    EXPECT_EQ(iso_time(*b), "2024-05-06T07:08:09.000250");
    EXPECT_EQ(format_db_time(*a), "2024-05-06 07:08:09.000000");
    EXPECT_FALSE(parse_db_time("yesterday").has_value());
    EXPECT_FALSE(parse_db_time("2024-13-06 07:08:09").has_value());
}

}  // namespace
}  // namespace vidloom::catalogue
