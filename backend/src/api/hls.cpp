#include "api/hls.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "playback/transcode.h"

namespace vidloom::api {

namespace {

const char* const PLAYLIST_TYPE = "application/vnd.apple.mpegurl";
const char* const SEGMENT_TYPE = "video/mp2t";
// When a player refused for a busy table asks again: about the time a first segment takes.
constexpr int BUSY_RETRY_SECONDS = 2;

struct Loaded {
    catalogue::MediaItem item;
    catalogue::Source source;
};

// The item and its source; the unit of work is closed before the transcode is waited for, so a slow first
// segment holds no catalogue connection.
Loaded load(Context& ctx, int64_t item_id) {
    catalogue::Session db = ctx.catalogue->session();
    auto item = db.item(item_id);
    if (!item) throw NotFound("item not found");
    auto source = db.source(item->source_id);
    if (!source) throw NotFound("source not found");
    return {std::move(*item), std::move(*source)};
}

struct Selection {
    int64_t audio_index = 0;
    int64_t offset = 0;
};

Selection selection_of(const http::Request& request) {
    const auto audio = prefixed_number(request.param("audio"), 'a');
    const auto offset = prefixed_number(request.param("offset"), 'o');
    if (!audio || !offset) throw NotFound("not found");
    return {*audio, *offset};
}

http::Response playlist(Context& ctx, http::Request& request) {
    if (!playback::ffmpeg_available(ctx.executables, ctx.settings.ffmpeg_bin))
        throw Unavailable("ffmpeg not installed on the server");
    const Selection selection = selection_of(request);
    const Loaded loaded = load(ctx, request.int_param("item_id"));
    std::shared_ptr<sources::FileSource> source;
    try {
        source = ctx.sources.file_source(loaded.source);
    } catch (const sources::SourceError& e) {
        // A media server's item plays from its own URL; a kind this server cannot read has no file here either.
        log::get("hls")->debug("item {} has no readable file: {}", loaded.item.id, e.what());
        throw NotFound("file unavailable");
    }
    // Before a new session, the file is looked at: a file that is gone is 404 and a source that cannot be reached
    // 503 with its reason (the common answers of I/O errors), rather than an ffmpeg failure.
    const bool legacy = ctx.settings.legacy_error_statuses;
    if (!legacy && !ctx.transcodes.get_session({loaded.item.id, selection.audio_index, selection.offset}))
        source->size(loaded.item.rel_path);
    // A failure is answered by its kind: ffmpeg's own reason (500), no output in time (504), the server
    // stopping (503).
    std::shared_ptr<playback::TranscodeSession> session;
    try {
        session =
            ctx.transcodes.ensure_session(loaded.item, std::move(source), selection.audio_index, selection.offset);
    } catch (const playback::TranscodeError& e) {
        if (e.reason() != playback::TranscodeError::Reason::Busy) throw;
        // Every place for a request waiting on a first segment is taken: the player is told when to come back,
        // and no transcode was started for it meanwhile.
        http::Response busy = http::Response::detail(503, e.what());
        busy.headers.set("Retry-After", std::to_string(BUSY_RETRY_SECONDS));
        return busy;
    }
    std::ifstream in(session->playlist(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // Gone between its first segment and this read: evicted or stopped by now.
    if (!in) throw NotFound("no active transcode session");
    // Past the film's end a copy would replay its last seconds, and an encode ends at once with one empty segment.
    if (!legacy && selection.offset > 0 && (session->starts_past_end() || playlist_holds_no_media(content.view())))
        throw OutOfRange("offset is past the end of the item");
    const std::string token = request.query_value("token").value_or("");
    http::Response response = http::Response::text(
        200, token.empty() ? content.str() : playlist_with_token(content.str(), token), PLAYLIST_TYPE);
    response.headers.set("Cache-Control", "no-store");
    // Where the stream's clock 0 lies in the film, in seconds: a copied picture starts at the keyframe before the
    // asked offset, so the player adds this, not the offset, to keep its clock and subtitles on the film's time.
    char start[32];
    std::snprintf(start, sizeof start, "%.3f", session->start_seconds());
    response.headers.set(MEDIA_START_HEADER, start);
    return response;
}

http::Response segment(Context& ctx, http::Request& request) {
    // The name is checked before anything is looked up, so no request names a file the transcode did not write.
    const std::string& name = request.param("segment");
    if (!is_segment_name(name)) throw NotFound("not found");
    const Selection selection = selection_of(request);
    const auto session =
        ctx.transcodes.get_session({request.int_param("item_id"), selection.audio_index, selection.offset});
    if (!session) throw NotFound("no active transcode session");
    // Playback has come this far: a session paused ahead of it continues when this comes near its end.
    session->segment_requested(std::stoll(name.substr(3, 5)));
    core::UniqueFd fd(::open((session->dir() / name).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw NotFound("segment not ready");
    http::Response response;
    response.headers.set("Content-Type", SEGMENT_TYPE);
    response.headers.set("Cache-Control", "no-store");
    // An open descriptor: a session removed while the segment is sent does not cut the transfer.
    response.body = http::FileRegion::owning(std::move(fd), 0, static_cast<uint64_t>(st.st_size));
    return response;
}

// The player lets go of a session it no longer plays (a seek elsewhere, another audio track, leaving): its
// ffmpeg stops at once instead of encoding for nobody until the idle reaper finds it.
http::Response release(Context& ctx, http::Request& request) {
    const Selection selection = selection_of(request);
    if (!ctx.transcodes.remove({request.int_param("item_id"), selection.audio_index, selection.offset}))
        throw NotFound("no active transcode session");
    return http::Response::json(200, nlohmann::ordered_json{{"ok", true}});
}

// Paths below the prefix that fit neither route: a name holding "/" or "..", too few or too many parts. A path
// of the routes' shape reaches here only for an item id that is no integer, which is answered as the routes would.
http::Response not_found(Context&, http::Request& request) {
    std::string_view rest = request.param("rest");
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const bool route_shaped =
        parts.size() == 4 && std::none_of(parts.begin(), parts.end(), [](auto p) { return p.empty(); });
    if (route_shaped && !prefixed_number("x" + std::string(parts[0]), 'x'))
        throw http::ValidationError({{{"path", "item_id"}, "value is not a valid integer", "type_error.integer"}});
    throw NotFound("not found");
}

}  // namespace

std::optional<int64_t> prefixed_number(std::string_view segment, char prefix) {
    if (segment.size() < 2 || segment.front() != prefix) return std::nullopt;
    int64_t value = 0;
    for (char c : segment.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_segment_name(std::string_view name) {
    if (name.size() != 11 || name.substr(0, 3) != "seg" || name.substr(8) != ".ts") return false;
    for (char c : name.substr(3, 5))
        if (c < '0' || c > '9') return false;
    return true;
}

bool playlist_holds_no_media(std::string_view playlist) {
    if (playlist.find("#EXT-X-ENDLIST") == std::string_view::npos) return false;
    size_t at = 0;
    while ((at = playlist.find("#EXTINF:", at)) != std::string_view::npos) {
        at += 8;
        const size_t end = playlist.find_first_of(",\r\n", at);
        const std::string duration(playlist.substr(at, end == std::string_view::npos ? end : end - at));
        char* stop = nullptr;
        const double seconds = std::strtod(duration.c_str(), &stop);
        if (stop == duration.c_str() || seconds > 0) return false;
    }
    return true;
}

std::string playlist_with_token(std::string_view playlist, std::string_view token) {
    const std::string suffix = "?token=" + text::percent_encode(token);
    std::string out;
    size_t start = 0;
    while (start < playlist.size()) {
        size_t end = playlist.find('\n', start);
        if (end == std::string_view::npos) end = playlist.size();
        std::string_view line = playlist.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append(line);
        if (!line.empty() && line.front() != '#') out += suffix;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

http::Router hls_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    // The playlist first, so "index.m3u8" never reaches the segment route.
    r.get("/{item_id:int}/{audio}/{offset}/index.m3u8", with(playlist));
    r.get("/{item_id:int}/{audio}/{offset}/{segment}", with(segment));
    r.del("/{item_id:int}/{audio}/{offset}", with(release));
    // Anything else below the prefix (a name with "/" or "..", too few or too many parts).
    r.get("/{rest:path}", with(not_found));
    return r;
}

}  // namespace vidloom::api
