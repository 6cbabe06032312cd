#pragma once
// /api/progress: the viewer's place in every item. Players report their position while playing, the server
// decides when an item counts as watched, users mark items watched or unwatched by hand, and the
// continue-watching list offers what was started and not finished, most recent first. The state lives on the
// item's own row; there is one viewer per server.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router progress_routes(Context& context);

// A reported position at or beyond this share of the duration marks the item watched.
inline constexpr double WATCHED_FRACTION = 0.92;
// An item is offered for continue watching only when its saved position lies beyond this many seconds.
inline constexpr double START_THRESHOLD = 15.0;
inline constexpr int64_t DEFAULT_CONTINUE_LIMIT = 20;

// The body of a position report: "position" (seconds, required) and "duration" (seconds, default 0).
struct ProgressIn {
    double position = 0.0;
    double duration = 0.0;

    // Throws http::ValidationError (422) for a missing position, a value that is not a JSON number (text, a
    // boolean, null) or one that is not finite: such values would poison the catalogue.
    static ProgressIn parse(const nlohmann::json& body);
};

// The body of a manual mark: "watched" (a JSON boolean, required).
struct WatchedIn {
    bool watched = false;

    static WatchedIn parse(const nlohmann::json& body);
};

// The watch state of one row.
struct WatchState {
    double position_seconds = 0.0;
    double duration_seconds = 0.0;
    bool watched = false;
};

// The state after a report: the position (never below 0), the reported duration when it is positive (else the
// stored one), and watched once the position as sent reaches WATCHED_FRACTION of a known duration, which also
// rewinds the position so that the next play starts from the beginning. Any other report unmarks the item.
WatchState apply_report(const WatchState& stored, const ProgressIn& report);

// The "limit" query parameter: absent gives DEFAULT_CONTINUE_LIMIT; a decimal integer (sign and surrounding white
// space allowed) is taken as it is, 0 giving an empty list and a negative value no bound. Anything else, a number
// beyond 64 bits included, throws http::ValidationError.
int64_t continue_limit(const std::optional<std::string>& text);

}  // namespace vidloom::api
