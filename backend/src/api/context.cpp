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
      // NFS exports are mounted below the data directory.
      sources(sources::SourceSessions::IDLE_LIMIT,
              [mounts = settings.data_dir / "mounts"](const catalogue::Source& row) {
                  return sources::build_source(row, {mounts});
              }),
      torrent_sync(settings),
      subtitles(settings.data_dir.empty() ? std::filesystem::path() : settings.data_dir / "subtitles") {}

}  // namespace vidloom::api
