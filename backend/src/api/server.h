#pragma once
// /api/server: what this server is and where it keeps things (its version, data folder, the sizes of the catalogue
// and of the transcode folder, the media tools it found), and the clearing of finished transcodes' files.

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router server_routes(Context& context);

}  // namespace vidloom::api
