#include "api/progress.h"

#include <charconv>
#include <cmath>

#include "api/media_list.h"
#include "api/records.h"
#include "catalogue/db.h"
#include "catalogue/time.h"
#include "core/text.h"

namespace vidloom::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void require_object(const json& body) {
    if (!body.is_object()) throw http::ValidationError({{{"body"}, "Input should be a valid dictionary", "dict_type"}});
}

// A finite JSON number; problems are added to `issues`.
std::optional<double> number_field(const json& body, const char* name, bool required,
                                   std::vector<http::ValidationIssue>& issues) {
    const auto it = body.find(name);
    if (it == body.end()) {
        if (required) issues.push_back({{"body", name}, "Field required", "missing"});
        return std::nullopt;
    }
    if (!it->is_number()) {
        issues.push_back({{"body", name}, "Input should be a valid number", "float_type"});
        return std::nullopt;
    }
    const double value = it->get<double>();
    if (!std::isfinite(value)) {
        issues.push_back({{"body", name}, "Input should be a finite number", "finite_number"});
        return std::nullopt;
    }
    return value;
}

using catalogue::MediaItem;

MediaItem require_item(catalogue::Session& db, int64_t id) {
    auto row = db.item(id);
    if (!row) throw http::Error(404, "item not found");
    return std::move(*row);
}

http::Response report_progress(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("item_id");
    const ProgressIn report = ProgressIn::parse(http::parse_json_body(request));
    catalogue::Session db = ctx.catalogue->session();
    auto row = require_item(db, id);
    const WatchState state = apply_report({row.position_seconds, row.duration_seconds, row.watched}, report);
    row.position_seconds = state.position_seconds;
    row.duration_seconds = state.duration_seconds;
    row.watched = state.watched;
    row.last_watched_at = catalogue::now_utc();
    db.update(row, {&MediaItem::position_seconds, &MediaItem::duration_seconds, &MediaItem::watched,
                    &MediaItem::last_watched_at});
    db.commit();
    ordered_json out;
    out["ok"] = true;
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
    const int64_t limit = continue_limit(request.query_value("limit"));
    catalogue::Session db = ctx.catalogue->session();
    return media_list_response(db.continue_watching(START_THRESHOLD, limit));
}

}  // namespace

ProgressIn ProgressIn::parse(const json& body) {
    require_object(body);
    std::vector<http::ValidationIssue> issues;
    const auto position = number_field(body, "position", true, issues);
    const auto duration = number_field(body, "duration", false, issues);
    if (!issues.empty()) throw http::ValidationError(std::move(issues));
    return {*position, duration.value_or(0.0)};
}

WatchedIn WatchedIn::parse(const json& body) {
    require_object(body);
    const auto it = body.find("watched");
    if (it == body.end()) throw http::ValidationError({{{"body", "watched"}, "Field required", "missing"}});
    if (!it->is_boolean())
        throw http::ValidationError({{{"body", "watched"}, "Input should be a valid boolean", "bool_type"}});
    return {it->get<bool>()};
}

WatchState apply_report(const WatchState& stored, const ProgressIn& report) {
    WatchState next = stored;
    next.position_seconds = std::max(0.0, report.position);
    if (report.duration > 0) next.duration_seconds = report.duration;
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
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw http::ValidationError({{{"query", "limit"},
                                      "Input should be a valid integer, unable to parse string as an integer",
                                      "int_parsing"}});
    return value;
}

http::Router progress_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/continue", with(continue_watching));
    r.post("/{item_id:int}", with(report_progress));
    r.post("/{item_id:int}/watched", with(mark_watched));
    return r;
}

}  // namespace vidloom::api
