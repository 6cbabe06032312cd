#include "api/context.h"

namespace vidloom::api {

namespace {

catalogue::IndexerSeed seed_of(const config::Settings& settings) {
    return {settings.PROWLARR_URL, settings.PROWLARR_APIKEY, settings.TORZNAB_URL, settings.TORZNAB_APIKEY};
}

}  // namespace

Context::Context(config::Settings settings_in)
    : settings(std::move(settings_in)),
      catalogue(catalogue::Catalogue::open(settings.DATABASE_URL, seed_of(settings))),
      torrent_sync(settings) {}

}  // namespace vidloom::api
