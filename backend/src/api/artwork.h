#pragma once
// Pictures the server gives entries that have no artwork of their own: a show's poster, made of a frame of its first
// episode or, when no frame can be had, of a title card drawn here. Films and episodes use their own frames
// (/api/thumb) directly.

#include <string>
#include <vector>

#include "api/context.h"
#include "catalogue/models.h"
#include "http/http.h"

namespace vidloom::api {

// The poster of a show: a frame of its `first` episode, as a JPEG kept a day, through the thumbnail cache and its
// extraction slots; else `title`'s card, as SVG. A media-server episode gives no frame: reading its stream over the
// network for a poster would cost more than the card is worth. The request's "w" (80 to 640) sets the frame's width.
http::Response show_poster(Context& ctx, const http::Request& request, const catalogue::MediaItem& first,
                           const std::string& title);

}  // namespace vidloom::api
