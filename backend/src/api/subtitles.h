#pragma once
// /api/subtitles: an item's subtitle tracks, and one track as WebVTT (optionally shifted in time).

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router subtitles_routes(Context& context);

}  // namespace vidloom::api
