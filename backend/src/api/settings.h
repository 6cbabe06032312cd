#pragma once
// /api/settings: the settings a user may edit in the browser (GET, and PATCH with a partial object). A setting its
// environment variable sets is locked; a secret is never sent back, only whether it is set and its last four
// characters. Saving a TMDB key asks TMDB about it at once.

#include <nlohmann/json_fwd.hpp>

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router settings_routes(Context& context);

// {"settings": {"<name>": {"value", "source", "locked", "secret", "variable", ...}}}, in the table's order.
nlohmann::ordered_json settings_out(const Context& context);

}  // namespace vidloom::api
