#pragma once
// /api/sources: manage sources, test them, start scans and follow them.

#include <nlohmann/json_fwd.hpp>

#include "api/context.h"
#include "catalogue/db.h"
#include "http/router.h"
#include "library/scanner.h"

namespace vidloom::api {

http::Router sources_routes(Context& context);

// A row as the API shows it (one count query in the given unit of work).
nlohmann::ordered_json source_answer(catalogue::Session& db, const catalogue::Source& row);
// The body of a background scan: its own unit of work; failures end up in
// the source's scan status as an "error" entry, and so does a source that is
// gone when the scan begins. A run stopped by its source's deletion or by
// shutdown ends without writing anything more.
void run_scan(Context& context, library::ScanRun& run);

}  // namespace vidloom::api
