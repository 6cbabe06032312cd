#include "api/context.h"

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
              [environment = source_environment()](const catalogue::Source& row) {
                  return sources::build_source(row, environment);
              }),
      torrent_sync(settings),
      subtitles(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "subtitles"),
      transcodes(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "transcode",
                 playback::TranscodeOptions::from(settings)),
      thumbnails(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "thumbs",
                 playback::ThumbOptions::from(settings)),
      bridge(clouds::BridgeOptions::from(settings)),
      account(settings) {}

sources::SourceEnvironment Context::source_environment() const {
    return {.data_dir = settings.data_dir, .mount_root = settings.data_dir / "mounts"};
}

}  // namespace vidloom::api
