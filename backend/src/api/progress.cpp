/*
 * Serves the progress routes: a POST that reports a playing position, a POST that marks an item
 * watched or unwatched, and a GET of the continue-watching list. Each write handler reads the item
 * id from the path and parses the body before it opens a session, so a malformed body fails with
 * 422 without touching the catalogue. It then loads the row or answers 404, changes only the watch
 * columns, names exactly those columns in the update and commits. The rules live in the pure
 * helpers apply_report and continue_limit, and search reuses continue_limit for its own limit.
 */
#include "api/progress.h"

#include <charconv>

#include "api/body_reader.h"
#include "api/media_list.h"
#include "api/records.h"
#include "catalogue/db.h"
#include "catalogue/time.h"
#include "core/text.h"

namespace vidloom::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using catalogue::MediaItem;

// Both write handlers use this, so a missing id gives the same 404 "item not found" for either
// route.
MediaItem require_item(catalogue::Session& db, int64_t id) {
    auto row = db.item(id);
    if (!row) throw NotFound("item not found");
    return std::move(*row);
}

http::Response report_progress(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("item_id");
    const ProgressIn report = ProgressIn::parse(http::parse_json_body(request));
    catalogue::Session db = ctx.catalogue->session();
    auto row = require_item(db, id);
    // The stored triple goes in and the new one comes out; every other column of the row stays as
    // it was loaded.
    const WatchState state = apply_report({row.position_seconds, row.duration_seconds, row.watched}, report);
    row.position_seconds = state.position_seconds;
    row.duration_seconds = state.duration_seconds;
    row.watched = state.watched;
    // Stamped on every report, whether or not the report marked the item watched.
    row.last_watched_at = catalogue::now_utc();
    // The update names only these four columns, so it touches nothing but the watch state and the
    // time.
    db.update(row, {&MediaItem::position_seconds, &MediaItem::duration_seconds, &MediaItem::watched,
                    &MediaItem::last_watched_at});
    db.commit();
    ordered_json out;
    out["ok"] = true;
    // Tells the player whether this report crossed WATCHED_FRACTION: 920 of 1000 seconds gives
    // true and leaves 0 as the saved position.
    out["watched"] = state.watched;
    return http::Response::json(out);
}

http::Response mark_watched(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("item_id");
    const WatchedIn mark = WatchedIn::parse(http::parse_json_body(request));
    catalogue::Session db = ctx.catalogue->session();
    auto row = require_item(db, id);
    // Either way the next play starts from the beginning; unmarking keeps the time it was last watched.
    row.watched = mark.watched;
    row.position_seconds = 0.0;
    if (mark.watched) {
        row.last_watched_at = catalogue::now_utc();
        db.update(row, {&MediaItem::watched, &MediaItem::position_seconds, &MediaItem::last_watched_at});
    } else {
        db.update(row, {&MediaItem::watched, &MediaItem::position_seconds});
    }
    db.commit();
    ordered_json out;
    out["ok"] = true;
    return http::Response::json(out);
}

http::Response continue_watching(Context& ctx, http::Request& request) {
    // Parsed before a session is opened, so a bad limit is refused with 422 without reading the
    // catalogue.
    const int64_t limit = continue_limit(request.query_value("limit"));
    catalogue::Session db = ctx.catalogue->session();
    // START_THRESHOLD is passed down, so items saved within their first 15 seconds are left out of
    // the list.
    return media_list_response(db.continue_watching(START_THRESHOLD, limit));
}

}  // namespace

ProgressIn ProgressIn::parse(const json& body) {
    BodyReader r(body);
    // Required means present and not null, which is what lets the return below dereference it
    // twice.
    const auto position = r.number("position", Need::Required);
    const auto duration = r.number("duration", Need::NotNull);
    r.finish();
    // An absent duration becomes 0.0, which apply_report reads as unknown and so keeps the stored
    // duration.
    return {**position, value_or(duration, 0.0)};
}

WatchedIn WatchedIn::parse(const json& body) {
    BodyReader r(body);
    const auto watched = r.boolean("watched", Need::Required);
    r.finish();
    return {**watched};
}

WatchState apply_report(const WatchState& stored, const ProgressIn& report) {
    WatchState next = stored;
    // Only the stored position is clamped; the watched test below still uses the position exactly
    // as sent.
    next.position_seconds = std::max(0.0, report.position);
    if (report.duration > 0) next.duration_seconds = report.duration;
    // A known duration is needed: with 0 stored and 0 reported, a report of 500 stays unwatched at
    // 500, while with 1200 stored a report of 1104 (0.92 × 1200) marks it watched.
    next.watched = next.duration_seconds > 0 && report.position >= next.duration_seconds * WATCHED_FRACTION;
    if (next.watched) next.position_seconds = 0.0;
    return next;
}

int64_t continue_limit(const std::optional<std::string>& text) {
    if (!text) return DEFAULT_CONTINUE_LIMIT;
    std::string_view digits = text::trim(*text);
    // from_chars takes a leading "-" but no "+"; "+-5" stays refused.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Empty text, an out-of-range number and trailing characters such as "20abc" or "1 0" all give
    // the same int_parsing error; a lone "+" stays unstripped and fails here too.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw http::ValidationError({{{"query", "limit"},
                                      "Input should be a valid integer, unable to parse string as an integer",
                                      "int_parsing"}});
    // Returned unchecked: 0 and negative values reach the caller as they are.
    return value;
}

http::Router progress_routes(Context& ctx) {
    // Each handler is wrapped with the same context before it is registered.
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/continue", with(continue_watching));
    r.post("/{item_id:int}", with(report_progress));
    r.post("/{item_id:int}/watched", with(mark_watched));
    return r;
}

}  // namespace vidloom::api
