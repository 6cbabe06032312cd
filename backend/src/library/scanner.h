#pragma once
// Fills the catalogue from a source: file trees are walked and their video
// files recognised by name and matched on TMDB; media-server catalogues are
// imported as they are. Progress is reported in the scan registry.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "catalogue/db.h"
#include "catalogue/models.h"
#include "core/config.h"
#include "library/metadata.h"
#include "sources/sessions.h"
#include "sources/source.h"

namespace vidloom::library {

enum class ScanState { Scanning, Done, Error };
// "scanning", "done" or "error".
const char* state_name(ScanState state);

// One source's scan status.
struct ScanEntry {
    ScanState state = ScanState::Scanning;
    int64_t found = 0;
    int64_t added = 0;
    int64_t matched = 0;
    // Folders the walk could not read; shown only when there were some, so
    // the usual answer keeps its shape.
    int64_t skipped = 0;
    std::optional<std::string> error;
    // Why items were left unmatched although lookups are on (TMDB refused the key, or is down); shown only
    // when there is one.
    std::optional<std::string> warning;
    // What a finished scan wants the user to know about its outcome (an empty folder, lookups turned off); shown only
    // when there is something to say.
    std::optional<std::string> message;

    nlohmann::ordered_json to_json() const;
};

// Why a run was asked to stop.
enum class ScanStop { None, SourceDeleted, Shutdown };

// One run of a scan of one source, from its trigger to its end. The scanning
// thread checks stop_requested() between files and inside each commit. The
// run keeps its own entry; the table shows the entry of the run that
// currently owns the source id, so a run that outlives its source (deleted
// while a lookup was under way) can never write over the entry of a later
// source that was given the same id.
class ScanRun {
public:
    explicit ScanRun(int64_t source_id, ScanStop stopped = ScanStop::None);
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;

    int64_t source_id() const { return source_id_; }
    bool stop_requested() const { return stop_.load() != ScanStop::None; }
    ScanStop stop_reason() const { return stop_.load(); }
    // The first reason given wins.
    void request_stop(ScanStop why);

    ScanEntry entry() const;
    // A fresh "scanning" entry with every counter at 0.
    void begin();
    void bump(int64_t found, int64_t added, int64_t matched);
    void set_skipped(int64_t skipped);
    void set_warning(const std::string& warning);
    void set_message(const std::string& message);
    void finish();
    // A rescan that finds nothing changed writes nothing at all, not even the scan time (scheduled scans).
    void write_only_changes() { only_changes_ = true; }
    bool only_changes() const { return only_changes_; }
    // An error entry keeping the counters reached.
    void fail(const std::string& message);

private:
    const int64_t source_id_;
    std::atomic<ScanStop> stop_;
    std::atomic<bool> only_changes_{false};
    mutable std::mutex mutex_;
    ScanEntry entry_;
};

// Thrown inside a scan that has to stop before its end: asked to (the
// source was deleted, the server is shutting down), or because its source
// row is gone (reason None). Nothing more was written.
class ScanStopped : public std::runtime_error {
public:
    explicit ScanStopped(ScanStop reason);
    ScanStop reason() const { return reason_; }

private:
    ScanStop reason_;
};

// The scan statuses of the server: source id → the run that owns its
// entry. Readers get copies.
class ScanRegistry {
public:
    std::optional<ScanEntry> get(int64_t source_id) const;
    // A new run with a fresh "scanning" entry unless the source's entry is
    // scanning (then nullptr), in one hold of the lock, so two simultaneous
    // triggers start one scan.
    std::shared_ptr<ScanRun> try_start(int64_t source_id);
    // A new run owning the entry whatever stood before (scans queued without
    // a trigger).
    std::shared_ptr<ScanRun> start(int64_t source_id);
    // The source is being deleted: its run stops and its entry goes, so a
    // later source given the same id starts from "idle".
    void forget(int64_t source_id);
    // Shutdown: every run stops, and runs started from now on begin stopped.
    void stop_all();

private:
    std::shared_ptr<ScanRun> place(int64_t source_id);
    mutable std::mutex mutex_;
    std::map<int64_t, std::shared_ptr<ScanRun>> runs_;
    bool stopping_ = false;
};

// What one show title stands for in a run.
struct CachedShow {
    // A show chosen by hand for the title, fetched when an episode first needs it.
    std::optional<int64_t> pinned_id;
    // The show once looked up; nothing when the title found nothing.
    std::optional<ShowDetails> details;
};
// A lookup cache of one run: show title in lower case → what it stands for.
using ShowCache = std::unordered_map<std::string, CachedShow>;

// The row for one file, from its name; with `folder_hints` a name that yields no title (only numbers or tags,
// "Season 2/05 - The Return.mkv", "Show/S02/E05.mkv", "Title (2010)/video.mkv") takes title, year and season
// from the nearest folders.
catalogue::MediaItem build_item(int64_t source_id, const std::string& rel_path, int64_t size, bool folder_hints = true);
// Attaches TMDB metadata when possible; never throws (failures are logged
// and leave the item unmatched).
void enrich_item(catalogue::MediaItem& item, TMDBClient& tmdb, ShowCache& show_cache);
// Writes a movie's TMDB details onto the item and marks it matched.
void write_movie(catalogue::MediaItem& item, std::optional<int64_t> tmdb_id, const MovieDetails& details);
// Writes a show's TMDB details onto an episode (and the episode's own, when TMDB has it) and marks it matched.
void write_show(catalogue::MediaItem& item, const ShowDetails& show, TMDBClient& tmdb);
// Episodes of a source whose show was chosen by hand: new episodes of that title join the same show.
void seed_pinned_shows(catalogue::Session& db, int64_t source_id, ShowCache& show_cache);
// Takes the match off: every member enrich_item writes goes back to empty, and matched to false.
void clear_match(catalogue::MediaItem& item);
// The metadata members enrich_item may have written.
const catalogue::Fields<catalogue::MediaItem>& enrichment_fields();

// What a scan needs of the running server.
struct ScanServices {
    // The settings in force when the scan started; the whole scan keeps them.
    std::shared_ptr<const config::Settings> settings;
    sources::SourceSessions& sessions;
};

// Runs one scan of the source; returns the final entry. Errors that end the
// run leave here (the caller records them); nothing is deleted then. A run
// that must stop leaves with ScanStopped.
ScanEntry scan_source(catalogue::Session& db, const catalogue::Source& source, ScanRun& run,
                      const ScanServices& services);
// Said in a finished scan's status when metadata lookups were off, so that "matched 0" is not read as "nothing known".
inline constexpr const char* LOOKUPS_OFF_MESSAGE = "metadata lookups are off: add a TMDB key in Settings → Server";
// The message of a finished walk of a file source: an empty listing first, then lookups that were off; nothing when
// neither applies.
std::optional<std::string> scan_message(const catalogue::Source& source, int64_t found, bool lookups_enabled);

// The walk itself, from an adapter already built. Rows under folders the
// walk could not read are kept, whatever the walk did not see there.
// With `folder_hints`, a file whose own name yields no title takes title, year and season from its folders.
ScanEntry scan_files(catalogue::Session& db, const catalogue::Source& source, sources::FileSource& adapter,
                     ScanRun& run, TMDBClient& tmdb, bool folder_hints = true);
// The import itself, from an adapter already built.
ScanEntry scan_library(catalogue::Session& db, const catalogue::Source& source, sources::LibrarySource& adapter,
                       ScanRun& run);

}  // namespace vidloom::library
