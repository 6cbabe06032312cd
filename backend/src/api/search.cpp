/*
 * Implements library search in three stages: text is folded and cut into words, a SearchIndex is
 * built from every movie and episode row, and find ranks the index against a parsed query.
 * Building an index needs every add_movie and add_episode call first, then finish(), and only then
 * find. LibrarySearch keeps one index behind a mutex and rebuilds it when the catalogue's media
 * generation changes. Callers hold the index through a shared_ptr, so one in use stays alive
 * across a rebuild. search_answer ties the stages together: it parses the query, opens a snapshot,
 * gets the index, loads the film and episode rows of the hits in one batch and renders each
 * record.
 */
#include "api/search.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "api/library.h"
#include "api/progress.h"
#include "core/unicode.h"

namespace vidloom::api {

namespace {

using catalogue::MediaItem;

// Upper case is not listed because the text reaching here has already gone through unicode::fold.
bool is_ascii_word_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string join_words(const std::vector<std::string>& words) {
    std::string key;
    for (const auto& word : words) {
        if (!key.empty()) key += ' ';
        key += word;
    }
    return key;
}

// Brings a title into the same space-joined form as a query key, so ranking is plain string
// comparison.
std::string words_key(std::string_view text) { return join_words(search_words(text)); }

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of an episode code, or nullopt when it is no number or too long to be one.
std::optional<int64_t> code_number(std::string_view digits) {
    // The length check runs first, so the loop below never reads more than four digits (at most
    // 9999).
    if (!all_digits(digits) || digits.size() > 4) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// "s2", "s02e05" or "2x05" (already folded), or nullopt for any other word.
std::optional<SearchQuery::Code> episode_code(std::string_view word) {
    // "s2" gives a season alone and "s02e05" both numbers; "s02e" or "se05" give nothing because
    // code_number refuses empty text, and a word like "s2x05" never reaches the x form.
    if (word.size() >= 2 && word.front() == 's') {
        const std::string_view rest = word.substr(1);
        const size_t e = rest.find('e');
        if (e == std::string_view::npos) {
            if (const auto season = code_number(rest)) return SearchQuery::Code{*season, std::nullopt};
            return std::nullopt;
        }
        const auto season = code_number(rest.substr(0, e));
        const auto episode = code_number(rest.substr(e + 1));
        if (season && episode) return SearchQuery::Code{*season, *episode};
        return std::nullopt;
    }
    // The "2x05" form needs digits on both sides, so "x5" or "2x" is no code.
    const size_t x = word.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto season = code_number(word.substr(0, x));
    const auto episode = code_number(word.substr(x + 1));
    if (season && episode) return SearchQuery::Code{*season, *episode};
    return std::nullopt;
}

// Whether `word` begins one of the words of `key`.
bool begins_a_word(std::string_view key, std::string_view word) {
    // Every occurrence is tried, because an early one inside a word must not hide a later one at a
    // word start: in "man and", "an" fails at 1 and matches at 4.
    for (size_t at = key.find(word); at != std::string_view::npos; at = key.find(word, at + 1)) {
        if (at == 0 || key[at - 1] == ' ') return true;
    }
    return false;
}

// One answer on its way into the ranking: what it is ranked by, best first.
struct Candidate {
    SearchRank rank;
    const std::string* title;
    int64_t year;
    SearchKind kind;
    int64_t season;
    int64_t episode;
    int64_t id;

    // Tuple order follows the header's ranking: rank, title text, year, kind in enum order (film,
    // show, episode), season, episode, then id. The title pointer points into the index, so a
    // Candidate is only valid while that index lives.
    auto order() const { return std::tie(rank, *title, year, kind, season, episode, id); }
};

}  // namespace

std::vector<std::string> search_words(std::string_view text) {
    const std::string folded = unicode::fold(text);
    std::vector<std::string> words;
    std::string word;
    for (size_t at = 0; at < folded.size();) {
        const unsigned char c = static_cast<unsigned char>(folded[at]);
        // Apostrophes (' and U+2019) join: "don't" is one word.
        if (c == '\'') {
            ++at;
            continue;
        }
        // compare clamps the count near the end of the string, so a short tail simply fails to
        // match.
        if (folded.compare(at, 3, "\xE2\x80\x99") == 0) {
            at += 3;
            continue;
        }
        // Spaces and ASCII punctuation end the current word, and the empty-word check means runs
        // of separators produce no empty words.
        if (c < 0x80) {
            if (is_ascii_word_character(static_cast<char>(c))) {
                word += static_cast<char>(c);
            } else if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
            ++at;
            continue;
        }
        // Beyond ASCII every character counts as a letter (accents are gone by now), except the general
        // punctuation block's dashes and quotes, which separate.
        const size_t length = std::max<size_t>(1, unicode::sequence_at(folded, at).length);
        // Lead byte E2 followed by 80 covers U+2000 to U+203F; the right single quote in that
        // range has already been taken as an apostrophe above.
        const bool punctuation = length == 3 && c == 0xE2 && static_cast<unsigned char>(folded[at + 1]) == 0x80;
        if (punctuation) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word.append(folded, at, length);
        }
        at += length;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

SearchQuery SearchQuery::parse(std::string_view text) {
    SearchQuery query;
    query.words = search_words(text);
    query.key = join_words(query.words);
    // Only the first code-like word becomes the code: "s01 s02" has season 1 and keeps "s02" as a
    // title word. The code word stays in words, so a title that contains it can still match in
    // full.
    for (const auto& word : query.words) {
        if (!query.code) {
            if (auto code = episode_code(word)) {
                query.code = code;
                continue;
            }
        }
        query.title_words.push_back(word);
    }
    query.title_key = join_words(query.title_words);
    return query;
}

std::optional<SearchRank> rank_title(std::string_view title_key, const std::vector<std::string>& query_words,
                                     std::string_view query_key) {
    if (title_key.empty() || query_words.empty()) return std::nullopt;
    if (title_key == query_key) return SearchRank::Exact;
    // This is a prefix of characters, not of words: the query "star" ranks both "star wars" and
    // "stargate" as Prefix.
    if (title_key.starts_with(query_key)) return SearchRank::Prefix;
    // Words may come in any order, and two query words may begin the same title word: "wars star"
    // finds "star wars".
    for (const auto& word : query_words) {
        if (!begins_a_word(title_key, word)) return std::nullopt;
    }
    return SearchRank::Words;
}

// grouping_ exists only until finish() releases it, so no add call may follow finish().
SearchIndex::SearchIndex() : grouping_(std::make_unique<ShowGrouping>()) {}
SearchIndex::~SearchIndex() = default;
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;

void SearchIndex::add_movie(const MediaItem& row) {
    // An unknown year is stored as 0, which sorts before any real year among films of the same
    // title.
    movies_.push_back({words_key(display_title(row)), row.id, row.year.value_or(0)});
}

void SearchIndex::add_episode(const MediaItem& row) {
    grouping_->add(row);
    Episode entry;
    entry.id = row.id;
    entry.show_key = show_key(row);
    // Episodes from file names carry their show's name as their title; only a name of their own (an episode
    // imported from a media server) is worth finding them by.
    std::string name = words_key(display_title(row));
    // The keys are compared after folding, so a name that differs from the file's show name only
    // in case or accents counts as no name of its own.
    if (name != words_key(row.parsed_title)) entry.name_key = std::move(name);
    const EpisodePosition position = position_of(row);
    entry.season = position.season;
    entry.episode = position.episode;
    episodes_.push_back(std::move(entry));
}

void SearchIndex::finish() {
    std::unordered_map<std::string, size_t> place_of;
    for (auto& keyed : grouping_->take_keyed_shows()) {
        // A show's place in shows_ is both its id in show_titles_ and the value that place_of maps
        // its grouping key to.
        place_of.emplace(std::move(keyed.key), shows_.size());
        show_titles_.push_back({words_key(keyed.show.title), static_cast<int64_t>(shows_.size()), 0});
        shows_.push_back(std::move(keyed.show));
    }
    // From here on the index is only read.
    grouping_.reset();
    for (auto& episode : episodes_) {
        // at() rather than [], so a key the grouping did not return throws instead of quietly
        // mapping to show 0.
        episode.show = place_of.at(episode.show_key);
        episode.show_key = std::string();
    }
    // The shows' own name may match an episode's after folding; such an episode has no name of its own either.
    for (auto& episode : episodes_) {
        if (episode.name_key == show_titles_[episode.show].key) episode.name_key.clear();
    }
}

std::vector<SearchHit> SearchIndex::find(const SearchQuery& query, size_t limit) const {
    std::vector<Candidate> found;
    if (query.empty() || limit == 0) return {};
    for (const auto& movie : movies_) {
        if (const auto rank = rank_title(movie.key, query.words, query.key))
            found.push_back({*rank, &movie.key, movie.year, SearchKind::Movie, 0, 0, movie.id});
    }
    for (const auto& show : show_titles_) {
        if (const auto rank = rank_title(show.key, query.words, query.key))
            found.push_back({*rank, &show.key, 0, SearchKind::Show, 0, 0, show.id});
    }
    // A query of a code alone ("s01e02") asks for that episode of every show, by their titles; with words, for
    // that episode of the shows those words find.
    std::vector<std::optional<SearchRank>> show_rank_by_code;
    // Each show's rank against the code's title words is computed once here instead of once per
    // episode.
    if (query.code) {
        show_rank_by_code.reserve(show_titles_.size());
        for (const auto& show : show_titles_) {
            // With no title words every show counts as Words, so a bare code lists its episodes
            // after any exact or prefix title matches, ordered by show title.
            show_rank_by_code.push_back(query.title_words.empty()
                                            ? std::optional(SearchRank::Words)
                                            : rank_title(show.key, query.title_words, query.title_key));
        }
    }
    for (const auto& episode : episodes_) {
        std::optional<SearchRank> rank;
        const std::string* title = nullptr;
        if (!episode.name_key.empty()) {
            rank = rank_title(episode.name_key, query.words, query.key);
            title = &episode.name_key;
        }
        // The season must match; the episode number is checked only when the code has one, so "s2"
        // finds every episode of season 2.
        if (query.code && query.code->season == episode.season &&
            (!query.code->episode || *query.code->episode == episode.episode)) {
            const auto by_code = show_rank_by_code[episode.show];
            // An episode found both ways keeps the better (lower) rank together with the title
            // that earned it; on a tie its own name wins.
            if (by_code && (!rank || *by_code < *rank)) {
                rank = by_code;
                title = &show_titles_[episode.show].key;
            }
        }
        if (rank) found.push_back({*rank, title, 0, SearchKind::Episode, episode.season, episode.episode, episode.id});
    }
    const auto better = [](const Candidate& a, const Candidate& b) { return a.order() < b.order(); };
    const size_t kept = std::min(limit, found.size());
    // Only the first `kept` places are ordered, which is enough for the answer and cheaper than
    // sorting everything found.
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(), better);
    std::vector<SearchHit> hits;
    hits.reserve(kept);
    for (size_t i = 0; i < kept; ++i) hits.push_back({found[i].kind, found[i].id});
    return hits;
}

std::shared_ptr<const SearchIndex> LibrarySearch::index(catalogue::Session& db) {
    std::lock_guard lock(mutex_);
    const int64_t generation = db.media_generation();
    // Within one generation every caller gets the same index; a caller still holding an older
    // pointer keeps using its own copy.
    if (index_ && generation_ == generation) return index_;
    // The build runs under the lock, so concurrent requests wait for it instead of building their
    // own.
    auto index = std::make_shared<SearchIndex>();
    db.each_item_of_type("movie", [&](const MediaItem& row) { index->add_movie(row); });
    db.each_item_of_type("episode", [&](const MediaItem& row) { index->add_episode(row); });
    index->finish();
    index_ = std::move(index);
    generation_ = generation;
    return index_;
}

size_t search_limit(const std::optional<std::string>& text) {
    if (!text) return static_cast<size_t>(DEFAULT_SEARCH_LIMIT);
    // Reuses the progress limit parser, so both routes refuse the same texts with the same 422.
    const int64_t asked = continue_limit(text);
    // For example "30" gives 30, "500" and "-1" both give 200, and "0" gives 0.
    return static_cast<size_t>(asked < 0 || asked > MAX_SEARCH_LIMIT ? MAX_SEARCH_LIMIT : asked);
}

nlohmann::ordered_json search_answer(catalogue::Session& db, LibrarySearch& search, std::string_view text,
                                     size_t limit) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const SearchQuery query = SearchQuery::parse(text);
    // An empty query or a zero limit answers [] without opening a snapshot or building an index.
    if (query.empty() || limit == 0) return out;
    db.begin_snapshot();
    const auto index = search.index(db);
    const auto hits = index->find(query, limit);
    std::vector<int64_t> ids;
    for (const auto& hit : hits) {
        // A show has no row, since its id is a place in the index, so only film and episode ids
        // are fetched.
        if (hit.kind != SearchKind::Show) ids.push_back(hit.id);
    }
    std::unordered_map<int64_t, MediaItem> rows;
    for (auto& row : db.items_by_ids(ids.data(), ids.size())) rows.emplace(row.id, std::move(row));
    for (const auto& hit : hits) {
        nlohmann::ordered_json record;
        if (hit.kind == SearchKind::Show) {
            record["kind"] = "show";
            // "kind" is set first, so it stays first when the show's fields are merged into the
            // ordered object.
            record.update(index->show(hit.id).to_json());
        } else {
            const auto row = rows.find(hit.id);
            // A hit whose row is not found is dropped, so the answer can hold fewer records than
            // the hits.
            if (row == rows.end()) continue;
            record["kind"] = hit.kind == SearchKind::Movie ? "movie" : "episode";
            record.update(media_out(row->second));
        }
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace vidloom::api
