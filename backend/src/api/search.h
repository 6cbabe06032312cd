#pragma once
// One search over the whole library: films, shows and episodes found together by what they are called.
//
// Titles are compared folded (letter case and diacritics ignored, so "amelie" finds "Amélie") and as words (any
// run of characters that are not letters or digits separates them). A title answers a query in one of three ways,
// best first: it is the query, it begins with the query, or every word of the query begins one of its words.
// Within a rank, results go by title, then year, then films before shows before episodes, then by their place in
// a show, then in the order they were added.
//
// Shows are the groups of episodes the shows listing makes. An episode is found by its own name, when it has one
// apart from its show's, or by its show's title with an episode code ("Breaking Bad s01e02", "s1", "1x02").
//
// The folded titles of the whole library are kept in memory and made again only when the catalogue's items have
// changed since, so a search costs a pass over short texts, not a read of every row.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "catalogue/db.h"
#include "catalogue/models.h"

namespace vidloom::api {

class ShowGrouping;

// The words of a text as a search compares them: folded, cut at anything that is neither a letter nor a digit, with
// apostrophes taken out rather than cutting ("Schindler's" is the word "schindlers").
std::vector<std::string> search_words(std::string_view text);

// What a query asks for.
struct SearchQuery {
    // An episode code: a season, and the episode within it when the code names one.
    struct Code {
        int64_t season = 0;
        std::optional<int64_t> episode;
    };

    std::vector<std::string> words;
    std::string key;  // the words joined by single spaces
    std::optional<Code> code;
    // The words besides the code (all of them when there is none).
    std::vector<std::string> title_words;
    std::string title_key;

    static SearchQuery parse(std::string_view text);
    bool empty() const { return words.empty(); }
};

// How a title answers a query, best first.
enum class SearchRank { Exact = 0, Prefix = 1, Words = 2 };
// `title_key` and `query_key` are words joined by single spaces; nullopt when the title does not answer at all.
std::optional<SearchRank> rank_title(std::string_view title_key, const std::vector<std::string>& query_words,
                                     std::string_view query_key);

enum class SearchKind { Movie, Show, Episode };

struct SearchHit {
    SearchKind kind = SearchKind::Movie;
    // The item's id for a film or an episode; for a show, its place in SearchIndex::show().
    int64_t id = 0;
};

// The searchable titles of a library, made once from its rows and then asked any number of times.
class SearchIndex {
public:
    SearchIndex();
    ~SearchIndex();
    SearchIndex(SearchIndex&&) noexcept;
    SearchIndex& operator=(SearchIndex&&) noexcept;

    void add_movie(const catalogue::MediaItem& row);
    void add_episode(const catalogue::MediaItem& row);
    // Groups the episodes into shows; called once, after the last row and before the first search.
    void finish();

    // The best `limit` answers to the query, best first.
    std::vector<SearchHit> find(const SearchQuery& query, size_t limit) const;
    const ShowOut& show(int64_t index) const { return shows_.at(static_cast<size_t>(index)); }

private:
    struct Title {
        std::string key;
        int64_t id = 0;
        int64_t year = 0;  // 0 when unknown
    };
    struct Episode {
        int64_t id = 0;
        std::string show_key;  // the grouping key of its show, until finish() turns it into the place below
        size_t show = 0;
        std::string name_key;  // its own name, empty when it has none apart from its show's
        int64_t season = 0;
        int64_t episode = 0;
    };

    std::vector<Title> movies_;
    std::vector<Title> show_titles_;  // id: the place in shows_
    std::vector<ShowOut> shows_;
    std::vector<Episode> episodes_;
    std::unique_ptr<ShowGrouping> grouping_;  // while episodes are added
};

// The search index of the catalogue, shared by every request: made again when the catalogue's items have changed
// since it was made, and by one request at a time while the others wait for it.
class LibrarySearch {
public:
    // The index of what `db` sees. Call it inside a snapshot (Session::begin_snapshot), so the index is made of the
    // same state as the rows the caller reads next.
    std::shared_ptr<const SearchIndex> index(catalogue::Session& db);

private:
    std::mutex mutex_;
    std::optional<int64_t> generation_;
    std::shared_ptr<const SearchIndex> index_;
};

// The "limit" query value of a search: DEFAULT_SEARCH_LIMIT when absent, at most MAX_SEARCH_LIMIT (a negative value
// asks for no bound, so it gets the most), 0 giving none; what is not an integer is refused with 422.
inline constexpr int64_t DEFAULT_SEARCH_LIMIT = 50;
inline constexpr int64_t MAX_SEARCH_LIMIT = 200;
size_t search_limit(const std::optional<std::string>& text);

// The answer to a search: each result a film's or episode's MediaOut or a show's ShowOut, led by its "kind"
// ("movie", "show" or "episode"), as a JSON array.
nlohmann::ordered_json search_answer(catalogue::Session& db, LibrarySearch& search, std::string_view text,
                                     size_t limit);

}  // namespace vidloom::api
