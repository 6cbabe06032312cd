#include "library/scanner.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/temp_dir.h"

namespace vidloom::library {
namespace {

using catalogue::MediaItem;

TEST(BuildItem, FromTheFileNameAlone) {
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
        // Folders are never parsed: only the file's own name counts.
        {"The Matrix (1999)/movie.mp4", "movie", "movie", {}, {}, {}, "mp4"},
        // No title at all: the whole file name stands in.
        {"1080p.x264.mkv", "movie", "1080p.x264.mkv", {}, {}, {}, "mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel_path);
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

TEST(ScanStatus, TriggerIsAtomicAndErrorsKeepCounters) {
    ScanStatusTable table;
    EXPECT_FALSE(table.get(1).has_value());
    ASSERT_TRUE(table.try_start(1).has_value());
    EXPECT_FALSE(table.try_start(1).has_value());  // still scanning
    table.bump(1, 3, 2, 1);
    table.fail(1, "boom");
    const auto entry = table.get(1);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->to_json().dump(),
              R"({"state":"error","error":"boom","found":3,"added":2,"matched":1})");
    EXPECT_TRUE(table.try_start(1).has_value());  // accepted again after an error
    table.fail(2, "no entry before");
    EXPECT_EQ(table.get(2)->to_json().dump(),
              R"({"state":"error","error":"no entry before","found":0,"added":0,"matched":0})");
}

class FakeLibrary : public sources::LibrarySource {
public:
    std::vector<sources::LibraryItem> items;
    void iter_items(const sources::LibraryVisitor& visit) override {
        for (const auto& i : items) visit(i);
    }
    std::string test() override { return "OK"; }
};

TEST(ScanLibrary, ImportsServerItemsAndKeepsEarlierValuesForEmptyOnes) {
    vidloom::testing::TempDir dir;
    config::Settings settings;
    settings.DATA_DIR = dir.path();
    settings.DATABASE_URL = dir / "vidloom.db";
    config::set_for_tests(settings);
    catalogue::init_db();
    catalogue::Session db = catalogue::SessionLocal();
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
    auto first = scan_library(db, source, library);
    EXPECT_EQ(first.to_json().dump(), R"({"state":"done","found":2,"added":2,"matched":2})");

    // The server now reports empty details for the episode and drops the movie.
    library.items[0].container = "";
    library.items[0].overview = "";
    library.items[0].poster_url = "";
    library.items[0].size = 0;
    library.items[0].duration = 0;
    library.items[0].season = std::nullopt;
    library.items.pop_back();
    auto second = scan_library(db, source, library);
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
    EXPECT_EQ(row.poster_path, std::optional<std::string>("http://127.0.0.1:8096/Items/ep-1/Images/Primary"));
    EXPECT_EQ(row.duration_seconds, 3000.5);
    EXPECT_FALSE(row.season.has_value());  // follows the server, nulls included
    EXPECT_EQ(row.episode, std::optional<int64_t>(1));
    EXPECT_TRUE(row.matched);
    EXPECT_TRUE(db.source(source.id)->last_scanned_at.has_value());
}

}  // namespace
}  // namespace vidloom::library
