#include "api/stream.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "catalogue/db.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "sources/factory.h"
#include "torrents/files.h"
#include "torrents/transmission.h"

namespace vidloom::api {

namespace {

constexpr int64_t MAX_INT = std::numeric_limits<int64_t>::max();

// Plain decimal digits, blanks around them allowed; a value beyond 64 bits saturates, which decides every
// comparison below the same way the exact value would.
std::optional<int64_t> decimal(std::string_view text) {
    text = text::trim(text);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        value = value > (MAX_INT - digit) / 10 ? MAX_INT : value * 10 + digit;
    }
    return value;
}

// An item, its source, the source's adapter and the file's size: what every answer starts from.
struct Target {
    catalogue::MediaItem item;
    std::shared_ptr<sources::FileSource> source;
    int64_t size = 0;
};

Target find_target(Context& ctx, http::Request& request) {
    const int64_t id = request.int_param("item_id");
    catalogue::Session db = ctx.catalogue->session();
    auto item = db.item(id);
    if (!item) throw NotFound("item not found");
    auto source_row = db.source(item->source_id);
    if (!source_row) throw NotFound("source not found");
    Target target{std::move(*item), nullptr, 0};
    try {
        target.source = ctx.sources.file_source(*source_row);
        target.size = target.source->size(target.item.rel_path);
    } catch (const sources::SourceError& e) {
        // A media-server item has its own stream URL and no file here; neither has a source kind this server
        // cannot read yet. Either way the file is out of reach, which is the client's to know, not a fault.
        log::get("stream")->debug("item {} has no readable file: {}", id, e.what());
        throw NotFound("file unavailable");
    } catch (const sources::PermissionError&) {
        throw NotFound("file unavailable");
    }
    // Other I/O errors reach the common answers: a missing file is 404 "file unavailable", a source that cannot
    // be reached 503 with its reason.
    return target;
}

http::Response head_stream(Context& ctx, http::Request& request) {
    const Target target = find_target(ctx, request);
    http::Response response;
    response.headers.set("Accept-Ranges", "bytes");
    response.headers.set("Content-Type", content_type(target.item.container));
    // No body: an empty stream with its declared length, which the engine announces and never reads.
    response.headers.set("Content-Length", std::to_string(target.size));
    response.body = std::unique_ptr<http::BodyStream>();
    return response;
}

// The body of `length` bytes from `start`: a file region for sendfile when the file is on this machine, else
// the source's own stream pulled piece by piece.
void attach_body(http::Response& response, Target& target, int64_t start, int64_t length) {
    if (length == 0) {
        response.body = http::FileRegion{};
        return;
    }
    try {
        std::shared_ptr<sources::ByteStream> stream = target.source->open(target.item.rel_path);
        if (stream->native_fd() >= 0) {
            // The region borrows the stream's descriptor and keeps the stream open exactly as long as the
            // transfer (sendfile reads at an explicit offset, never the shared file position).
            response.body = http::FileRegion::borrowing(std::move(stream), static_cast<uint64_t>(start),
                                                        static_cast<uint64_t>(length));
            return;
        }
        if (start > 0) stream->seek(start);
        response.headers.set("Content-Length", std::to_string(length));
        response.body = std::make_unique<RangeBody>(std::move(stream), length);
    } catch (const sources::PermissionError&) {
        throw NotFound("file unavailable");
    }
    // An I/O error here (the file gone between its size and its opening, the share gone away) is answered as in
    // find_target; nothing has been sent yet.
}

http::Response get_stream(Context& ctx, http::Request& request) {
    Target target = find_target(ctx, request);
    const std::string type = content_type(target.item.container);
    const int64_t limit = streamable_limit(*ctx.transmission(), target.item, target.size);
    // This server hands out no validator (no ETag, no Last-Modified), so an If-Range can never name the current
    // file: the range it guards may belong to another version, and the whole file is sent instead.
    std::optional<std::string> range = request.headers.get("Range");
    if (request.headers.get("If-Range")) range.reset();
    const StreamPlan plan = plan_stream(range, target.size, limit);
    http::Response response;
    switch (plan.kind) {
        case StreamPlan::Kind::InvalidRange:
            throw OutOfRange("invalid range");
        case StreamPlan::Kind::NotYet:
            response.status = 416;
            response.headers.set("Content-Range", "bytes */" + std::to_string(target.size));
            response.headers.set("X-Streamable-Bytes", std::to_string(limit));
            response.body = std::string();
            return response;
        case StreamPlan::Kind::Whole:
            response.status = 200;
            break;
        case StreamPlan::Kind::Partial:
            response.status = 206;
            response.headers.set("Content-Range", "bytes " + std::to_string(plan.start) + "-" +
                                                      std::to_string(plan.start + plan.length - 1) + "/" +
                                                      std::to_string(target.size));
            break;
    }
    response.headers.set("Accept-Ranges", "bytes");
    response.headers.set("Content-Type", type);
    attach_body(response, target, plan.start, plan.length);
    return response;
}

}  // namespace

std::string content_type(std::string_view container) {
    static const std::pair<std::string_view, const char*> CONTENT_TYPES[] = {
        {"mp4", "video/mp4"},        {"m4v", "video/mp4"},       {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"ts", "video/mp2t"},       {"m2ts", "video/mp2t"},
        {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"},     {"wmv", "video/x-ms-wmv"},  {"flv", "video/x-flv"},
    };
    for (const auto& [key, type] : CONTENT_TYPES)
        if (key == container) return type;
    return "application/octet-stream";
}

std::optional<ByteRange> parse_range(std::string_view header, int64_t size) {
    const size_t equals = header.find('=');
    if (equals == std::string_view::npos || text::trim(header.substr(0, equals)) != "bytes") return std::nullopt;
    const std::string_view spec = header.substr(equals + 1);
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view start_text = spec.substr(0, dash);
    const std::string_view end_text = spec.substr(dash + 1);
    int64_t start = 0;
    int64_t end = 0;
    if (text::trim(start_text).empty()) {
        const auto suffix = decimal(end_text);
        if (!suffix) return std::nullopt;
        start = std::max<int64_t>(0, size - *suffix);
        end = size - 1;
    } else {
        const auto first = decimal(start_text);
        if (!first) return std::nullopt;
        start = *first;
        if (text::trim(end_text).empty()) {
            end = start > MAX_INT - (MAX_OPEN_RANGE - 1) ? MAX_INT : start + MAX_OPEN_RANGE - 1;
        } else {
            const auto last = decimal(end_text);
            if (!last) return std::nullopt;
            end = *last;
        }
    }
    end = std::min(end, size - 1);
    if (start > end || start < 0) return std::nullopt;
    return ByteRange{start, end};
}

int64_t streamable_limit_from(const nlohmann::json& torrents, const std::string& rel_path, int64_t size) {
    if (!torrents.is_array() || torrents.empty()) return size;
    const auto file = torrents::find_file_index(torrents.front(), rel_path);
    if (!file) return size;
    const auto info = torrents::file_stream_info(torrents.front(), file->index);
    if (!info || info->complete) return size;
    return std::clamp<int64_t>(info->streamable_bytes, 0, size);
}

int64_t streamable_limit(torrents::TransmissionClient& daemon, const catalogue::MediaItem& item, int64_t size) {
    if (!item.downloading || !item.torrent_hash || item.torrent_hash->empty()) return size;
    nlohmann::json torrents;
    try {
        torrents = daemon.detail(nlohmann::json::array({*item.torrent_hash}));
    } catch (const std::exception& e) {
        // Playback must not hang on the torrent side: what is on disk is offered as it is.
        log::get("stream")->debug("torrent state of item {} unknown: {}", item.id, e.what());
        return size;
    }
    return streamable_limit_from(torrents, item.rel_path, size);
}

StreamPlan plan_stream(const std::optional<std::string>& range_header, int64_t size, int64_t limit) {
    using Kind = StreamPlan::Kind;
    if (!range_header) return {Kind::Whole, 0, limit};
    const auto range = parse_range(*range_header, size);
    if (!range) return {Kind::InvalidRange, 0, 0};
    if (range->start >= limit) return {Kind::NotYet, 0, 0};
    const int64_t end = std::min(range->end, limit - 1);
    return {Kind::Partial, range->start, end - range->start + 1};
}

RangeBody::RangeBody(std::shared_ptr<sources::ByteStream> stream, int64_t length)
    : stream_(std::move(stream)), remaining_(length) {}

RangeBody::~RangeBody() {
    if (!stream_) return;
    try {
        stream_->close();
    } catch (const std::exception& e) {
        log::get("stream")->debug("closing a stream failed: {}", e.what());
    }
}

size_t RangeBody::read(std::span<char> buffer) {
    if (remaining_ <= 0) return 0;
    const size_t want =
        static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(buffer.size()), CHUNK, remaining_}));
    const size_t got = std::min(stream_->read(buffer.data(), want), want);
    remaining_ -= static_cast<int64_t>(got);
    return got;
}

http::Router stream_routes(Context& ctx) {
    auto with = [&ctx](ContextHandler handler) { return with_context(ctx, handler); };
    http::Router r;
    r.get("/{item_id:int}", with(get_stream));
    r.add("HEAD", "/{item_id:int}", with(head_stream));
    return r;
}

}  // namespace vidloom::api
