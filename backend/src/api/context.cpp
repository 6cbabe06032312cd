/*
 * Builds and wires the server's shared state: the catalogue is opened from the start settings, and
 * each member after it is built in declaration order, with callbacks that reach back into the
 * context through this. Later edits pass through edit_settings, which stores them; follow then
 * compares the old and new snapshots and brings each changed value into the part that uses it.
 * Client pointers are swapped under clients_mutex_, so readers always take a whole client.
 * Construction ends by starting the spawner and the scheduler, and destruction stops the scheduler
 * and then the watcher.
 */
#include "api/context.h"

#include "api/sources.h"
#include "core/log.h"
#include "sources/factory.h"
#include "sources/nfs.h"

namespace vidloom::api {

namespace {

// The indexer addresses and keys from the start settings, handed to the catalogue when it is
// opened.
catalogue::IndexerSeed seed_of(const config::Settings& settings) {
    return {settings.prowlarr_url, settings.prowlarr_apikey, settings.torznab_url, settings.torznab_apikey};
}

// Minutes may be fractional and are truncated to whole milliseconds: 1.5 minutes gives 90000 ms,
// 0.00001 minutes gives 0.
std::chrono::milliseconds rescan_interval(const config::Settings& settings) {
    return std::chrono::milliseconds(static_cast<int64_t>(settings.rescan_minutes * 60'000.0));
}

}  // namespace

// The initialisers read the member settings, not settings_in, which has been moved from by the
// time the catalogue is opened.
Context::Context(config::Settings settings_in)
    : settings(std::move(settings_in)),
      catalogue(catalogue::Catalogue::open(settings.database_url, seed_of(settings))),
      settings_store(settings, catalogue),
      transmission_(std::make_shared<torrents::TransmissionClient>(
          torrents::TransmissionClient::Login::from(*settings_store.current()))),
      bridge_(std::make_shared<clouds::Bridge>(clouds::BridgeOptions::from(*settings_store.current()))),
      mount_locks(std::make_shared<sources::MountLocks>()),
      // SFTP keeps the host keys it has seen in the data directory; NFS exports are mounted below it.
      sources(sources::SourceSessions::IDLE_LIMIT,
              [environment = source_environment()](const catalogue::Source& row) {
                  // Every adapter a session builds shares the one environment captured here, and
                  // with it the one set of mount locks.
                  return sources::build_source(row, environment);
              }),
      torrent_sync([this] { return live_settings(); }, [this] { return transmission(); }),
      torrent_sync_worker(
          torrent_sync, [this] { return catalogue->session(); },
          settings.sync_on_listing ? torrents::SyncWorker::Timer::Off : torrents::SyncWorker::Timer::On),
      subtitles(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "subtitles"),
      transcodes(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "transcode",
                 playback::TranscodeOptions::from(*settings_store.current())),
      thumbnails(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "thumbs",
                 playback::ThumbOptions::from(settings)),
      account(*settings_store.current()),
      scheduler(
          rescan_interval(*settings_store.current()), catalogue, [this](int64_t id) { return watcher.watching(id); },
          [this](int64_t id, bool scheduled) { scan_in_background(id, scheduled); }),
      watcher(
          settings, catalogue, library::WatchOptions::from(*settings_store.current()),
          [this](int64_t id) { scheduler.request(id); }, [this] { return live_settings(); }) {
    // The thread that starts children exists from the start, not from the first request that needs a child.
    process::start_spawner();
    // Started only after the watcher exists, since the scheduler's callback asks the watcher
    // whether a source is watched.
    scheduler.start();
}

Context::~Context() {
    // The scheduler stops first because the watcher's callback requests rescans from it.
    scheduler.stop();
    watcher.stop();
}

void Context::scan_in_background(int64_t source_id, bool scheduled) {
    auto run = scans.try_start(source_id);
    // try_start gives nothing while another scan of this source runs; the request is dropped
    // without a log line.
    if (!run) return;  // a scan of it is under way
    if (scheduled) run->write_only_changes();
    run_scan(*this, *run);
    // The entry read after the scan holds its final state and counts.
    const auto entry = run->entry();
    log::get("scanner")->info("{} scan of source {} ended {}: found {}, added {}, matched {}",
                              scheduled ? "scheduled" : "requested", source_id, library::state_name(entry.state),
                              entry.found, entry.added, entry.matched);
}

std::shared_ptr<torrents::TransmissionClient> Context::transmission() const {
    std::lock_guard lock(clients_mutex_);
    return transmission_;
}

std::shared_ptr<clouds::Bridge> Context::bridge() const {
    std::lock_guard lock(clients_mutex_);
    return bridge_;
}

void Context::edit_settings(const std::vector<catalogue::SettingsStore::Edit>& edits) {
    std::lock_guard lock(edit_mutex_);
    // apply returns the snapshots before and after the edits; holding edit_mutex_ keeps one edit's
    // follow from interleaving with another's.
    const auto [before, after] = settings_store.apply(edits);
    follow(*before, *after);
}

void Context::follow(const config::Settings& before, const config::Settings& after) {
    using torrents::TransmissionClient;
    // The clients are built outside the lock; a request that holds the old one finishes with it.
    if (TransmissionClient::Login::from(before) != TransmissionClient::Login::from(after)) {
        // Built before the lock is taken, so the lock covers only the pointer swap.
        auto client = std::make_shared<TransmissionClient>(TransmissionClient::Login::from(after));
        std::lock_guard lock(clients_mutex_);
        transmission_ = std::move(client);
    }
    if (before.openlist_url != after.openlist_url) {
        auto client = std::make_shared<clouds::Bridge>(clouds::BridgeOptions::from(after));
        std::lock_guard lock(clients_mutex_);
        bridge_ = std::move(client);
    }
    // Each part is told only when its own setting changed, so an edit that leaves these values
    // alone restarts nothing.
    if (before.cloud_base != after.cloud_base) account.set_relay_base(after.cloud_base);
    if (before.rescan_minutes != after.rescan_minutes) scheduler.set_interval(rescan_interval(after));
    if (before.watch != after.watch) watcher.set_enabled(after.watch);
    if (before.transcode_preset != after.transcode_preset || before.transcode_crf != after.transcode_crf)
        transcodes.set_encoding(after.transcode_preset, after.transcode_crf);
    // The TMDB key, address and language and the intro's length are read by each job as it starts.
}

sources::SourceEnvironment Context::source_environment() const {
    // NFS exports are mounted below DATA_DIR/mounts.
    return {.data_dir = settings.data_dir, .mount_root = settings.data_dir / "mounts", .mount_locks = mount_locks};
}

}  // namespace vidloom::api
