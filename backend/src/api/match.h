#pragma once
// Fixing a match by hand, under /api/library/items/{id}: the TMDB candidates for an item, choosing one (the
// item, or for an episode its whole show in the source, is then pinned: scans keep it), and taking the choice
// back (matched again as a scan would).

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

void add_match_routes(http::Router& router, Context& context);

}  // namespace vidloom::api
