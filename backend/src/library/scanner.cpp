/*
 * Fills the catalogue from one source and keeps each source's scan status for readers on other
 * threads. A ScanRegistry maps a source id to a shared ScanRun; the run holds a mutex-guarded
 * ScanEntry of counters and state, plus an atomic stop reason that the scanning thread polls
 * between items and inside every commit. scan_source sends file sources to scan_files and
 * media-server sources to scan_library. scan_files recognises each file by name (build_item),
 * matches it on TMDB through a per-run ShowCache (enrich_item), then deletes rows the walk did not
 * see. Every item is committed on its own, and a stop leaves through ScanStopped. A run is driven
 * as begin, then bump per item, then finish.
 */
#include "library/scanner.h"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "library/release_name.h"
#include "sources/factory.h"
#include "sources/local.h"

namespace vidloom::library {

using catalogue::MediaItem;
using catalogue::to_value;

// The return after the switch covers a value outside the three enumerators.
const char* state_name(ScanState state) {
    switch (state) {
        case ScanState::Scanning:
            return "scanning";
        case ScanState::Done:
            return "done";
        case ScanState::Error:
            return "error";
    }
    return "error";
}

// ordered_json keeps insertion order. An ordinary finished scan therefore prints only state,
// found, added and matched; error, skipped, warning and message appear only when set (skipped only
// when above 0).
nlohmann::ordered_json ScanEntry::to_json() const {
    nlohmann::ordered_json o;
    o["state"] = state_name(state);
    if (error) o["error"] = *error;
    o["found"] = found;
    o["added"] = added;
    o["matched"] = matched;
    if (skipped > 0) o["skipped"] = skipped;
    if (warning) o["warning"] = *warning;
    if (message) o["message"] = *message;
    return o;
}

// A run placed while the registry is shutting down is built with Shutdown already set, so its
// first check_stop throws.
ScanRun::ScanRun(int64_t source_id, ScanStop stopped) : source_id_(source_id), stop_(stopped), entry_{} {}

void ScanRun::request_stop(ScanStop why) {
    ScanStop none = ScanStop::None;
    // Only None is replaced, so the first reason sticks: a forget after stop_all leaves the reason
    // at Shutdown.
    stop_.compare_exchange_strong(none, why);
}

ScanEntry ScanRun::entry() const {
    // The copy is taken under the lock, so a reader never sees counters from half of a bump.
    std::lock_guard lock(mutex_);
    return entry_;
}

void ScanRun::begin() {
    std::lock_guard lock(mutex_);
    // Puts the state back to Scanning and clears error, warning, message and every counter.
    entry_ = ScanEntry{};
}

// Adds deltas rather than setting totals: a new file that found no match calls bump(1, 1, 0).
void ScanRun::bump(int64_t found, int64_t added, int64_t matched) {
    std::lock_guard lock(mutex_);
    entry_.found += found;
    entry_.added += added;
    entry_.matched += matched;
}

void ScanRun::set_skipped(int64_t skipped) {
    std::lock_guard lock(mutex_);
    // Replaces the count; it is set once, after the walk.
    entry_.skipped = skipped;
}

void ScanRun::set_warning(const std::string& warning) {
    std::lock_guard lock(mutex_);
    entry_.warning = warning;
}

void ScanRun::set_message(const std::string& message) {
    std::lock_guard lock(mutex_);
    entry_.message = message;
}

void ScanRun::finish() {
    std::lock_guard lock(mutex_);
    entry_.state = ScanState::Done;
}

void ScanRun::fail(const std::string& message) {
    std::lock_guard lock(mutex_);
    // The counters are left as they were, so the error entry shows how far the run got.
    entry_.state = ScanState::Error;
    entry_.error = message;
}

namespace {

const char* stop_text(ScanStop reason) {
    switch (reason) {
        case ScanStop::SourceDeleted:
            return "source deleted";
        case ScanStop::Shutdown:
            return "interrupted by shutdown";
        case ScanStop::None:
            break;
    }
    // None also lands here: a ScanStopped with reason None means the source row is gone.
    return "source not found";
}

}  // namespace

// The reason's text becomes what(), so a caller that only logs the exception still says why.
ScanStopped::ScanStopped(ScanStop reason) : std::runtime_error(stop_text(reason)), reason_(reason) {}

std::optional<ScanEntry> ScanRegistry::get(int64_t source_id) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(source_id);
    // No run means idle, including right after forget.
    if (it == runs_.end()) return std::nullopt;
    return it->second->entry();
}

// The caller must hold mutex_. Replacing the map slot drops only the registry's reference, so an
// older run keeps writing into its own entry, which no reader sees any more.
std::shared_ptr<ScanRun> ScanRegistry::place(int64_t source_id) {
    auto run = std::make_shared<ScanRun>(source_id, stopping_ ? ScanStop::Shutdown : ScanStop::None);
    runs_[source_id] = run;
    return run;
}

std::shared_ptr<ScanRun> ScanRegistry::try_start(int64_t source_id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(source_id);
    // Only a Scanning entry blocks a new run; a Done or Error entry is replaced. The check and
    // place share one lock hold.
    if (it != runs_.end() && it->second->entry().state == ScanState::Scanning) return nullptr;
    return place(source_id);
}

std::shared_ptr<ScanRun> ScanRegistry::start(int64_t source_id) {
    std::lock_guard lock(mutex_);
    return place(source_id);
}

void ScanRegistry::forget(int64_t source_id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(source_id);
    if (it == runs_.end()) return;
    // Stop is requested before the erase, so the thread still holding the run sees it at its next
    // check or commit.
    it->second->request_stop(ScanStop::SourceDeleted);
    runs_.erase(it);
}

void ScanRegistry::stop_all() {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the same lock that place reads it with, so no run started after this
    // is missed.
    stopping_ = true;
    for (auto& [id, run] : runs_) run->request_stop(ScanStop::Shutdown);
}

namespace {

std::string file_name_of(const std::string& rel_path) {
    // "Show/S01/E05.mkv" gives "E05.mkv"; a path with no slash is returned whole.
    const size_t slash = rel_path.rfind('/');
    return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

// Copies the members that movies and shows have in common, as they stand in the details.
void write_title(MediaItem& item, const TitleDetails& details) {
    item.poster_path = details.poster_path;
    item.backdrop_path = details.backdrop_path;
    item.rating = details.rating;
    item.genres = details.genres;
    item.cast = details.cast;
}

void apply_movie(MediaItem& item, TMDBClient& tmdb) {
    // Search by parsed title and year; no result leaves the item untouched and unmatched.
    const auto found = tmdb.search_movie(item.parsed_title, item.year);
    if (!found) return;
    // The search result stands in for details that could not be fetched.
    const auto details = found->id ? tmdb.movie_details(*found->id) : std::nullopt;
    // A search hit with no id still matches the item, with tmdb_id left empty.
    write_movie(item, found->id, details ? *details : *found);
}

void apply_episode(MediaItem& item, TMDBClient& tmdb, ShowCache& show_cache) {
    // Keys are lower case, so "The Office" and "the office" share one lookup.
    const std::string key = text::lower(item.parsed_title);
    auto cached = show_cache.find(key);
    if (cached == show_cache.end()) {
        std::optional<ShowDetails> details;
        if (const auto found = tmdb.search_tv(item.parsed_title)) details = tmdb.tv_details(found->id);
        // A title that found nothing is cached too, with no details, so later episodes of it make
        // no further lookups.
        cached = show_cache.emplace(key, CachedShow{std::nullopt, std::move(details)}).first;
    } else if (const auto pinned = cached->second.pinned_id) {
        // A pinned show is fetched once, on its first episode; clearing pinned_id makes later
        // episodes reuse these details.
        cached->second.details = tmdb.tv_details(*pinned);
        cached->second.pinned_id.reset();
    }
    if (!cached->second.details) return;
    write_show(item, *cached->second.details, tmdb);
}

// File names that say nothing of what they hold ("video.mkv"): for folder hints they count as having no title.
bool is_generic_stem(const std::string& title) {
    // Compared in lower case, so "Video.mkv" counts as generic too.
    const std::string lower = text::lower(title);
    return lower == "video" || lower == "movie" || lower == "film" || lower == "feature" || lower == "main";
}

// Title, year and season from the folders above a file whose own name gave no title: the nearest folder that
// gives a title supplies it (with its year); a season comes from the nearest folder that names one
// ("Show Name/Season 02/05.mkv", "Show Name (2019)/S2/E05.mkv", "Title (2010)/video.mkv").
void apply_folder_hints(const std::string& rel_path, ParsedName& parsed) {
    // The walk goes upward one folder at a time. For "A/B/c.mkv", end is 3 and the first segment
    // is "B" (2 to 3); then end is 1 and the segment is "A" (0 to 1). It stops after three
    // folders, at the top, or at the first folder that gives a title.
    constexpr int MAX_FOLDERS = 3;
    size_t end = rel_path.rfind('/');
    bool season_found = parsed.season.has_value();
    // end > 0 keeps end - 1 from wrapping round when a path starts with a slash.
    for (int depth = 0; depth < MAX_FOLDERS && end != std::string::npos && end > 0; ++depth) {
        const size_t slash = rel_path.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        const ParsedName folder = parse_release_name(std::string_view(rel_path).substr(begin, end - begin));
        // The file's own season, when it had one, is never replaced.
        if (!season_found && folder.season) {
            parsed.season = folder.season;
            season_found = true;
        }
        if (!folder.title.empty()) {
            parsed.title = folder.title;
            if (!parsed.year) parsed.year = folder.year;
            break;
        }
        if (slash == std::string::npos) break;
        end = slash;
    }
}

}  // namespace

void write_movie(MediaItem& item, std::optional<int64_t> tmdb_id, const MovieDetails& details) {
    write_title(item, details);
    item.tmdb_id = tmdb_id;
    // A details title that is absent or empty falls back to the name parsed from the file.
    item.title = details.title && !details.title->empty() ? *details.title : item.parsed_title;
    item.overview = details.overview;
    item.release_date = details.release_date;
    item.runtime = details.runtime;
    item.matched = true;
}

// The show id always goes to show_tmdb_id. tmdb_id, overview and air date change only when both
// season and episode are known and TMDB returns the episode. The item is marked matched either
// way.
void write_show(MediaItem& item, const ShowDetails& show, TMDBClient& tmdb) {
    write_title(item, show);
    item.show_tmdb_id = show.id;
    item.title = show.name && !show.name->empty() ? *show.name : item.parsed_title;
    if (item.season && item.episode) {
        if (const auto episode = tmdb.tv_episode(show.id, *item.season, *item.episode)) {
            item.tmdb_id = episode->id;
            item.overview = episode->overview;
            item.release_date = episode->air_date;
            // An episode still replaces the show backdrop only when it is non-empty.
            if (episode->still_path && !episode->still_path->empty()) item.backdrop_path = episode->still_path;
        }
    }
    item.matched = true;
}

void seed_pinned_shows(catalogue::Session& db, int64_t source_id, ShowCache& show_cache) {
    for (const auto& [title, show_id] : db.pinned_shows(source_id))
        show_cache[text::lower(title)] = CachedShow{show_id, std::nullopt};
}

MediaItem build_item(int64_t source_id, const std::string& rel_path, int64_t size, bool folder_hints) {
    const std::string name = file_name_of(rel_path);
    ParsedName parsed = parse_release_name(name);
    // Folder hints are tried only when the file name gave no title or a generic one.
    if (folder_hints && (parsed.title.empty() || is_generic_stem(parsed.title))) {
        const std::string own_title = std::move(parsed.title);
        // The moved-from string is cleared so apply_folder_hints starts from a known empty title;
        // the file's own title comes back if no folder supplies one.
        parsed.title.clear();
        apply_folder_hints(rel_path, parsed);
        if (parsed.title.empty()) parsed.title = own_title;
    }
    MediaItem item;
    item.source_id = source_id;
    item.rel_path = rel_path;
    item.file_size = size;
    const size_t dot = rel_path.rfind('.');
    // The text after the last dot, lowered: "Film.MKV" gives "mkv"; no dot gives an empty
    // container.
    item.container = dot == std::string::npos ? std::string() : text::lower(rel_path.substr(dot + 1));
    // Episode when the parser says so, or when it found a season together with any episode number.
    const bool episode = parsed.type == "episode" || (parsed.season && !parsed.episodes.empty());
    item.media_type = episode ? "episode" : "movie";
    // With no title at all, the whole file name is used as the title to search.
    item.parsed_title = parsed.title.empty() ? name : parsed.title;
    if (parsed.year) item.year = *parsed.year;
    if (parsed.season) item.season = *parsed.season;
    // Several episode numbers in one file leave the episode unknown.
    if (parsed.episodes.size() == 1) item.episode = parsed.episodes.front();
    return item;
}

void enrich_item(MediaItem& item, TMDBClient& tmdb, ShowCache& show_cache) {
    // An item already matched is never looked up again.
    if (!tmdb.enabled() || item.matched) return;
    try {
        if (item.media_type == "movie") {
            apply_movie(item, tmdb);
        } else {
            apply_episode(item, tmdb, show_cache);
        }
    } catch (const std::exception& e) {
        // Members written before the throw stay on the item; only matched is reset.
        item.matched = false;
        log::get("scanner")->error("enrich failed for {}: {}", item.rel_path, e.what());
    } catch (...) {
        item.matched = false;
        log::get("scanner")->error("enrich failed for {}: unknown error", item.rel_path);
    }
}

void clear_match(MediaItem& item) {
    item.tmdb_id.reset();
    item.show_tmdb_id.reset();
    item.title.reset();
    item.overview.reset();
    item.poster_path.reset();
    item.backdrop_path.reset();
    item.rating.reset();
    item.release_date.reset();
    item.runtime.reset();
    item.genres.reset();
    item.cast.reset();
    item.matched = false;
}

// Built once on first call. Used with db.update so that only these columns are written, and they
// are the same twelve members clear_match resets.
const catalogue::Fields<MediaItem>& enrichment_fields() {
    static const catalogue::Fields<MediaItem> fields{
        &MediaItem::tmdb_id,     &MediaItem::show_tmdb_id,  &MediaItem::title,  &MediaItem::overview,
        &MediaItem::poster_path, &MediaItem::backdrop_path, &MediaItem::rating, &MediaItem::release_date,
        &MediaItem::runtime,     &MediaItem::genres,        &MediaItem::cast,   &MediaItem::matched,
    };
    return fields;
}

namespace {

void stamp_scanned(catalogue::Session& db, const catalogue::Source& source) {
    // Works on a copy, so the caller's source is left as it was, and only last_scanned_at is
    // written.
    catalogue::Source stamped = source;
    stamped.last_scanned_at = catalogue::now_utc();
    db.update(stamped, {&catalogue::Source::last_scanned_at});
}

// Commits the batch only while the run may go on and its source row still
// exists, both checked inside the writing transaction; otherwise nothing of
// it is written and the run stops.
std::vector<int64_t> commit_for_run(catalogue::Session& db, ScanRun& run) {
    // The predicate runs inside the write. nullopt means the run was asked to stop or the source
    // row is gone; in both cases the batch is dropped.
    auto ids = db.commit_for_source(run.source_id(), [&run] { return !run.stop_requested(); });
    if (!ids) throw ScanStopped(run.stop_reason());
    return std::move(*ids);
}

void check_stop(const ScanRun& run) {
    if (run.stop_requested()) throw ScanStopped(run.stop_reason());
}

bool below_any(const std::string& rel_path, const std::vector<sources::SkippedFolder>& folders) {
    for (const auto& folder : folders) {
        // An empty rel_path is the source root, so every path counts as under it.
        if (folder.rel_path.empty()) return true;
        // Requiring a slash after the prefix keeps "Show" from covering "Shows/x.mkv".
        if (rel_path.size() > folder.rel_path.size() && rel_path[folder.rel_path.size()] == '/' &&
            rel_path.compare(0, folder.rel_path.size(), folder.rel_path) == 0)
            return true;
    }
    return false;
}

}  // namespace

namespace {

// Where a file source's files are looked for, as its user would write it; never with a user name or password.
std::string source_location(const catalogue::Source& source) {
    // host falls back to smb_host. A kind that does not parse is treated as Local, which shows the
    // bare path.
    const std::string host = source.host.value_or(source.smb_host.value_or(""));
    switch (sources::parse_kind(source.kind).value_or(sources::SourceKind::Local)) {
        case sources::SourceKind::Smb:
            // Host "nas", share "media" and path "tv" give "//nas/media/tv".
            return "//" + host + "/" + source.smb_share.value_or("") + (source.path.empty() ? "" : "/" + source.path);
        case sources::SourceKind::WebDav:
            return source.url.value_or("") + source.path;
        case sources::SourceKind::Nfs:
        case sources::SourceKind::Ftp:
        case sources::SourceKind::Ftps:
        case sources::SourceKind::Sftp:
            return host + ":" + (source.path.empty() ? "/" : source.path);
        default:
            return source.path;
    }
}

}  // namespace

std::optional<std::string> scan_message(const catalogue::Source& source, int64_t found, bool lookups_enabled) {
    std::string message;
    if (found == 0) message = "no video files found in " + source_location(source);
    // With nothing found and lookups off, the two parts are joined by "; ".
    if (!lookups_enabled) message += (message.empty() ? "" : "; ") + std::string(LOOKUPS_OFF_MESSAGE);
    if (message.empty()) return std::nullopt;
    return message;
}

ScanEntry scan_source(catalogue::Session& db, const catalogue::Source& source, ScanRun& run,
                      const ScanServices& services) {
    // Media-server sources are imported without TMDB; only file sources build a client, from the
    // run's settings and the server token.
    if (sources::is_library_kind(source.kind))
        return scan_library(db, source, *services.sessions.library_source(source), run);
    auto adapter = services.sessions.file_source(source);
    TMDBClient tmdb(*services.settings, server_cloud_token(db));
    return scan_files(db, source, *adapter, run, tmdb, services.settings->folder_hints);
}

ScanEntry scan_files(catalogue::Session& db, const catalogue::Source& source, sources::FileSource& adapter,
                     ScanRun& run, TMDBClient& tmdb, bool folder_hints) {
    ShowCache show_cache;
    // Seeded before the walk, so the very first episode of a pinned title already joins the chosen
    // show.
    seed_pinned_shows(db, source.id, show_cache);
    run.begin();
    auto logger = log::get("scanner");
    bool lookups_dropped = false;

    // The source's rows, read once: path → (id, matched, seen in this walk).
    // Rows added by this walk join the map as seen, so a listing that
    // repeats a path counts it once.
    struct Known {
        int64_t id;
        bool matched;
        bool seen = false;
    };
    std::unordered_map<std::string, Known> existing;
    // A single read, so the walk never queries per file to learn whether a path is known.
    for (auto& key : db.item_keys(source.id)) existing.emplace(std::move(key.rel_path), Known{key.id, key.matched});

    const auto skipped = adapter.iter_files([&](const sources::RemoteFile& file) {
        // Checked per listed file, so a stop is noticed between files even when nothing is
        // written.
        check_stop(run);
        if (config::VIDEO_EXTENSIONS.count(sources::video_extension(file_name_of(file.rel_path))) == 0) return;
        // A new path gets a placeholder with id 0 and is marked seen below, so a repeated listing
        // of it returns early.
        auto [known, is_new] = existing.try_emplace(file.rel_path, Known{0, false});
        if (known->second.seen) return;
        known->second.seen = true;
        int64_t added = 0, matched = 0;
        if (is_new) {
            MediaItem item = build_item(source.id, file.rel_path, file.size, folder_hints);
            enrich_item(item, tmdb, show_cache);
            matched = item.matched ? 1 : 0;
            known->second.matched = item.matched;
            db.add(item);
            added = 1;
        } else if (!known->second.matched && tmdb.enabled() && !tmdb.gave_up() && !tmdb.refused()) {
            if (auto item = db.item(known->second.id)) {
                enrich_item(*item, tmdb, show_cache);
                if (item->matched) matched = 1;
                // In only-changes mode, a retry that still finds nothing writes nothing.
                if (item->matched || !run.only_changes()) db.update(*item, enrichment_fields());
            }
        }
        if (!lookups_dropped) {
            if (auto trouble = tmdb.trouble()) {
                // Said once per scan, in the log and in the status, so "matched 0" is not read as "nothing known".
                lookups_dropped = true;
                if (tmdb.refused())
                    logger->warn("{}; no more lookups in this scan of source {}", *trouble, source.id);
                else
                    logger->warn("TMDB is not answering; no more lookups in this scan of source {}", source.id);
                run.set_warning(*trouble);
            }
        }
        // Counted before the commit, so a failing commit's error entry includes this file.
        run.bump(1, added, matched);
        // One commit per file: a stop or a failure loses at most this file's writes.
        const auto ids = commit_for_run(db, run);
        // The new row's real id replaces the placeholder 0.
        if (is_new && !ids.empty()) known->second.id = ids.front();
    });

    // What lies under a folder that could not be read is unknown, not gone: its rows stay.
    for (const auto& folder : skipped)
        logger->warn("could not read folder '{}' of source {}: {}", folder.rel_path, source.id, folder.reason);
    // Set after the walk, so the entry shows skipped only for a walk that finished listing.
    run.set_skipped(static_cast<int64_t>(skipped.size()));
    for (const auto& [rel_path, known] : existing)
        if (!known.seen && !below_any(rel_path, skipped)) db.delete_item(known.id);
    // The snapshot's added and matched counts decide whether this run wrote anything worth
    // stamping.
    const ScanEntry reached = run.entry();
    if (!run.only_changes() || db.dirty() || reached.added > 0 || reached.matched > 0) stamp_scanned(db, source);
    // Commits the deletions and the stamp together, under the same stop check.
    commit_for_run(db, run);
    if (auto message = scan_message(source, reached.found, tmdb.enabled())) run.set_message(*message);
    tmdb.close();
    run.finish();
    return run.entry();
}

// The server's external_id is stored as rel_path and serves as the key. Every imported item counts
// as matched, and the scan time is stamped even in only-changes mode.
ScanEntry scan_library(catalogue::Session& db, const catalogue::Source& source, sources::LibrarySource& adapter,
                       ScanRun& run) {
    run.begin();

    std::unordered_map<std::string, MediaItem> existing;
    for (auto& row : db.items_of_source(source.id)) existing.emplace(row.rel_path, std::move(row));
    std::unordered_set<std::string> seen;

    adapter.iter_items([&](const sources::LibraryItem& it) {
        check_stop(run);
        const std::string& key = it.external_id;
        // A repeated external_id is handled once.
        if (!seen.insert(key).second) return;
        auto found = existing.find(key);
        const bool is_new = found == existing.end();
        MediaItem row;
        if (is_new) {
            row.source_id = source.id;
            row.rel_path = key;
            row.file_size = it.size;
        } else {
            // Starts from the stored row, so columns the server does not send keep their values.
            row = found->second;
        }
        // An empty or zero value from the server keeps the stored one. title, year, season,
        // episode and stream_url are always overwritten.
        if (it.size != 0) row.file_size = it.size;
        if (!it.container.empty()) row.container = it.container;
        row.media_type = it.media_type;
        row.parsed_title = !it.show_title.empty() ? it.show_title : it.title;
        row.title = it.title;
        row.year = it.year;
        row.season = it.season;
        row.episode = it.episode;
        if (!it.overview.empty()) row.overview = it.overview;
        row.stream_url = it.stream_url;
        if (!it.poster_url.empty()) row.poster_path = it.poster_url;
        if (it.duration != 0.0) row.duration_seconds = it.duration;
        row.matched = true;
        if (is_new) {
            db.add(row);
        } else {
            db.update(row, {&MediaItem::file_size, &MediaItem::container, &MediaItem::media_type,
                            &MediaItem::parsed_title, &MediaItem::title, &MediaItem::year, &MediaItem::season,
                            &MediaItem::episode, &MediaItem::overview, &MediaItem::stream_url, &MediaItem::poster_path,
                            &MediaItem::duration_seconds, &MediaItem::matched});
        }
        run.bump(1, is_new ? 1 : 0, 1);
        commit_for_run(db, run);
    });

    // There are no skipped folders here: every row the server no longer lists is deleted.
    for (const auto& [key, row] : existing)
        if (!seen.count(key)) db.delete_item(row.id);
    stamp_scanned(db, source);
    commit_for_run(db, run);
    run.finish();
    return run.entry();
}

}  // namespace vidloom::library
