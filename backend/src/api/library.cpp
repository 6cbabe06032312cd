#include "api/library.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "api/artwork.h"
#include "api/match.h"
#include "api/media_list.h"
#include "api/search.h"
#include "core/text.h"
#include "core/unicode.h"
#include "torrents/library_sync.h"

namespace vidloom::api {

namespace {

using catalogue::MediaItem;
using catalogue::Session;
using nlohmann::ordered_json;

// Stable sort of rows by their keys (one per row). The rows are put in order in place, by following the cycles
// of the permutation, so a long listing is never held twice.
template <typename Row>
std::vector<Row> sorted_by_keys(std::vector<Row> rows, const std::vector<std::string>& keys) {
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    // Position i receives the row at order[i]; each cycle is walked once, its first row held aside.
    for (size_t start = 0; start < rows.size(); ++start) {
        if (order[start] == start) continue;
        Row held = std::move(rows[start]);
        size_t at = start;
        while (order[at] != start) {
            const size_t from = order[at];
            rows[at] = std::move(rows[from]);
            order[at] = at;
            at = from;
        }
        rows[at] = std::move(held);
        order[at] = at;
    }
    return rows;
}

bool has_show_id(const MediaItem& row) { return row.show_tmdb_id && *row.show_tmdb_id != 0; }

MediaItem require_item(Session& db, int64_t id) {
    auto row = db.item(id);
    if (!row) throw NotFound("item not found");
    return std::move(*row);
}

// Downloads in progress appear in the listings. The sync runs in the background and the listing shows what it
// last wrote, so a daemon that hangs never holds a listing; VIDLOOM_SYNC_ON_LISTING=1 runs it here instead,
// before the listing (the sync decides by itself whether it is due).
void sync_downloads(Context& ctx, Session& db) {
    if (ctx.settings.sync_on_listing)
        ctx.torrent_sync.sync(db);
    else
        ctx.torrent_sync_worker.kick();
}

http::Response list_movies(Context& ctx, http::Request& request) {
    Session db = ctx.catalogue->session();
    sync_downloads(ctx, db);
    // The order is settled on the titles alone; whole rows are read batch by batch while the answer is sent.
    MovieListing listing(request.query_value("q"));
    for (const auto& movie : db.item_titles("movie")) listing.add(movie.id, movie.title, movie.parsed_title);
    auto ids = listing.take_ids();
    http::Response response;
    response.headers.set("Content-Type", "application/json");
    response.body = std::make_unique<ItemListBody>(ctx.catalogue, std::move(ids));
    return response;
}

http::Response list_shows(Context& ctx, http::Request&) {
    Session db = ctx.catalogue->session();
    sync_downloads(ctx, db);
    ShowGrouping grouping;
    db.each_item_of_type("episode", [&](const MediaItem& row) { grouping.add(row); });
    ordered_json out = ordered_json::array();
    for (const auto& show : grouping.take_shows()) out.push_back(show.to_json());
    return http::Response::json(out);
}

// Films, shows and episodes whose titles answer "q", best first; a blank query finds nothing.
http::Response search_library(Context& ctx, http::Request& request) {
    const size_t limit = search_limit(request.query_value("limit"));
    Session db = ctx.catalogue->session();
    sync_downloads(ctx, db);
    return http::Response::json(search_answer(db, ctx.search, request.query_value("q").value_or(""), limit));
}

// The name a show's card carries: the title its entry in the show listing has. A "name:" key also selects episodes
// that carry a show id; the entry of those without one is the show that key opens.
std::string card_title(const std::vector<MediaItem>& episodes, const ShowSelector& selector) {
    const auto shows = group_shows(episodes);
    if (selector.kind == ShowSelector::Kind::Name) {
        for (const auto& show : shows)
            if (!show.show_tmdb_id) return show.title;
    }
    return shows.front().title;
}

// The episode whose frame is the show's poster: of the episodes the show's card stands for (a "name:" key's card is
// of those without a show id), the first by position, regular episodes before specials and unknown places.
const MediaItem& poster_episode(const std::vector<MediaItem>& episodes, const ShowSelector& selector) {
    const bool by_name = selector.kind == ShowSelector::Kind::Name &&
                         std::any_of(episodes.begin(), episodes.end(), [](const auto& e) { return !e.show_tmdb_id; });
    const MediaItem* best = nullptr;
    auto place = [](const MediaItem& e) {
        const int64_t season = e.season.value_or(0), number = e.episode.value_or(0);
        return std::tuple(season < 1 || number < 1, season, number);
    };
    for (const auto& e : episodes) {
        if (by_name && e.show_tmdb_id) continue;
        if (!best || place(e) < place(*best)) best = &e;
    }
    return *best;
}

// What is asked of one show: its episodes, or its own poster.
http::Response show_resource(Context& ctx, http::Request& request) {
    // The key may hold a "/" (a show called "20/20"), so it is everything between "/shows/" and the last "/".
    const std::string_view tail = request.param("key_and_rest");
    const size_t slash = tail.rfind('/');
    const std::string_view what = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
    if (what != "episodes" && what != "poster") throw NotFound("Not Found");
    const auto selector = parse_show_key(tail.substr(0, slash));
    if (!selector) throw InvalidInput("invalid show key");
    std::vector<MediaItem> rows;
    {
        // Closed before a poster's frame is grabbed, so a slow extraction holds no connection.
        Session db = ctx.catalogue->session();
        if (selector->kind == ShowSelector::Kind::Id) {
            rows = db.episodes_of_show(selector->show_tmdb_id);
        } else if (selector->kind == ShowSelector::Kind::Name) {
            rows = db.items_of_type("episode");
        }
    }
    std::vector<MediaItem> episodes = select_episodes(std::move(rows), *selector);
    if (what == "episodes") return media_list_response(episodes);
    if (episodes.empty()) throw NotFound("show not found");
    return show_poster(ctx, request, poster_episode(episodes, *selector), card_title(episodes, *selector));
}

http::Response get_item(Context& ctx, http::Request& request) {
    Session db = ctx.catalogue->session();
    return http::Response::json(media_out(require_item(db, request.int_param("item_id"))));
}

http::Response get_next(Context& ctx, http::Request& request) {
    Session db = ctx.catalogue->session();
    const MediaItem item = require_item(db, request.int_param("item_id"));
    const auto next = next_episode_item(db, item);
    return http::Response::json(next ? media_out(*next) : ordered_json(nullptr));
}

}  // namespace

std::string display_title(const std::optional<std::string>& title, const std::string& parsed_title) {
    return title && !title->empty() ? *title : parsed_title;
}

std::string display_title(const MediaItem& row) { return display_title(row.title, row.parsed_title); }

std::string show_key(const MediaItem& row) {
    if (has_show_id(row)) return std::to_string(*row.show_tmdb_id);
    return "name:" + unicode::lower(row.parsed_title);
}

EpisodePosition position_of(const MediaItem& row) { return {row.season.value_or(0), row.episode.value_or(0)}; }

MovieListing::MovieListing(const std::optional<std::string>& query)
    : needle_(query ? unicode::lower(*query) : std::string()) {}

void MovieListing::add(int64_t id, const std::optional<std::string>& title, const std::string& parsed_title) {
    std::string key = unicode::lower(display_title(title, parsed_title));
    if (!needle_.empty() && key.find(needle_) == std::string::npos) return;
    keys_.push_back(std::move(key));
    ids_.push_back(id);
}

std::vector<int64_t> MovieListing::take_ids() {
    auto ids = sorted_by_keys(std::move(ids_), keys_);
    keys_.clear();
    return ids;
}

void ShowGrouping::add(const MediaItem& row) {
    std::string key = show_key(row);
    auto [it, fresh] = index_of_.try_emplace(key, groups_.size());
    if (fresh) {
        groups_.push_back({std::move(key), row, 0});
    } else if (!groups_[it->second].representative.matched && row.matched) {
        groups_[it->second].representative = row;
    }
    ++groups_[it->second].count;
}

std::vector<ShowOut> ShowGrouping::take_shows() {
    std::vector<ShowOut> shows;
    for (auto& keyed : take_keyed_shows()) shows.push_back(std::move(keyed.show));
    return shows;
}

std::vector<ShowGrouping::KeyedShow> ShowGrouping::take_keyed_shows() {
    std::vector<KeyedShow> shows;
    std::vector<std::string> keys;
    shows.reserve(groups_.size());
    for (const auto& group : groups_) {
        const MediaItem& rep = group.representative;
        ShowOut show;
        show.show_tmdb_id = rep.show_tmdb_id;
        // A show without an id is opened as "name:" + its title, which selects by parsed title. Episodes
        // imported from a media server carry their own name in `title` and the show's in `parsed_title`, so
        // such a group is named by its parsed title, or it would be listed under one episode's name and open
        // empty.
        show.title = has_show_id(rep) || rep.parsed_title.empty() ? display_title(rep) : rep.parsed_title;
        show.poster_path = rep.poster_path;
        show.backdrop_path = rep.backdrop_path;
        show.overview = rep.overview;
        show.rating = rep.rating;
        show.genres = rep.genres;
        show.cast = rep.cast;
        show.episode_count = group.count;
        keys.push_back(unicode::lower(show.title));
        shows.push_back({group.key, std::move(show)});
    }
    groups_.clear();
    index_of_.clear();
    return sorted_by_keys(std::move(shows), keys);
}

std::vector<ShowOut> group_shows(const std::vector<MediaItem>& episodes) {
    ShowGrouping grouping;
    for (const auto& row : episodes) grouping.add(row);
    return grouping.take_shows();
}

std::optional<ShowSelector> parse_show_key(std::string_view key) {
    constexpr std::string_view NAME = "name:";
    if (key.substr(0, NAME.size()) == NAME) {
        return ShowSelector{ShowSelector::Kind::Name, unicode::lower(key.substr(NAME.size())), 0};
    }
    std::string_view number = text::trim(key);
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return std::nullopt;
    // Digits are checked to the end before any overflow decides: "99999999999999999999x" is no integer.
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : number) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return ShowSelector{};  // selects nothing
        magnitude = magnitude * 10 + digit;
    }
    constexpr uint64_t MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (magnitude > MAX + (negative ? 1 : 0)) return ShowSelector{};
    const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return ShowSelector{ShowSelector::Kind::Id, {}, value};
}

std::vector<MediaItem> select_episodes(std::vector<MediaItem> episodes, const ShowSelector& selector) {
    std::erase_if(episodes, [&](const MediaItem& row) {
        switch (selector.kind) {
            case ShowSelector::Kind::Name:
                return unicode::lower(row.parsed_title) != selector.name;
            case ShowSelector::Kind::Id:
                return row.show_tmdb_id != selector.show_tmdb_id;
            case ShowSelector::Kind::Nothing:
                break;
        }
        return true;
    });
    std::stable_sort(episodes.begin(), episodes.end(),
                     [](const MediaItem& a, const MediaItem& b) { return position_of(a) < position_of(b); });
    return episodes;
}

std::optional<MediaItem> next_episode(const MediaItem& item, const std::vector<MediaItem>& candidates) {
    const bool item_present =
        std::any_of(candidates.begin(), candidates.end(), [&](const MediaItem& row) { return row.id == item.id; });
    if (!item_present) return std::nullopt;
    // The best copy of every position; candidates come in id order, so on a full tie the earlier row stays.
    std::map<EpisodePosition, const MediaItem*> best;
    for (const auto& row : candidates) {
        auto [it, fresh] = best.try_emplace(position_of(row), &row);
        if (!fresh && std::pair(row.matched, row.file_size) > std::pair(it->second->matched, it->second->file_size))
            it->second = &row;
    }
    auto it = best.upper_bound(position_of(item));
    if (it == best.end()) return std::nullopt;
    return *it->second;
}

std::optional<MediaItem> next_episode_item(Session& db, const MediaItem& item) {
    if (item.media_type != "episode") return std::nullopt;
    std::vector<MediaItem> candidates;
    if (has_show_id(item)) {
        candidates = db.episodes_of_show(*item.show_tmdb_id);
    } else {
        const std::string name = unicode::lower(item.parsed_title);
        candidates = db.items_of_type("episode");
        std::erase_if(candidates, [&](const MediaItem& row) { return unicode::lower(row.parsed_title) != name; });
    }
    return next_episode(item, candidates);
}

http::Router library_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/movies", with(list_movies));
    r.get("/shows", with(list_shows));
    r.get("/search", with(search_library));
    r.get("/shows/{key_and_rest:path}", with(show_resource));
    r.get("/items/{item_id:int}", with(get_item));
    r.get("/next/{item_id:int}", with(get_next));
    add_match_routes(r, ctx);
    return r;
}

}  // namespace vidloom::api
