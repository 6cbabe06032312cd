#include "api/context.h"

#include "sources/factory.h"

namespace vidloom::api {

namespace {

catalogue::IndexerSeed seed_of(const config::Settings& settings) {
    return {settings.prowlarr_url, settings.prowlarr_apikey, settings.torznab_url, settings.torznab_apikey};
}

}  // namespace

Context::Context(config::Settings settings_in)
    : settings(std::move(settings_in)),
      catalogue(catalogue::Catalogue::open(settings.database_url, seed_of(settings))),
      // SFTP keeps the host keys it has seen in the data directory; NFS exports are mounted below it.
      sources(sources::SourceSessions::IDLE_LIMIT,
              [environment = sources::SourceEnvironment{.data_dir = settings.data_dir,
                                                        .mount_root = settings.data_dir / "mounts"}](
                  const catalogue::Source& row) { return sources::build_source(row, environment); }),
      torrent_sync(settings),
      torrent_sync_worker(
          torrent_sync, [this] { return catalogue->session(); }, !settings.sync_on_listing),
      subtitles(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "subtitles"),
      transcodes(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "transcode",
                 playback::TranscodeOptions::from(settings)),
      thumbnails(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "thumbs",
                 playback::ThumbOptions::from(settings)),
      bridge(clouds::BridgeOptions::from(settings)),
      account(settings) {}

}  // namespace vidloom::api
