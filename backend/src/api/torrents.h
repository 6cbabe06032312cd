#pragma once
// /api/torrents: whether the integration is usable, indexer search, and the daemon's torrents (list, add, remove,
// the piece map of a torrent-backed library item). Every request builds its own Transmission client.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router torrents_routes(Context& context);

// Longer texts are no link anyone pastes (a magnet with dozens of trackers stays far below): refused before they
// reach the daemon.
constexpr size_t MAX_LINK_LENGTH = 16 * 1024;

// The body of adding a torrent: `magnet` is a magnet URI or the HTTP(S) URL of a .torrent file. Parsing throws
// http::ValidationError (422).
struct MagnetIn {
    std::string magnet;

    static MagnetIn parse(const nlohmann::json& body);
};

}  // namespace vidloom::api
