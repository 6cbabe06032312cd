#include "api/thumb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "core/log.h"
#include "core/text.h"
#include "playback/transcode.h"

namespace vidloom::api {

namespace {

constexpr int DEFAULT_WIDTH = 280;
constexpr int MIN_WIDTH = 80;
constexpr int MAX_WIDTH = 640;
// A 640-pixel JPEG is far smaller; anything larger in the cache is not one of ours.
constexpr off_t MAX_PICTURE_BYTES = 16 * 1024 * 1024;

double time_of(const http::Request& request) {
    const auto text = request.query_value("t");
    if (!text) return 0.0;
    const std::string_view t = text::trim(*text);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw http::ValidationError(
            {{{"query", "t"}, "Input should be a valid number, unable to parse string as a number", "float_parsing"}});
    // NaN and the infinities name no moment of a video.
    if (!std::isfinite(value))
        throw http::ValidationError({{{"query", "t"}, "Input should be a finite number", "finite_number"}});
    return value;
}

}  // namespace

int thumb_width(const http::Request& request, int default_width) {
    const auto text = request.query_value("w");
    if (!text) return default_width;
    std::string_view digits = text::trim(*text);
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        throw http::ValidationError(
            {{{"query", "w"}, "Input should be a valid integer, unable to parse string as an integer", "int_parsing"}});
    const bool too_large = ec == std::errc::result_out_of_range ? digits.front() != '-' : value > MAX_WIDTH;
    if (too_large)
        throw http::ValidationError({{{"query", "w"}, "Input should be less than or equal to 640", "less_than_equal"}});
    if (ec == std::errc::result_out_of_range || value < MIN_WIDTH)
        throw http::ValidationError(
            {{{"query", "w"}, "Input should be greater than or equal to 80", "greater_than_equal"}});
    return static_cast<int>(value);
}

namespace {

// The catalogue is read in a unit of work of its own, closed before the picture is extracted, so a slow
// extraction holds no connection.
playback::ThumbInput resolve_input(Context& ctx, const http::Request& request, int64_t item_id) {
    std::optional<catalogue::MediaItem> item;
    std::optional<catalogue::Source> source_row;
    {
        catalogue::Session db = ctx.catalogue->session();
        item = db.item(item_id);
        if (!item) throw NotFound("item not found");
        source_row = db.source(item->source_id);
    }
    std::shared_ptr<sources::FileSource> source;
    if (source_row && !(item->stream_url && !item->stream_url->empty())) {
        try {
            source = ctx.sources.file_source(*source_row);
        } catch (const std::exception& e) {
            log::get("thumbs")->debug("item {}: no file source: {}", item_id, e.what());
        }
    }
    return thumb_input(*item, source.get(), own_stream_url(request.local_address, request.local_port, item_id));
}

http::Response thumb(Context& ctx, http::Request& request) {
    const int64_t item_id = request.int_param("item_id");
    const double t = time_of(request);
    const int width = thumb_width(request, DEFAULT_WIDTH);
    return picture_response(item_picture(ctx, request, item_id, playback::bucket_time(t), width));
}

}  // namespace

std::filesystem::path item_picture(Context& ctx, const http::Request& request, int64_t item_id, int64_t t, int width) {
    return ctx.thumbnails.get(
        item_id, t, width, [&] { return playback::ffmpeg_available(ctx.executables, ctx.settings.ffmpeg_bin); },
        [&] { return resolve_input(ctx, request, item_id); });
}

http::Response picture_response(const std::filesystem::path& file) {
    // One read into memory: a picture is small, and header and body then leave in one write instead of a header
    // followed by a sendfile, which a client's delayed acknowledgement would hold up for tens of milliseconds.
    std::string bytes;
    {
        core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size > MAX_PICTURE_BYTES)
            throw Failed("thumbnail extraction produced no frame");
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
    }
    http::Response response = http::Response::text(200, std::move(bytes), "image/jpeg");
    response.headers.set("Cache-Control", "public, max-age=86400");
    return response;
}

std::string own_stream_url(const std::string& local_address, uint16_t local_port, int64_t item_id) {
    std::string host = local_address;
    if (host.find(':') != std::string::npos) {
        // An IPv6 address goes in brackets, and a zone's "%" is itself percent-encoded.
        std::string escaped;
        for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);
        host = "[" + escaped + "]";
    }
    return "http://" + host + ":" + std::to_string(local_port) + "/api/stream/" + std::to_string(item_id);
}

playback::ThumbInput thumb_input(const catalogue::MediaItem& item, sources::FileSource* source,
                                 const std::string& own_stream) {
    if (item.stream_url && !item.stream_url->empty()) return {*item.stream_url, true};
    if (source) {
        try {
            if (auto local = source->local_path(item.rel_path)) return {*local, false};
        } catch (const std::exception&) {
            // No path on this machine: read through the stream endpoint like any other client.
        }
    }
    return {own_stream, true};
}

http::Router thumb_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/{item_id:int}", with(thumb));
    return r;
}

}  // namespace vidloom::api
