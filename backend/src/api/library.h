#pragma once
// /api/library: the movies (with a title search), the shows made by grouping their episodes, the episodes of one
// show and its own poster (for a show without artwork), one item, and the episode that follows another.
//
// Shows have no table of their own: episodes belong together when they share a TMDB show id or, failing that,
// a parsed title. The listings keep the catalogue's id order wherever titles or positions compare equal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/context.h"
#include "api/records.h"
#include "catalogue/db.h"
#include "catalogue/models.h"
#include "http/router.h"

namespace vidloom::api {

http::Router library_routes(Context& context);

// The title users see: the row's title when it is not empty, otherwise the title parsed from the file name.
std::string display_title(const catalogue::MediaItem& row);
std::string display_title(const std::optional<std::string>& title, const std::string& parsed_title);

// The key that groups an episode into its show: "<show_tmdb_id>" when that is set and not zero, otherwise
// "name:" followed by the parsed title in lower case.
std::string show_key(const catalogue::MediaItem& row);

// Where an episode sits in its show: (season, episode), a missing number counting as 0.
struct EpisodePosition {
    int64_t season = 0;
    int64_t episode = 0;
    auto operator<=>(const EpisodePosition&) const = default;
};
EpisodePosition position_of(const catalogue::MediaItem& row);

// The order of the movie listing: of the movies added (by id and titles), those whose display title contains the
// query ignoring letter case (every movie when the query is absent or empty), sorted by display title ignoring
// letter case, movies of equal titles in the order they were added.
class MovieListing {
public:
    explicit MovieListing(const std::optional<std::string>& query);
    // Keeps the movie when it matches.
    void add(int64_t id, const std::optional<std::string>& title, const std::string& parsed_title);
    std::vector<int64_t> take_ids();

private:
    std::string needle_;
    std::vector<std::string> keys_;
    std::vector<int64_t> ids_;
};

// The shows made from episodes added one at a time: one per show key, sorted by title ignoring letter case,
// groups of equal titles in the order of their first rows. A show shows its representative episode: the group's
// first matched row, or its first row.
class ShowGrouping {
public:
    void add(const catalogue::MediaItem& row);
    std::vector<ShowOut> take_shows();
    // The same shows in the same order, each with its show key.
    struct KeyedShow {
        std::string key;
        ShowOut show;
    };
    std::vector<KeyedShow> take_keyed_shows();

private:
    struct Group {
        std::string key;
        catalogue::MediaItem representative;
        int64_t count = 0;
    };
    std::vector<Group> groups_;
    std::unordered_map<std::string, size_t> index_of_;
};
std::vector<ShowOut> group_shows(const std::vector<catalogue::MediaItem>& episodes);

// What a show key of a request selects: episodes whose parsed title, in lower case, is `name`, or episodes
// carrying `show_tmdb_id`. A key of digits too long for any id selects nothing.
struct ShowSelector {
    enum class Kind { Name, Id, Nothing };
    Kind kind = Kind::Nothing;
    std::string name;
    int64_t show_tmdb_id = 0;
};
// "name:<title>" (any letter case) or a decimal integer with an optional sign and surrounding white space;
// nullopt for anything else.
std::optional<ShowSelector> parse_show_key(std::string_view key);

// The selected episodes, sorted by position; several rows at one position are all kept, in id order.
std::vector<catalogue::MediaItem> select_episodes(std::vector<catalogue::MediaItem> episodes,
                                                  const ShowSelector& selector);

// The episode after `item` among the candidates of its show (the item itself included): one best row per
// position (matched before unmatched, then the larger file, then the earlier row) and the best row of the
// position that follows the item's own. nullopt when the item's position is the last or it is not among them.
std::optional<catalogue::MediaItem> next_episode(const catalogue::MediaItem& item,
                                                 const std::vector<catalogue::MediaItem>& candidates);

// The episode after `item` in its show, read in the caller's unit of work; nullopt for a movie or the last
// episode. The candidates are the episodes with the item's show id or, without one, those of its parsed title.
std::optional<catalogue::MediaItem> next_episode_item(catalogue::Session& db, const catalogue::MediaItem& item);

}  // namespace vidloom::api
