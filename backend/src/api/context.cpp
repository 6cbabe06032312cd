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
      sources(sources::SourceSessions::IDLE_LIMIT,
              [environment = sources::SourceEnvironment{settings.data_dir}](const catalogue::Source& row) {
                  return sources::build_source(row, environment);
              }),
      torrent_sync(settings),
      subtitles(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "subtitles"),
      transcodes(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "transcode",
                 playback::TranscodeOptions::from(settings)),
      thumbnails(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "thumbs",
                 playback::ThumbOptions::from(settings)) {}

}  // namespace vidloom::api
