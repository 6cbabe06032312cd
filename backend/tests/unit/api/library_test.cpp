/*
 * Tests the pure helpers behind the library endpoints: display titles and show keys, movie search
 * and ordering, and grouping episodes into shows. They also cover parsing a show key from a
 * request, listing a show's episodes in order and choosing the next episode. The movie and episode
 * helpers build catalogue rows with only the fields these helpers read.
 */
#include "api/library.h"

#include <gtest/gtest.h>

namespace vidloom::api {
namespace {

using catalogue::MediaItem;

// matched is set whenever a title is given, even an empty one.
MediaItem movie(int64_t id, std::string parsed, std::optional<std::string> title = std::nullopt) {
    MediaItem m;
    m.id = id;
    m.media_type = "movie";
    m.parsed_title = std::move(parsed);
    m.title = std::move(title);
    m.matched = m.title.has_value();
    return m;
}

// Unmatched and zero-sized unless told otherwise, so the next-episode cases can rank copies.
MediaItem episode(int64_t id, std::string parsed, std::optional<int64_t> show, std::optional<int64_t> season,
                  std::optional<int64_t> number, bool matched = false, int64_t size = 0) {
    MediaItem m;
    m.id = id;
    m.media_type = "episode";
    m.parsed_title = std::move(parsed);
    m.show_tmdb_id = show;
    m.season = season;
    m.episode = number;
    m.matched = matched;
    m.file_size = size;
    return m;
}

std::vector<int64_t> ids(const std::vector<MediaItem>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(LibraryTitles, DisplayTitleAndShowKey) {
    // The TMDB title is shown when present and non-empty. Otherwise the parsed title is used.
    EXPECT_EQ(display_title(movie(1, "Inception", "Inception (TMDB)")), "Inception (TMDB)");
    EXPECT_EQ(display_title(movie(1, "Inception", "")), "Inception");  // an empty title does not count
    EXPECT_EQ(display_title(movie(1, "Inception")), "Inception");
    // A non-zero show id gives its decimal text. Otherwise the key is "name:" and the lower-cased
    // parsed title, with lower-casing that reaches "É".
    EXPECT_EQ(show_key(episode(1, "Breaking Bad", 1396, 1, 1)), "1396");
    EXPECT_EQ(show_key(episode(1, "Élan Vital", std::nullopt, 1, 1)), "name:élan vital");
    EXPECT_EQ(show_key(episode(1, "Dark", 0, 1, 1)), "name:dark");  // 0 is no id
}

// The ids a movie listing gives for these rows and this query, in order.
std::vector<int64_t> listed(const std::vector<MediaItem>& rows, const std::optional<std::string>& query) {
    // The listing filters and orders rows as they are added, and take_ids gives the ids in their
    // final order.
    MovieListing listing(query);
    for (const auto& row : rows) listing.add(row.id, row.title, row.parsed_title);
    return listing.take_ids();
}

// Rows are matched and sorted by their display title compared in lower case, and rows that compare
// equal keep the order they were added in. In this data, "élan" sorts after "zulu".
TEST(LibraryMovies, SearchIgnoresCaseInAnyScriptAndSortsStably) {
    const std::vector<MediaItem> rows = {
        movie(1, "zulu"), movie(2, "élan"),          movie(3, "Parsed Name", "Alpha Matched"),
        movie(4, "Élan"), movie(5, "alpha matched"), movie(6, "Brave"),
    };
    // Equal titles in lower case keep their id order: 3 before 5, 2 before 4.
    EXPECT_EQ(listed(rows, std::nullopt), (std::vector<int64_t>{3, 5, 6, 1, 2, 4}));
    // An empty query lists everything, the same as no query.
    EXPECT_EQ(listed(rows, std::string()), (std::vector<int64_t>{3, 5, 6, 1, 2, 4}));
    struct Case {
        const char* q;
        std::vector<int64_t> ids;
    };
    // A query matches anywhere inside the title: "LAN" finds both forms of "élan".
    const Case cases[] = {
        {"ÉLAN", {2, 4}},    {"LAN", {2, 4}},
        {"matched", {3, 5}},  // the TMDB title of 3 is searched, not its parsed title
        {"parsed name", {}},  // ... so its parsed title is not
        {"e", {3, 5, 6}},     // "é" is not "e"
        {"zz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(listed(rows, std::string(c.q)), c.ids);
    }
    // Longer permutations, in place: 40 rows in reverse order of their titles come out sorted, ties stable.
    std::vector<MediaItem> many;
    // Rows 2k and 2k+1 share one letter, from 'z' for rows 0 and 1 down to 'g' for rows 38 and 39.
    for (int i = 0; i < 40; ++i) many.push_back(movie(i, std::string(1, static_cast<char>('z' - i / 2))));
    std::vector<int64_t> expected;
    // The expected order is 38, 39, 36, 37, ..., 0, 1: letters ascending, with each pair in id
    // order.
    for (int i = 38; i >= 0; i -= 2) {
        expected.push_back(i);
        expected.push_back(i + 1);
    }
    EXPECT_EQ(listed(many, std::nullopt), expected);
}

// Rows group by show key, and the groups sort by title ignoring case, which is why "alpha" comes
// before "Breaking Bad". The first matched row, bb2, gives the poster and genres, so neither the
// earlier unmatched bb1 nor the later bb3 ("Other Title") does. The count covers every row in the
// group.
TEST(LibraryShows, GroupsByShowKeyWithTheFirstMatchedRowAsRepresentative) {
    MediaItem bb1 = episode(1, "breaking bad", 1396, 1, 1);
    MediaItem bb2 = episode(2, "Breaking Bad", 1396, 1, 2, true);
    bb2.title = "Breaking Bad";
    bb2.poster_path = "/bb.jpg";
    bb2.genres = R"(["Drama"])";
    MediaItem bb3 = episode(3, "Breaking Bad", 1396, 1, 3, true);
    bb3.title = "Other Title";
    // Same parsed title without an id: a show of its own.
    const MediaItem loose = episode(4, "Breaking Bad", std::nullopt, 2, 1);
    // Without a show id, the key is the lower-cased name, so "Dark" and "DARK" form one show.
    const MediaItem dark1 = episode(5, "Dark", std::nullopt, 1, 1);
    const MediaItem dark2 = episode(6, "DARK", std::nullopt, 1, 2);
    const MediaItem alpha = episode(7, "alpha", std::nullopt, 1, 1);

    const auto shows = group_shows({bb1, bb2, bb3, loose, dark1, dark2, alpha});
    ASSERT_EQ(shows.size(), 4u);
    EXPECT_EQ(shows[0].title, "alpha");
    // "Breaking Bad" twice: the id group came first and the sort is stable.
    EXPECT_EQ(shows[1].title, "Breaking Bad");
    EXPECT_EQ(shows[1].show_tmdb_id, std::optional<int64_t>(1396));
    EXPECT_EQ(shows[1].poster_path, std::optional<std::string>("/bb.jpg"));
    EXPECT_EQ(shows[1].genres, std::optional<std::string>(R"(["Drama"])"));
    EXPECT_EQ(shows[1].episode_count, 3);
    EXPECT_EQ(shows[2].title, "Breaking Bad");
    EXPECT_EQ(shows[2].show_tmdb_id, std::nullopt);
    EXPECT_EQ(shows[2].episode_count, 1);
    EXPECT_EQ(shows[3].title, "Dark");  // the first row's parsed title
    EXPECT_EQ(shows[3].episode_count, 2);
}

TEST(LibraryShows, ImportedEpisodesAreListedUnderTheirShowAndOpenByThatName) {
    // Rows as a media-server import writes them: matched, the episode's own name as title, the show's name as
    // parsed title, no TMDB show id.
    MediaItem pilot = episode(1, "The Expanse", std::nullopt, 1, 1, true);
    pilot.title = "Dulcinea";
    MediaItem second = episode(2, "The Expanse", std::nullopt, 1, 2, true);
    second.title = "The Big Empty";

    const auto shows = group_shows({pilot, second});
    ASSERT_EQ(shows.size(), 1u);
    // The show is named by the parsed title, not by either episode's own title.
    EXPECT_EQ(shows[0].title, "The Expanse");
    EXPECT_EQ(shows[0].episode_count, 2);
    // A show's title turned back into a name key selects the same episodes.
    const auto key = parse_show_key("name:" + shows[0].title);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(ids(select_episodes({pilot, second}, *key)), (std::vector<int64_t>{1, 2}));
}

// A key starting with "name:" (case counts) keeps the rest lower-cased, even when empty or holding
// "/". Any other key must be a whole signed decimal integer, with surrounding white space allowed.
// An integer outside int64_t gives Kind::Nothing, a valid key for no show. Anything else,
// including a trailing letter after too many digits, gives nullopt.
TEST(LibraryShows, ShowKeysOfRequests) {
    using Kind = ShowSelector::Kind;
    struct Case {
        const char* key;
        std::optional<Kind> kind;
        std::string name = {};
        int64_t id = 0;
    };
    const Case cases[] = {
        {"name:Élan Vital", Kind::Name, "élan vital"},
        {"name:", Kind::Name, ""},
        {"name:20/20", Kind::Name, "20/20"},
        {"1396", Kind::Id, {}, 1396},
        {" \t+1396 ", Kind::Id, {}, 1396},
        {"-5", Kind::Id, {}, -5},
        {"9223372036854775807", Kind::Id, {}, INT64_MAX},
        {"-9223372036854775808", Kind::Id, {}, INT64_MIN},
        {"9223372036854775808", Kind::Nothing},
        {"99999999999999999999", Kind::Nothing},
        {"1396a", std::nullopt},
        {"99999999999999999999a", std::nullopt},
        {"Name:Dark", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1 396", std::nullopt},
        {"0x10", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto selector = parse_show_key(c.key);
        // When parsing disagrees on whether there is a key at all, the case stops here, before the
        // key is dereferenced.
        ASSERT_EQ(selector.has_value(), c.kind.has_value());
        if (!selector) continue;
        EXPECT_EQ(selector->kind, *c.kind);
        if (c.kind == Kind::Name) {
            EXPECT_EQ(selector->name, c.name);
        }
        if (c.kind == Kind::Id) {
            EXPECT_EQ(selector->show_tmdb_id, c.id);
        }
    }
}

// A name key matches parsed titles ignoring case, whatever the show id, so row 6 ("Other") is left
// out. An id key matches the show id only, so rows 2 and 7 are left out. A missing season or
// episode sorts as 0, which puts row 4 before the special, row 3.
TEST(LibraryShows, EpisodesSortByPositionWithSpecialsAndUnnumberedFirst) {
    const std::vector<MediaItem> rows = {
        episode(1, "Dark", 70523, 1, 2),        episode(2, "dark", std::nullopt, 2, 1),
        episode(3, "Dark", 70523, 0, 1),        episode(4, "Dark", 70523, std::nullopt, std::nullopt),
        episode(5, "Dark", 70523, 1, 2, true),  episode(6, "Other", 70523, 1, 1),
        episode(7, "DARK", std::nullopt, 1, 1),
    };
    // The name ignores show ids and letter case; two copies of 1x02 both stay, in id order.
    EXPECT_EQ(ids(select_episodes(rows, *parse_show_key("name:dARK"))), (std::vector<int64_t>{4, 3, 7, 1, 5, 2}));
    EXPECT_EQ(ids(select_episodes(rows, *parse_show_key("70523"))), (std::vector<int64_t>{4, 3, 6, 1, 5}));
    // A Kind::Nothing key selects no rows.
    EXPECT_TRUE(select_episodes(rows, *parse_show_key("99999999999999999999")).empty());
}

// The next position is the smallest (season, episode) above the item's own, with a missing season
// or episode counted as 0. Among copies at that position, a matched copy wins, then the larger
// file, then the lower id.
TEST(LibraryNextEpisode, BestCopyOfTheFollowingPosition) {
    struct Case {
        const char* what;
        std::vector<MediaItem> candidates;
        size_t item;  // index into candidates
        std::optional<int64_t> next;
    };
    const Case cases[] = {
        {"matched small copy beats unmatched large",
         {episode(1, "S", 9, 1, 1), episode(2, "S", 9, 1, 2, false, 900), episode(3, "S", 9, 1, 2, true, 100)},
         0,
         3},
        {"two matched copies: the larger file",
         {episode(1, "S", 9, 1, 1), episode(2, "S", 9, 1, 2, true, 100), episode(3, "S", 9, 1, 2, true, 900)},
         0,
         3},
        {"equal copies: the lower id",
         {episode(1, "S", 9, 1, 1), episode(5, "S", 9, 1, 2, true, 100), episode(7, "S", 9, 1, 2, true, 100)},
         0,
         5},
        {"the last episode has none", {episode(1, "S", 9, 1, 1), episode(2, "S", 9, 1, 2)}, 1, std::nullopt},
        {"specials come before season 1",
         {episode(1, "S", 9, 1, 1), episode(2, "S", 9, 0, 1), episode(3, "S", 9, 1, 2)},
         1,
         1},
        {"unnumbered sits at (0, 0)", {episode(1, "S", 9, 0, 1), episode(2, "S", 9, std::nullopt, std::nullopt)}, 1, 1},
        {"next season", {episode(1, "S", 9, 2, 1), episode(2, "S", 9, 1, 10)}, 1, 1},
        {"a copy of the item's own position is not next",
         {episode(1, "S", 9, 1, 1), episode(2, "S", 9, 1, 1, true, 999), episode(3, "S", 9, 1, 3)},
         0,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case picks its item by index from the candidates themselves.
        const auto next = next_episode(c.candidates[c.item], c.candidates);
        ASSERT_EQ(next.has_value(), c.next.has_value());
        if (next) {
            EXPECT_EQ(next->id, *c.next);
        }
    }
    // An item that is not among the candidates has no place to go on from.
    EXPECT_FALSE(next_episode(episode(99, "S", 9, 1, 1), {episode(1, "S", 9, 1, 1), episode(2, "S", 9, 1, 2)}));
}

}  // namespace
}  // namespace vidloom::api
