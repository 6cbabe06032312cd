/*
 * Mirrors the daemon's torrents into catalogue rows. LibrarySync::sync first passes a time
 * throttle and then a run lock; run asks the daemon for every torrent's details, maps each video
 * file to the local source with the longest matching root, and updates or adds the MediaItem at
 * that relative path before one commit. SyncWorker calls sync from a background worker on its
 * timer, on kick, or for sync_and_wait. A ticket counter under one mutex lets a waiter tell when a
 * sync that started after its ask has finished.
 */
#include "torrents/library_sync.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "library/metadata.h"
#include "library/scanner.h"
#include "torrents/files.h"
#include "torrents/transmission.h"

namespace vidloom::torrents {
namespace {

// Gives an empty string when the value is not an object, lacks the key or holds a non-string, so a
// torrent without hashString or downloadDir reads as "" instead of throwing.
std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The character after the root must be '/', so root "/media/tv" holds "/media/tv/a.mkv" and
// "/media/tv" itself but not "/media/tvshows/a.mkv"; the strict > keeps the first of equally long
// roots.
std::optional<catalogue::Source> match_source(const std::vector<catalogue::Source>& sources,
                                              const std::string& absolute_path) {
    const catalogue::Source* best = nullptr;
    size_t best_length = 0;
    for (const auto& source : sources) {
        if (source.kind != "local") continue;
        const std::string root = text::rstrip_slashes(source.path);
        const bool inside =
            absolute_path == root || (absolute_path.size() > root.size() && absolute_path.starts_with(root) &&
                                      absolute_path[root.size()] == '/');
        if (!inside) continue;
        if (!best || root.size() > best_length) {
            best = &source;
            best_length = root.size();
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// Login::from reads `settings` before it is moved into `fixed`. Both sources then hand back the
// same objects every time, so run treats this constructor like the other one.
LibrarySync::LibrarySync(config::Settings settings, std::function<Clock::time_point()> now,
                         std::shared_ptr<TransmissionClient> client)
    : now_(std::move(now)) {
    if (!client) client = std::make_shared<TransmissionClient>(TransmissionClient::Login::from(settings));
    auto fixed = std::make_shared<const config::Settings>(std::move(settings));
    settings_ = [fixed] { return fixed; };
    client_ = [client] { return client; };
}

LibrarySync::LibrarySync(SettingsSource settings, ClientSource client, std::function<Clock::time_point()> now)
    : settings_(std::move(settings)), now_(std::move(now)), client_(std::move(client)) {}

// Example: last start at 0 s; an unforced call at 2 s is refused, one at 3 s passes (3000 ms is
// not less than MIN_INTERVAL). A forced call always passes and moves the stamp.
bool LibrarySync::pass_throttle(bool force) {
    std::lock_guard lock(stamp_mutex_);
    const Clock::time_point now = now_();
    if (!force && last_sync_ && now - *last_sync_ < MIN_INTERVAL) return false;
    last_sync_ = now;
    return true;
}

// The throttle comes before the run lock, so a refused call never waits. An unforced call that
// finds a sync running still moved the stamp before returning 0; a forced one blocks until that
// sync ends.
int LibrarySync::sync(catalogue::Session& db, bool force) {
    if (!pass_throttle(force)) return 0;
    std::unique_lock running(run_mutex_, std::defer_lock);
    if (force) {
        running.lock();
    } else if (!running.try_lock()) {
        return 0;  // the running sync brings the rows in line already
    }
    return run(db);
}

int LibrarySync::run(catalogue::Session& db) {
    auto logger = log::get("torrent_library");
    // The settings and the daemon's client as they are when the sync starts; an edit meanwhile counts next time.
    const auto settings = settings_();
    const auto client = client_();
    Json torrents;
    // Only TransmissionError is caught here: the daemon's failure returns 0 before the catalogue
    // is read, so nothing is written.
    try {
        torrents = client->detail();
    } catch (const TransmissionError& e) {
        logger->debug("torrent sync skipped: {}", e.what());
        return 0;
    }

    const std::vector<catalogue::Source> sources = db.sources();
    // TMDBClient needs the server's cloud token from the catalogue, so it is only built when a
    // file has no row yet.
    std::optional<library::TMDBClient> tmdb;  // built for the first new row only
    library::ShowCache show_cache;
    // Two files of one sync may map to the same row (the same path under two torrents): the first one keeps it.
    std::set<std::pair<int64_t, std::string>> taken;
    int touched = 0;

    for (const Json& torrent : torrents) {
        const std::string hash = text_field(torrent, "hashString");
        const std::string download_dir = text::rstrip_slashes(text_field(torrent, "downloadDir"));
        for (const FileRef& file : video_files(torrent)) {
            // A file name from a torrent is outside input: it may only name a file below the download directory.
            const auto inside = paths::join_inside(download_dir + "/", file.name());
            if (!inside) {
                logger->warn("torrent file name skipped: not a plain relative path");
                continue;
            }
            const std::string& absolute_path = *inside;
            const auto source = match_source(sources, absolute_path);
            if (!source) continue;
            // Example: root "/media/tv" and path "/media/tv/Show/e1.mkv" give "/Show/e1.mkv", then
            // "Show/e1.mkv" once the leading slashes are erased. A path equal to the root leaves
            // "" and is skipped below.
            std::string rel_path = absolute_path.substr(text::rstrip_slashes(source->path).size());
            rel_path.erase(0, rel_path.find_first_not_of('/'));
            if (rel_path.empty() || !taken.emplace(source->id, rel_path).second) continue;

            const int64_t length = file.length();
            const bool downloading = file.bytes_completed() < length;
            // An empty hash is stored as null, not as "".
            const std::optional<std::string> torrent_hash =
                hash.empty() ? std::nullopt : std::optional<std::string>(hash);

            // Only the torrent fields are written to an existing row; file_size is filled only
            // while it is still 0, so a size the scanner wrote is kept.
            if (auto row = db.item_by_path(source->id, rel_path)) {
                row->torrent_hash = torrent_hash;
                row->downloading = downloading;
                if (row->file_size == 0) {
                    row->file_size = length;
                    db.update(*row, {&catalogue::MediaItem::torrent_hash, &catalogue::MediaItem::downloading,
                                     &catalogue::MediaItem::file_size});
                } else {
                    db.update(*row, {&catalogue::MediaItem::torrent_hash, &catalogue::MediaItem::downloading});
                }
            } else {
                // New rows are enriched through one show_cache shared by the whole pass.
                catalogue::MediaItem item = library::build_item(source->id, rel_path, length);
                item.torrent_hash = torrent_hash;
                item.downloading = downloading;
                if (!tmdb) tmdb.emplace(*settings, library::server_cloud_token(db));
                library::enrich_item(item, *tmdb, show_cache);
                db.add(item);
            }
            ++touched;
        }
    }
    // One commit covers every row of the pass.
    db.commit();
    if (tmdb) tmdb->close();
    return touched;
}

SyncWorker::SyncWorker(LibrarySync& sync, std::function<catalogue::Session()> session, Timer timer,
                       std::chrono::milliseconds interval)
    : sync_(sync), session_(std::move(session)), timer_(timer), interval_(interval) {
    // round returns its own next wait; Timer::Off passes FOREVER, so the worker runs only when
    // woken.
    worker_.start([this](std::stop_token) { return round(); },
                  timer_ == Timer::On ? core::Worker::Clock::duration(interval_) : core::Worker::FOREVER);
}

SyncWorker::~SyncWorker() { stop(); }

void SyncWorker::kick() { worker_.wake(); }

// Ticket example: asked_ is 4 while a round that captured 4 runs; this ask takes ticket 5. That
// round ends with answered_ = 4, so the wait goes on until the next round captures 5 and finishes.
// It returns false on timeout or stop.
bool SyncWorker::sync_and_wait(bool force, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (stopping_ || (!force && syncing_)) return !stopping_;
    const uint64_t ticket = ++asked_;
    force_ = force_ || force;
    worker_.wake();
    return finished_.wait_for(lock, bound, [&] { return answered_ >= ticket || stopping_; }) && !stopping_;
}

// Waiters are notified before the worker is stopped, so they return false at once instead of
// waiting for the round under way.
void SyncWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    finished_.notify_all();
    worker_.stop();
}

int SyncWorker::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

// asked_ is read before the sync, so an ask made during it gets a higher ticket and waits for the
// next round. A round answers its tickets even when the sync was throttled or threw.
core::Worker::Clock::duration SyncWorker::round() {
    uint64_t answering = 0;
    bool force = false;
    {
        std::lock_guard lock(mutex_);
        answering = asked_;
        force = std::exchange(force_, false);
        syncing_ = true;
    }
    // Exceptions are logged, not thrown, so the worker keeps running and waiters are still
    // answered.
    try {
        catalogue::Session db = session_();
        sync_.sync(db, force);
    } catch (const std::exception& e) {
        log::get("torrent_library")->warn("library sync failed: {}", e.what());
    }
    {
        std::lock_guard lock(mutex_);
        syncing_ = false;
        answered_ = answering;
        ++runs_;
    }
    finished_.notify_all();
    return timer_ == Timer::On ? core::Worker::Clock::duration(interval_) : core::Worker::FOREVER;
}

}  // namespace vidloom::torrents
