#include "api/context.h"

#include "api/sources.h"
#include "core/log.h"
#include "sources/factory.h"
#include "sources/nfs.h"

namespace vidloom::api {

namespace {

catalogue::IndexerSeed seed_of(const config::Settings& settings) {
    return {settings.prowlarr_url, settings.prowlarr_apikey, settings.torznab_url, settings.torznab_apikey};
}

}  // namespace

Context::Context(config::Settings settings_in)
    : settings(std::move(settings_in)),
      catalogue(catalogue::Catalogue::open(settings.database_url, seed_of(settings))),
      mount_locks(std::make_shared<sources::MountLocks>()),
      // SFTP keeps the host keys it has seen in the data directory; NFS exports are mounted below it.
      sources(sources::SourceSessions::IDLE_LIMIT,
              [environment = source_environment()](const catalogue::Source& row) {
                  return sources::build_source(row, environment);
              }),
      transmission(std::make_shared<torrents::TransmissionClient>(settings.transmission_url)),
      torrent_sync(settings, &torrents::LibrarySync::Clock::now, transmission),
      torrent_sync_worker(
          torrent_sync, [this] { return catalogue->session(); },
          settings.sync_on_listing ? torrents::SyncWorker::Timer::Off : torrents::SyncWorker::Timer::On),
      subtitles(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "subtitles"),
      transcodes(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "transcode",
                 playback::TranscodeOptions::from(settings)),
      thumbnails(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "thumbs",
                 playback::ThumbOptions::from(settings)),
      bridge(clouds::BridgeOptions::from(settings)),
      account(settings),
      scheduler(
          std::chrono::milliseconds(static_cast<int64_t>(settings.rescan_minutes * 60'000.0)), catalogue,
          [this](int64_t id) { return watcher.watching(id); },
          [this](int64_t id, bool scheduled) { scan_in_background(id, scheduled); }),
      watcher(settings, catalogue, library::WatchOptions::from(settings),
              [this](int64_t id) { scheduler.request(id); }) {
    // The thread that starts children exists from the start, not from the first request that needs a child.
    process::start_spawner();
    scheduler.start();
}

Context::~Context() {
    scheduler.stop();
    watcher.stop();
}

void Context::scan_in_background(int64_t source_id, bool scheduled) {
    auto run = scans.try_start(source_id);
    if (!run) return;  // a scan of it is under way
    if (scheduled) run->write_only_changes();
    run_scan(*this, *run);
    const auto entry = run->entry();
    log::get("scanner")->info("{} scan of source {} ended {}: found {}, added {}, matched {}",
                              scheduled ? "scheduled" : "requested", source_id, library::state_name(entry.state),
                              entry.found, entry.added, entry.matched);
}

sources::SourceEnvironment Context::source_environment() const {
    return {.data_dir = settings.data_dir, .mount_root = settings.data_dir / "mounts", .mount_locks = mount_locks};
}

}  // namespace vidloom::api
