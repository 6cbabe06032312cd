#pragma once
// /api/hls: the HTTP face of the transcode sessions. A player asks for an item's playlist for one audio track
// and start offset, which starts (or finds) its transcode and answers the growing event playlist; the segment
// names in it resolve, relative to the playlist's URL, to the segment route of the same folder. Every request
// refreshes the session's last use, so a session lives while a player fetches from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/context.h"
#include "http/router.h"

namespace vidloom::api {

http::Router hls_routes(Context& context);

// The playlist answer's header that tells where the stream's clock 0 lies in the film, in seconds ("12.480").
inline constexpr const char* MEDIA_START_HEADER = "X-Media-Start";

// The number of a path segment that is `prefix` followed by decimal digits only ("a007" is 7); nothing for any
// other text, or for a number too large to be meant.
std::optional<int64_t> prefixed_number(std::string_view segment, char prefix);
// "seg", exactly five digits, ".ts": the names the transcode writes.
bool is_segment_name(std::string_view name);
// The playlist with "?token=" and the percent-encoded token appended to every segment line (a line that is not
// empty and does not begin with "#"); lines joined with "\n", ending in one "\n".
std::string playlist_with_token(std::string_view playlist, std::string_view token);

// An ended playlist whose segments all last 0 s (or that lists none): what ffmpeg writes when it starts past the
// end of its input.
bool playlist_holds_no_media(std::string_view playlist);

}  // namespace vidloom::api
