#pragma once
// /api/playback: how a client should play an item, and everything its player needs for it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>

#include "api/context.h"
#include "catalogue/db.h"
#include "http/router.h"

namespace vidloom::api {

// The episode that follows an item in its show, if any (never for a movie). Handed in, so the playback answer
// uses the library's one rule for it.
using NextEpisodeFinder =
    std::function<std::optional<catalogue::MediaItem>(catalogue::Session&, const catalogue::MediaItem&)>;

// The playback answer of an item: 404 "item not found" / "source not found"; everything after loading the
// two rows is best effort and never fails the answer. Probes the item's codecs once and stores them.
nlohmann::ordered_json playback_info(Context& context, int64_t item_id, const NextEpisodeFinder& next_episode);

http::Router playback_routes(Context& context, NextEpisodeFinder next_episode = {});

}  // namespace vidloom::api
