/*
 * Serves three routes on one library item: the TMDB candidates for a hand-made match, choosing
 * one, and taking the choice back. Each handler opens a catalogue session, loads the item or
 * answers not found, and builds a TMDB client that refuses when lookups are off. Choosing writes
 * the chosen details into the movie row, or into every episode that show_members groups with the
 * item, and pins them. Unpinning clears the pin on the same kind of rows and matches them again
 * with enrich_item. Both write through save, close the client, commit, and answer with the item
 * read back from the session.
 */
#include "api/match.h"

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "core/text.h"
#include "core/unicode.h"
#include "library/metadata.h"
#include "library/scanner.h"

namespace vidloom::api {

namespace {

using catalogue::MediaItem;
using catalogue::Session;
using nlohmann::json;
using nlohmann::ordered_json;

// Every handler starts here, so nothing after it deals with an absent row: an unknown id becomes a
// not-found error.
MediaItem require_item(Session& db, int64_t id) {
    auto row = db.item(id);
    if (!row) throw NotFound("item not found");
    return std::move(*row);
}

// The client of one request; refused when lookups are off, since no choice could be made or kept.
std::unique_ptr<library::TMDBClient> lookups(Context& ctx, Session& db) {
    auto tmdb = std::make_unique<library::TMDBClient>(*ctx.live_settings(), library::server_cloud_token(db));
    if (!tmdb->enabled())
        throw Unavailable("metadata lookups are off: set TMDB_API_KEY or sign the server in to the account relay");
    return tmdb;
}

// A lookup that found nothing because TMDB did not answer is not "no such entry".
[[noreturn]] void lookup_failed(library::TMDBClient& tmdb, const std::string& not_found) {
    // A set trouble message means the service failed, so the caller gets a bad-gateway error
    // carrying it; only an empty trouble gives not found.
    if (auto trouble = tmdb.trouble()) throw BadGateway(*trouble);
    throw NotFound(not_found);
}

// The three spellings a client may send for a show; kind_for folds all of them into "tv".
bool is_show_kind(const std::string& media_type) {
    return media_type == "tv" || media_type == "show" || media_type == "episode";
}

// "movie" for a movie row, "tv" for an episode row; a different kind asked for does not fit the file.
std::string kind_for(const MediaItem& item, const std::optional<std::string>& asked) {
    // Every media_type other than "movie" counts as a show here, so an "episode" row has own "tv".
    const std::string own = item.media_type == "movie" ? "movie" : "tv";
    if (!asked || asked->empty()) return own;
    // Traced: asked "show" on an episode row gives "tv", which fits; asked "movie" on it gives
    // InvalidInput; asked "music" gives an empty kind and a validation error on media_type.
    const std::string kind = *asked == "movie" ? "movie" : is_show_kind(*asked) ? "tv" : "";
    if (kind.empty())
        throw http::ValidationError(
            {{{"body", "media_type"}, "media_type must be \"movie\" or \"tv\"", "value_error"}});
    if (kind != own)
        throw InvalidInput(own == "movie" ? "this item is a movie: choose a movie"
                                          : "this item is an episode: choose a show");
    return kind;
}

// The year comes from the first four characters of a date string, e.g. "2014-11-05" gives 2014; a
// missing key, a non-string, a text under four characters or one whose start has no digits for
// stoll gives nullopt.
std::optional<int64_t> year_of(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const std::string date = it->get<std::string>();
    if (date.size() < 4) return std::nullopt;
    try {
        return std::stoll(date.substr(0, 4));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Turns one search result into the reply record; movies take title and release_date, shows take
// name and first_air_date, and any field that is absent or of the wrong type becomes null.
ordered_json candidate(const json& entry, const std::string& kind) {
    auto text = [&](const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? ordered_json(it->get<std::string>()) : ordered_json(nullptr);
    };
    ordered_json o;
    // Only entries that contain "id" reach here, because candidates filters them, so this lookup
    // on a const object finds the key.
    const auto& id = entry["id"];
    o["tmdb_id"] = id.is_number_integer() ? ordered_json(id.get<int64_t>()) : ordered_json(nullptr);
    o["media_type"] = kind;
    o["title"] = text(kind == "movie" ? "title" : "name");
    const auto year = year_of(entry, kind == "movie" ? "release_date" : "first_air_date");
    o["year"] = year ? ordered_json(*year) : ordered_json(nullptr);
    o["poster_path"] = text("poster_path");
    o["overview"] = text("overview");
    return o;
}

http::Response candidates(Context& ctx, http::Request& request) {
    Session db = ctx.catalogue->session();
    const MediaItem item = require_item(db, request.int_param("item_id"));
    const std::string kind = kind_for(item, request.query_value("media_type"));
    // The year filter starts at the item's own year; a year query replaces it, and a blank one (""
    // or "  ") removes it.
    std::optional<int64_t> year = item.year;
    if (auto y = request.query_value("year")) {
        const std::string trimmed(text::trim(*y));
        if (trimmed.empty()) {
            year.reset();
        } else {
            try {
                size_t used = 0;
                year = std::stoll(trimmed, &used);
                // stoll stops at the first non-digit, so "2010x" parses 2010 with used 4 of 5 and
                // is refused here rather than read as 2010.
                if (used != trimmed.size()) throw std::invalid_argument("year");
            } catch (const std::exception&) {
                throw http::ValidationError({{{"query", "year"}, "year must be an integer", "int_parsing"}});
            }
        }
    }
    const auto q = request.query_value("q");
    // A query that is absent or only spaces falls back to the item's parsed_title.
    const std::string query = q && !text::trim(*q).empty() ? std::string(text::trim(*q)) : item.parsed_title;
    auto tmdb = lookups(ctx, db);
    const auto results = kind == "movie" ? tmdb->search_movies(query, year) : tmdb->search_shows(query, year);
    // The client is closed before the results are checked, so a failed search does not leave it
    // open.
    tmdb->close();
    // An absent result means the service gave no answer; an empty list passes and yields [].
    if (!results) throw BadGateway(tmdb->trouble().value_or("TMDB did not answer"));
    ordered_json out = ordered_json::array();
    // Entries that are not objects or lack an id are dropped without error.
    for (const auto& entry : *results)
        if (entry.is_object() && entry.contains("id")) out.push_back(candidate(entry, kind));
    return http::Response::json(out);
}

// The episodes of the item's show in its source: those sharing its TMDB show, or its parsed title.
std::vector<MediaItem> show_members(Session& db, const MediaItem& item, bool pinned_only) {
    std::vector<MediaItem> out;
    const std::string name = unicode::lower(item.parsed_title);
    for (auto& row : db.items_of_source(item.source_id)) {
        // Only episode rows belong; when pinned_only is set, as unpin asks, unpinned episodes are
        // left out, the item itself included.
        if (row.media_type != "episode" || (pinned_only && !row.pinned)) continue;
        // With no show_tmdb_id on the item, same_show is false and only the lowercased
        // parsed_title (or the item's own id) groups rows, e.g. "The Office" and "the office"
        // match.
        const bool same_show = item.show_tmdb_id && row.show_tmdb_id == item.show_tmdb_id;
        if (row.id == item.id || same_show || unicode::lower(row.parsed_title) == name) out.push_back(std::move(row));
    }
    return out;
}

// Two updates in the caller's session, enrichment fields and then the pin flag; nothing is
// committed here, so the caller's single commit stores every saved row at once.
void save(Session& db, const MediaItem& row) {
    db.update(row, library::enrichment_fields());
    db.update(row, {&MediaItem::pinned});
}

http::Response choose(Context& ctx, http::Request& request) {
    const json body = http::parse_json_body(request);
    std::vector<http::ValidationIssue> issues;
    // All problems of the body are collected before throwing, so one answer reports both a bad
    // tmdb_id and a bad media_type.
    if (!body.is_object()) {
        issues.push_back({{"body"}, "an object with tmdb_id and media_type is required", "type_error"});
    } else {
        auto id = body.find("tmdb_id");
        if (id == body.end() || !id->is_number_integer() || id->get<int64_t>() <= 0)
            issues.push_back({{"body", "tmdb_id"}, "tmdb_id must be a positive integer", "int_parsing"});
        auto kind = body.find("media_type");
        // media_type may be absent, null or a string; only other JSON types are refused here, and
        // a string's value is checked later by kind_for.
        if (kind != body.end() && !kind->is_string() && !kind->is_null())
            issues.push_back({{"body", "media_type"}, "media_type must be \"movie\" or \"tv\"", "string_type"});
    }
    if (!issues.empty()) throw http::ValidationError(std::move(issues));
    const int64_t tmdb_id = body["tmdb_id"].get<int64_t>();
    // A null media_type is treated as absent, so kind_for falls back to the item's own kind.
    const auto asked = body.contains("media_type") && body["media_type"].is_string()
                           ? std::optional(body["media_type"].get<std::string>())
                           : std::nullopt;

    Session db = ctx.catalogue->session();
    MediaItem item = require_item(db, request.int_param("item_id"));
    const std::string kind = kind_for(item, asked);
    auto tmdb = lookups(ctx, db);
    if (kind == "movie") {
        auto details = tmdb->movie_details(tmdb_id);
        if (!details) lookup_failed(*tmdb, "TMDB entry not found");
        // The row is cleared before the chosen movie is written into it, and only then pinned.
        library::clear_match(item);
        library::write_movie(item, tmdb_id, *details);
        item.pinned = true;
        save(db, item);
    } else {
        auto show = tmdb->tv_details(tmdb_id);
        if (!show) lookup_failed(*tmdb, "TMDB entry not found");
        // The whole show follows: every episode of it in this source.
        for (auto& row : show_members(db, item, false)) {
            library::clear_match(row);
            library::write_show(row, *show, *tmdb);
            row.pinned = true;
            save(db, row);
        }
    }
    tmdb->close();
    // The commit covers every row saved above; the item is then read back so the answer shows what
    // was stored.
    db.commit();
    return http::Response::json(media_out(require_item(db, item.id)));
}

http::Response unpin(Context& ctx, http::Request& request) {
    Session db = ctx.catalogue->session();
    const MediaItem item = require_item(db, request.int_param("item_id"));
    auto tmdb = lookups(ctx, db);
    // One cache is shared by every row rematched in this request.
    library::ShowCache show_cache;
    std::vector<MediaItem> rows;
    // A movie is rematched alone; an episode takes along the pinned episodes of its show.
    if (item.media_type == "movie")
        rows.push_back(item);
    else
        rows = show_members(db, item, true);
    // When no pinned episode is found, for instance when the item was never pinned or is not an
    // "episode" row, the item alone is rematched.
    if (rows.empty()) rows.push_back(item);
    for (auto& row : rows) {
        // The pin is dropped and the match cleared before enrich_item runs on the row.
        row.pinned = false;
        library::clear_match(row);
        library::enrich_item(row, *tmdb, show_cache);
        save(db, row);
    }
    tmdb->close();
    db.commit();
    return http::Response::json(media_out(require_item(db, item.id)));
}

}  // namespace

// The item_id segment must be an integer; each handler reads it with int_param.
void add_match_routes(http::Router& r, Context& ctx) {
    r.get("/items/{item_id:int}/candidates", with_context(ctx, candidates));
    r.post("/items/{item_id:int}/match", with_context(ctx, choose));
    r.del("/items/{item_id:int}/match", with_context(ctx, unpin));
}

}  // namespace vidloom::api
