#pragma once
// Fills the catalogue from a source: file trees are walked and their video
// files recognised by name and matched on TMDB; media-server catalogues are
// imported as they are. Progress is reported in SCAN_STATUS.

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "catalogue/db.h"
#include "catalogue/models.h"
#include "library/metadata.h"
#include "sources/source.h"

namespace vidloom::library {

// One source's scan status.
struct ScanEntry {
    std::string state;  // "scanning", "done" or "error"
    int64_t found = 0;
    int64_t added = 0;
    int64_t matched = 0;
    std::optional<std::string> error;

    nlohmann::ordered_json to_json() const;
};

// The process-wide table of scan statuses. Readers get copies; every change
// happens under the table's one lock.
class ScanStatusTable {
public:
    std::optional<ScanEntry> get(int64_t source_id) const;
    void set(int64_t source_id, ScanEntry entry);
    // Places a fresh "scanning" entry unless one is already scanning, in one
    // hold of the lock, so two simultaneous triggers start one scan.
    std::optional<ScanEntry> try_start(int64_t source_id);
    // Raises counters of a running entry.
    void bump(int64_t source_id, int64_t found, int64_t added, int64_t matched);
    void finish(int64_t source_id);
    // Replaces the entry with an error entry keeping the counters reached.
    void fail(int64_t source_id, const std::string& message);

private:
    mutable std::mutex mutex_;
    std::map<int64_t, ScanEntry> entries_;
};

ScanStatusTable& SCAN_STATUS();

// A lookup cache of one run: show title in lower case → show details, or
// null when the title found nothing.
using ShowCache = std::unordered_map<std::string, nlohmann::json>;

catalogue::MediaItem build_item(int64_t source_id, const std::string& rel_path, int64_t size);
// Attaches TMDB metadata when possible; never throws (failures are logged
// and leave the item unmatched).
void enrich_item(catalogue::MediaItem& item, TMDBClient& tmdb, ShowCache& show_cache);
// The metadata columns enrich_item may have written, as row changes.
catalogue::Changes enrichment_changes(const catalogue::MediaItem& item);

// Runs one scan of the source; returns the final entry. Errors that end the
// run leave here (the caller records them); nothing is deleted then.
ScanEntry scan_source(catalogue::Session& db, const catalogue::Source& source);
ScanEntry scan_library(catalogue::Session& db, const catalogue::Source& source);
// The import itself, from an adapter already built.
ScanEntry scan_library(catalogue::Session& db, const catalogue::Source& source, sources::LibrarySource& adapter);

}  // namespace vidloom::library
