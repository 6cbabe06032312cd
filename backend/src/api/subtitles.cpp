/*
 * Route handlers that list an item's subtitle tracks and serve one track as WebVTT. Both handlers
 * first look up the item and its source through load. list asks playback::list_tracks through the
 * source's file source and answers an empty array if anything there fails. track checks its query
 * first, refuses media-server items, and obtains a VTT file from playback::get_vtt backed by
 * ctx.subtitles. It then reads that file whole and shifts it in time when a positive offset is
 * asked for.
 */
#include "api/subtitles.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/text.h"
#include "playback/subtitles.h"
#include "sources/source.h"

namespace vidloom::api {

namespace {

using nlohmann::ordered_json;

const char* const VTT_TYPE = "text/vtt; charset=utf-8";

struct Loaded {
    catalogue::MediaItem item;
    catalogue::Source source;
};

// The catalogue session lives only inside this call; an unknown item or a missing source row both
// end in NotFound.
Loaded load(Context& ctx, http::Request& request) {
    catalogue::Session db = ctx.catalogue->session();
    auto item = db.item(request.int_param("item_id"));
    if (!item) throw NotFound("item not found");
    auto source = db.source(item->source_id);
    if (!source) throw NotFound("source not found");
    return {std::move(*item), std::move(*source)};
}

// No offset means 0. Otherwise the trimmed text must be entirely one finite number: "1.5" gives
// 1.5, while "", "1.5s", "nan" and "inf" are all refused with the same validation error.
double offset_of(const http::Request& request) {
    const auto text = request.query_value("offset");
    if (!text) return 0.0;
    const std::string_view t = text::trim(*text);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value))
        throw http::ValidationError({{{"query", "offset"},
                                      "Input should be a valid number, unable to parse string as a number",
                                      "float_parsing"}});
    return value;
}

http::Response list(Context& ctx, http::Request& request) {
    const Loaded l = load(ctx, request);
    ordered_json out = ordered_json::array();
    // Only the track lookup is guarded: a failing file source or tool gives a logged warning and
    // an empty list. A missing item still throws from load above.
    try {
        auto fs = ctx.sources.file_source(l.source);
        for (const auto& track : playback::list_tracks(playback::MediaTools::from(*ctx.live_settings()), l.item, *fs))
            out.push_back(track.to_json());
    } catch (const std::exception& e) {
        log::get("subtitles")->warn("subtitle tracks of item {} unavailable: {}", l.item.id, e.what());
        out = ordered_json::array();
    }
    return http::Response::json(out);
}

http::Response track(Context& ctx, http::Request& request) {
    const auto id = request.query_value("id");
    if (!id) throw http::ValidationError({{{"query", "id"}, "Field required", "missing"}});
    // Both query values are checked before the catalogue is touched, so a malformed request is
    // refused without any lookup.
    const double offset = offset_of(request);
    const Loaded l = load(ctx, request);
    // A media server's item has no file of ours to take subtitles from.
    if (sources::is_library_kind(l.source.kind)) throw NotFound("subtitle unavailable");
    auto fs = ctx.sources.file_source(l.source);
    const auto file =
        playback::get_vtt(playback::MediaTools::from(*ctx.live_settings()), ctx.subtitles, l.item, *fs, *id);
    if (!file) throw NotFound("subtitle unavailable");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that could not be opened leaves the input stream failed, and that is reported as an
    // unavailable subtitle.
    if (!in) throw NotFound("subtitle unavailable");
    http::Response response;
    // A shifted track depends on the offset, so it is never cached. The unshifted file, served for
    // any offset of zero or below, may be kept for an hour.
    if (offset > 0) {
        response = http::Response::text(200, playback::shift_vtt(content.str(), offset), VTT_TYPE);
        response.headers.set("Cache-Control", "no-store");
    } else {
        response = http::Response::text(200, content.str(), VTT_TYPE);
        response.headers.set("Cache-Control", "public, max-age=3600");
    }
    return response;
}

}  // namespace

http::Router subtitles_routes(Context& ctx) {
    // with binds ctx by reference into each route, so the context must outlive the router
    // returned.
    auto with = [&ctx](http::Response (*handler)(Context&, http::Request&)) {
        return [&ctx, handler](http::Request& request) { return handler(ctx, request); };
    };
    http::Router r;
    r.get("/{item_id:int}", with(list));
    r.get("/{item_id:int}/track.vtt", with(track));
    return r;
}

}  // namespace vidloom::api
