#include "api/artwork.h"

#include "api/thumb.h"
#include "core/log.h"
#include "playback/thumbs.h"
#include "playback/title_card.h"

namespace vidloom::api {

namespace {

// Wide enough for a landscape frame to fill a poster's height in a grid of posters.
constexpr int POSTER_FRAME_WIDTH = 480;

// Why the show has a card instead of a frame decides how long a client may keep it: while ffmpeg is missing or
// busy, a frame may come on the next look; a grab that failed would only fail again, at the cost of a child.
enum class CardReason { NoFrameYet, NoFrame };

http::Response title_card(const std::string& title, CardReason reason) {
    http::Response response = http::Response::text(200, playback::title_card_svg(title), "image/svg+xml");
    response.headers.set("Cache-Control", reason == CardReason::NoFrameYet ? "no-cache" : "public, max-age=3600");
    // Opened on its own, the picture may run nothing and fetch nothing.
    response.headers.set("Content-Security-Policy", "default-src 'none'");
    response.headers.set("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace

http::Response show_poster(Context& ctx, const http::Request& request, const catalogue::MediaItem& first,
                           const std::string& title) {
    const int width = thumb_width(request, POSTER_FRAME_WIDTH);
    if (first.stream_url && !first.stream_url->empty()) return title_card(title, CardReason::NoFrame);
    CardReason reason = CardReason::NoFrame;
    for (const int64_t t : playback::picture_times(first.duration_seconds, first.runtime)) {
        try {
            return picture_response(item_picture(ctx, request, first.id, t, width));
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Internal) throw;
            log::get("thumbs")->debug("show poster from item {} at {} s: {}", first.id, t, e.what());
            if (e.kind() == ErrorKind::Unavailable) {
                reason = CardReason::NoFrameYet;
                break;
            }
        }
    }
    return title_card(title, reason);
}

}  // namespace vidloom::api
