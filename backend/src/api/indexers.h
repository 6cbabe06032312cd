#pragma once
// /api/indexers: the torrent search indexers (list, create, update, delete, connectivity test). API keys are
// stored but never shown: records carry has_key instead.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "api/context.h"
#include "catalogue/models.h"
#include "http/router.h"
#include "torrents/indexers.h"

namespace vidloom::api {

http::Router indexers_routes(Context& context);

// The kinds an indexer row may have, sorted.
inline constexpr const char* INDEXER_KINDS[] = {"archive", "prowlarr", "torznab"};

// A new indexer. Parsing throws http::ValidationError (422) for a missing field, a wrong type or a null where
// none is allowed.
struct IndexerIn {
    std::string name;
    std::string kind;
    std::string url;
    std::optional<std::string> api_key;
    bool enabled = true;

    static IndexerIn parse(const nlohmann::json& body);
};

// A partial update: a field that is absent or null leaves the row's value as it is.
struct IndexerPatch {
    std::optional<std::string> name, kind, url, api_key;
    std::optional<bool> enabled;

    static IndexerPatch parse(const nlohmann::json& body);
};

nlohmann::ordered_json indexer_out(const catalogue::Indexer& row);

// How searches reach the indexers on this server (the archive's address).
torrents::SearchOptions search_options(const config::Settings& settings);

}  // namespace vidloom::api
