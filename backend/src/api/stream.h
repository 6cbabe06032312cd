#pragma once
// /api/stream: the bytes of one catalogue item straight from its file source, whole or as one byte range, so a
// player can play and seek a file without transcoding. An item that the torrent client is still downloading is
// served only as far as its file is complete from the start; the client is told how far that reaches.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/context.h"
#include "catalogue/models.h"
#include "http/http.h"
#include "http/router.h"
#include "sources/source.h"

namespace vidloom::api {

http::Router stream_routes(Context& context);

// The largest piece read from a source and written to the client at a time.
inline constexpr int64_t CHUNK = 1024 * 1024;
// The longest answer to an open range ("bytes=N-"); the player asks again for the next stretch.
inline constexpr int64_t MAX_OPEN_RANGE = 32 * 1024 * 1024;

// The media type of an item by its container (the file's extension in lower case, matched exactly);
// "application/octet-stream" for anything unknown, the empty container included.
std::string content_type(std::string_view container);

// An inclusive byte range.
struct ByteRange {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// One byte range of a file of `size` bytes from a Range header: "bytes=A-B", an open "bytes=A-" (at most
// MAX_OPEN_RANGE bytes), or a suffix "bytes=-N"; the end is capped at the last byte. nullopt refuses the header:
// another unit, a list of ranges, anything that is not a plain decimal number where one is expected, a start
// beyond the end of the file, an empty file. Numbers too large for 64 bits behave like any other huge number.
std::optional<ByteRange> parse_range(std::string_view header, int64_t size);

// The bytes of a downloading file that may be read now, from the daemon's answer to a query for the item's
// torrent: the contiguous downloaded prefix of the item's file, or `size` when the answer holds no torrent,
// the torrent no such file, or the file is complete.
int64_t streamable_limit_from(const nlohmann::json& torrents, const std::string& rel_path, int64_t size);

// The bytes of the item's file that may be read now: `size` unless the item is a download in progress with a
// torrent hash, then asks the torrent daemon once. A daemon that cannot be reached or answers nonsense counts
// as having the whole file.
int64_t streamable_limit(torrents::TransmissionClient& daemon, const catalogue::MediaItem& item, int64_t size);

// What a GET answers, decided from the Range header, the file's size and the streamable limit.
struct StreamPlan {
    enum class Kind {
        Whole,        // 200: the first `length` bytes (the streamable limit)
        Partial,      // 206: `length` bytes from `start`
        NotYet,       // 416 with "bytes */size" and the streamable limit: the range starts beyond what is there
        InvalidRange  // 416 "invalid range"
    };
    Kind kind = Kind::Whole;
    int64_t start = 0;
    int64_t length = 0;
    bool operator==(const StreamPlan&) const = default;
};
StreamPlan plan_stream(const std::optional<std::string>& range_header, int64_t size, int64_t limit);

// A body that reads `length` bytes of an open stream, from where it stands, in pieces of at most CHUNK bytes; it
// ends early when the file does, and closes the stream when it is destroyed, whatever the way out.
class RangeBody : public http::BodyStream {
public:
    RangeBody(std::shared_ptr<sources::ByteStream> stream, int64_t length);
    ~RangeBody() override;
    size_t read(std::span<char> buffer) override;
    // A stream without a descriptor of this machine's comes from a share or a remote server.
    bool reads_remote() const override { return true; }

private:
    std::shared_ptr<sources::ByteStream> stream_;
    int64_t remaining_;
};

}  // namespace vidloom::api
