#pragma once
// /api/sources: manage sources, test them, start scans and follow them.

#include <nlohmann/json.hpp>

#include "catalogue/db.h"
#include "http/router.h"
#include "library/scanner.h"

namespace vidloom::api {

http::Router sources_routes();

// A row as the API shows it (one count query in the given unit of work).
nlohmann::ordered_json _to_out(catalogue::Session& db, const catalogue::Source& row);
// The body of a background scan: its own unit of work; failures end up in
// the source's scan status as an "error" entry, and so does a source that is
// gone when the scan begins. A run stopped by its source's deletion or by
// shutdown ends without writing anything more. Without a run (a scan queued
// with no trigger), one is started in SCAN_STATUS.
void _run_scan(int64_t source_id);
void _run_scan(library::ScanRun& run);

}  // namespace vidloom::api
