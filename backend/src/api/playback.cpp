/*
 * Builds the answer that tells a client how to play one item: its mode, codecs, URLs, audio and
 * subtitle tracks, intro marker, duration and next episode. An item with a stream URL is answered
 * from its row alone. For any other item, playback_info probes codecs once per item, lets
 * decide_playback pick the mode, then gathers tracks and the intro on a best-effort basis, logging
 * each failure and leaving an empty list or null. The next-episode lookup comes in as a function
 * that may be empty, and playback_routes mounts the single GET route.
 */
#include "api/playback.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "playback/probe.h"
#include "playback/subtitles.h"
#include "playback/tracks.h"

namespace vidloom::api {

namespace {

using nlohmann::ordered_json;

// A default ordered_json is null, so an empty optional gives null.
ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json();
}

// An empty finder, a finder that throws (logged) and one that finds nothing all give null; the
// title falls back to parsed_title when title is absent or empty.
ordered_json next_episode_of(catalogue::Session& db, const catalogue::MediaItem& item,
                             const NextEpisodeFinder& next_episode) {
    if (!next_episode) return nullptr;
    std::optional<catalogue::MediaItem> next;
    try {
        next = next_episode(db, item);
    } catch (const std::exception& e) {
        log::get("probe")->warn("next episode of item {} unavailable: {}", item.id, e.what());
    }
    if (!next) return nullptr;
    ordered_json o;
    o["id"] = next->id;
    o["season"] = next->season ? ordered_json(*next->season) : ordered_json();
    o["episode"] = next->episode ? ordered_json(*next->episode) : ordered_json();
    o["title"] = next->title && !next->title->empty() ? *next->title : next->parsed_title;
    return o;
}

// A media server's item plays from the server's own URL; nothing of it is probed here.
ordered_json served_elsewhere(const catalogue::MediaItem& item, const catalogue::Source& source, ordered_json next) {
    ordered_json o;
    o["mode"] = "direct";
    o["reason"] = "served by " + source.kind;
    o["container"] = item.container;
    o["video_codec"] = text_or_null(item.video_codec);
    o["audio_codec"] = text_or_null(item.audio_codec);
    // playback_info calls this only when stream_url is set and not empty.
    o["direct_url"] = *item.stream_url;
    o["hls_url"] = nullptr;
    o["audio_tracks"] = ordered_json::array();
    o["subtitle_tracks"] = ordered_json::array();
    o["subtitles_url"] = nullptr;
    o["intro"] = nullptr;
    // A stored duration of zero or below is sent as 0.
    o["duration"] = item.duration_seconds > 0 ? item.duration_seconds : 0.0;
    o["next_episode"] = std::move(next);
    return o;
}

// Probes the codecs of an item never probed before and records that it was, also when ffprobe is missing, so
// the (possibly remote, possibly slow) probe runs once per item. A probe that failed (a share that went away,
// ffprobe's limit, its exit status) records nothing: the next request probes again.
void probe_once(Context& ctx, catalogue::Session& db, catalogue::MediaItem& item, const catalogue::Source& source,
                const playback::MediaTools& tools) {
    // An item still downloading is neither probed nor marked, so a request after the download
    // probes it.
    if (item.probed || item.downloading) return;
    playback::CodecProbe probe;
    try {
        auto fs = ctx.sources.file_source(source);
        probe = playback::run_codec_probe(ctx.executables, tools, *fs, item.rel_path);
    } catch (const std::exception& e) {
        log::get("probe")->warn("codec probe of item {} failed: {}", item.id, e.what());
        probe.failed = true;
    }
    if (probe.failed) return;
    // With no codecs found, as when ffprobe is missing, the codec columns keep their values and
    // only probed is set.
    if (probe.codecs) {
        item.video_codec = probe.codecs->video;
        item.audio_codec = probe.codecs->audio;
    }
    item.probed = true;
    try {
        // Only the three probe columns are written, so other fields of the row in memory are not
        // stored here.
        db.update(item, catalogue::Fields<catalogue::MediaItem>{&catalogue::MediaItem::video_codec,
                                                                &catalogue::MediaItem::audio_codec,
                                                                &catalogue::MediaItem::probed});
        db.commit();
    } catch (const std::exception& e) {
        // The answer can still be given from what was probed; the next request probes again.
        db.discard();
        log::get("probe")->warn("codec probe of item {} not stored: {}", item.id, e.what());
    }
}

http::Response get_playback(Context& ctx, const NextEpisodeFinder& next_episode, http::Request& request) {
    return http::Response::json(playback_info(ctx, request.int_param("item_id"), next_episode));
}

}  // namespace

ordered_json playback_info(Context& ctx, int64_t item_id, const NextEpisodeFinder& next_episode) {
    catalogue::Session db = ctx.catalogue->session();
    auto item = db.item(item_id);
    // Not found for an unknown item, and again for an item whose source row is gone.
    if (!item) throw NotFound("item not found");
    const auto source = db.source(item->source_id);
    if (!source) throw NotFound("source not found");
    // An empty stream_url counts as none: the file is then probed and served here.
    if (item->stream_url && !item->stream_url->empty())
        return served_elsewhere(*item, *source, next_episode_of(db, *item, next_episode));

    const auto tools = playback::MediaTools::from(*ctx.live_settings());
    // Probing comes first so decide_playback sees the codecs found by this very request.
    probe_once(ctx, db, *item, *source, tools);
    // The codecs are passed as views into item, which outlives the call.
    const playback::Decision decision = playback::decide_playback(
        item->container, item->video_codec ? std::optional<std::string_view>(*item->video_codec) : std::nullopt,
        item->audio_codec ? std::optional<std::string_view>(*item->audio_codec) : std::nullopt);

    // Tracks: best effort, and nothing at all while the file is still being downloaded.
    ordered_json audio_tracks = ordered_json::array();
    ordered_json subtitle_tracks = ordered_json::array();
    std::optional<std::string> local;
    double probed_duration = 0.0;
    if (!item->downloading) {
        try {
            auto fs = ctx.sources.file_source(*source);
            // With no local path, no stream probe runs: audio tracks stay empty, the duration
            // falls back to the stored one, and list_tracks gets null for streams.
            local = fs->local_path(item->rel_path);
            std::optional<playback::StreamProbe> streams;
            if (local) {
                streams = playback::probe_streams(tools, *local);
                for (const auto& track : streams->audio) audio_tracks.push_back(track.to_json());
                if (streams->duration > 0) probed_duration = streams->duration;
            }
            for (const auto& track : playback::list_tracks(tools, *item, *fs, streams ? &*streams : nullptr))
                subtitle_tracks.push_back(track.to_json());
        } catch (const std::exception& e) {
            log::get("probe")->warn("tracks of item {} unavailable: {}", item->id, e.what());
        }
    }
    ordered_json intro = nullptr;
    try {
        // detect_intro runs for every item, downloading or not, with local empty when no path was
        // found.
        if (auto marker = playback::detect_intro(tools, local, item->media_type == "episode"))
            intro = marker->to_json();
    } catch (const std::exception& e) {
        log::get("probe")->warn("intro of item {} unavailable: {}", item->id, e.what());
    }

    const std::string id = std::to_string(item->id);
    ordered_json o;
    o["mode"] = decision.mode;
    o["reason"] = decision.reason;
    o["container"] = item->container;
    o["video_codec"] = text_or_null(item->video_codec);
    o["audio_codec"] = text_or_null(item->audio_codec);
    o["direct_url"] = "/api/stream/" + id;
    o["hls_url"] = "/api/hls/" + id + "/a0/o0/index.m3u8";
    o["hls_base"] = "/api/hls/" + id;
    o["audio_tracks"] = std::move(audio_tracks);
    o["subtitle_tracks"] = std::move(subtitle_tracks);
    o["subtitles_url"] = "/api/subtitles/" + id;
    o["intro"] = std::move(intro);
    // The probed length wins when positive, e.g. 1312.5 over a stored 1300; otherwise the stored
    // duration_seconds is sent.
    o["duration"] = probed_duration > 0 ? probed_duration : item->duration_seconds;
    o["next_episode"] = next_episode_of(db, *item, next_episode);
    return o;
}

http::Router playback_routes(Context& ctx, NextEpisodeFinder next_episode) {
    http::Router r;
    // The route captures ctx by reference, so the Context must outlive the returned router; the
    // finder is moved into the lambda.
    r.get("/{item_id:int}", [&ctx, next_episode = std::move(next_episode)](http::Request& request) {
        return get_playback(ctx, next_episode, request);
    });
    return r;
}

}  // namespace vidloom::api
