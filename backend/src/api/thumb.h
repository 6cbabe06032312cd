#pragma once
// /api/thumb: a still picture of an item at a time, for the scrubber of a player. Pictures are cached on disk;
// a cached one is answered without looking at the catalogue or ffmpeg.

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/context.h"
#include "catalogue/models.h"
#include "http/router.h"
#include "playback/thumbs.h"
#include "sources/source.h"

namespace vidloom::api {

http::Router thumb_routes(Context& context);

// The width a request asks for in "w": `default_width` when absent; 80 to 640, else http::ValidationError.
int thumb_width(const http::Request& request, int default_width);

// The cached picture of an item at `t` seconds (already bucketed), `width` pixels wide, made when missing through the
// thumbnail cache, its locks and its extraction slots. Throws as ThumbnailCache::get, and NotFound "item not found".
std::filesystem::path item_picture(Context& ctx, const http::Request& request, int64_t item_id, int64_t t, int width);

// A cached picture as the answer: a JPEG that clients may keep for a day.
http::Response picture_response(const std::filesystem::path& file);

// The stream endpoint of this same server for the item, at the address and port the request reached it on (the
// local end of its connection), never at a host named in the request's headers.
std::string own_stream_url(const std::string& local_address, uint16_t local_port, int64_t item_id);

// What ffmpeg reads for an item: its media server's stream URL, its file's local path, or else `own_stream`.
playback::ThumbInput thumb_input(const catalogue::MediaItem& item, sources::FileSource* source,
                                 const std::string& own_stream);

}  // namespace vidloom::api
