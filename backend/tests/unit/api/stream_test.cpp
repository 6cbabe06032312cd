/*
 * Unit tests for the streaming endpoint's helpers: parse_range reads a single Range header against
 * a file size, and plan_stream combines that range with the count of bytes already streamable into
 * a StreamPlan. content_type maps container names to MIME types, streamable_limit_from reads a
 * torrent daemon's answer to find the downloaded prefix, and RangeBody serves bytes from a
 * sources::ByteStream. MemoryStream serves a string as a ByteStream and records every read size
 * and whether close was called, so the tests can check chunking and cleanup.
 */
#include "api/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/checks.h"

namespace vidloom::api {
namespace {

using nlohmann::json;

using vidloom::testing::MiB;

// An open range from 0 is capped at 32 MiB, so bytes=0- on a 100 MiB file yields bytes 0 to
// 33554431, while on 1000 bytes it covers the whole file. A suffix range counts back from the end
// and is clamped to the size, and an end past the file, even one that overflows int64, is clamped
// to the last byte. Refused headers include reversed starts and starts past the end, multiple
// ranges, other or capitalised units, signs, underscores, hex, missing numbers and any range on an
// empty file.
TEST(StreamRange, AcceptedAndRefusedHeaders) {
    struct Case {
        const char* header;
        int64_t size;
        std::optional<ByteRange> range;
    };
    const Case cases[] = {
        {"bytes=0-", 100 * MiB, ByteRange{0, 32 * MiB - 1}},
        {"bytes=0-", 1000, ByteRange{0, 999}},
        {"bytes=500-", 1000, ByteRange{500, 999}},
        {"bytes=-500", 1000, ByteRange{500, 999}},
        {"bytes=-5000", 1000, ByteRange{0, 999}},
        {"bytes=0-0", 1000, ByteRange{0, 0}},
        {"bytes=10-20", 1000, ByteRange{10, 20}},
        {"bytes=990-5000", 1000, ByteRange{990, 999}},
        {" bytes = 10 - 20 ", 1000, ByteRange{10, 20}},
        {"bytes=0-99999999999999999999", 1000, ByteRange{0, 999}},
        {"bytes=-99999999999999999999", 1000, ByteRange{0, 999}},
        {"bytes=999-", 1000, ByteRange{999, 999}},
        {"bytes=9223372036854775000-", INT64_MAX, ByteRange{9223372036854775000, INT64_MAX - 1}},
        // Refused.
        {"bytes=100-50", 1000, std::nullopt},
        {"bytes=2000-", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=0-1,5-9", 1000, std::nullopt},
        {"items=0-5", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"", 1000, std::nullopt},
        {"bytes", 1000, std::nullopt},
        {"bytes=", 1000, std::nullopt},
        {"bytes=5", 1000, std::nullopt},
        {"bytes=99999999999999999999-", 1000, std::nullopt},
        {"bytes=--5", 1000, std::nullopt},
        {"bytes=-5-10", 1000, std::nullopt},
        {"bytes=+5-10", 1000, std::nullopt},
        {"bytes=5-+10", 1000, std::nullopt},
        {"bytes=1_0-20", 1000, std::nullopt},
        {"bytes=0x10-20", 1000, std::nullopt},
        {"Bytes=0-5", 1000, std::nullopt},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=-5", 0, std::nullopt},
        {"bytes=0-0", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(parse_range(c.header, c.size), c.range);
    }
    // A header holding a hundred comma-separated ranges is refused like any other multi-range
    // header.
    std::string many = "bytes=";
    for (int i = 0; i < 100; ++i) many += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5) + ",";
    EXPECT_EQ(parse_range(many, 1000), std::nullopt);
}

// The third StreamPlan field is a length, so bytes=10-19 gives Partial at 10 with length 10.
// Without a range the plan is Whole and covers only the first limit bytes when limit is below
// size. A range is checked against the full size first, so a range past the file is InvalidRange
// even while downloading. A valid range that starts at or beyond the limit gives NotYet, and an
// open range below the limit is cut to end there: bytes=0- on a 1 GiB file with 10 MiB present
// gives Partial from 0 with length 10 MiB.
TEST(StreamPlan, AnswersFromRangeSizeAndStreamableLimit) {
    using Kind = StreamPlan::Kind;
    const int64_t GiB = 1024 * MiB;
    struct Case {
        const char* what;
        std::optional<std::string> range;
        int64_t size;
        int64_t limit;
        StreamPlan plan;
    };
    const Case cases[] = {
        {"whole file", std::nullopt, 1000, 1000, {Kind::Whole, 0, 1000}},
        {"empty file", std::nullopt, 0, 0, {Kind::Whole, 0, 0}},
        {"range on an empty file", "bytes=0-", 0, 0, {Kind::InvalidRange, 0, 0}},
        {"partial", "bytes=10-19", 1000, 1000, {Kind::Partial, 10, 10}},
        {"refused", "bytes=5-1", 1000, 1000, {Kind::InvalidRange, 0, 0}},
        {"download: open range capped at the prefix", "bytes=0-", GiB, 10 * MiB, {Kind::Partial, 0, 10 * MiB}},
        {"download: beyond the prefix", "bytes=20971520-", GiB, 10 * MiB, {Kind::NotYet, 0, 0}},
        {"download: exactly at the prefix", "bytes=10485760-", GiB, 10 * MiB, {Kind::NotYet, 0, 0}},
        {"download: whole means the prefix", std::nullopt, GiB, 10 * MiB, {Kind::Whole, 0, 10 * MiB}},
        {"download: nothing yet, no range", std::nullopt, GiB, 0, {Kind::Whole, 0, 0}},
        {"download: nothing yet", "bytes=0-", GiB, 0, {Kind::NotYet, 0, 0}},
        {"download: a range past the file is invalid first", "bytes=2000000000-", 1000, 10, {Kind::InvalidRange, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_stream(c.range, c.size, c.limit), c.plan);
    }
}

// The lookup is exact and case-sensitive: upper case, a leading dot, an empty string or an unknown
// container all fall back to application/octet-stream.
TEST(StreamContentType, ExactContainerLookup) {
    for (const auto& [container, type] :
         std::vector<std::pair<const char*, const char*>>{{"mp4", "video/mp4"},
                                                          {"m4v", "video/mp4"},
                                                          {"mov", "video/quicktime"},
                                                          {"webm", "video/webm"},
                                                          {"mkv", "video/x-matroska"},
                                                          {"avi", "video/x-msvideo"},
                                                          {"ts", "video/mp2t"},
                                                          {"m2ts", "video/mp2t"},
                                                          {"mpg", "video/mpeg"},
                                                          {"mpeg", "video/mpeg"},
                                                          {"wmv", "video/x-ms-wmv"},
                                                          {"flv", "video/x-flv"},
                                                          {"MKV", "application/octet-stream"},
                                                          {".mkv", "application/octet-stream"},
                                                          {"", "application/octet-stream"},
                                                          {"iso", "application/octet-stream"}}) {
        SCOPED_TRACE(container);
        EXPECT_EQ(content_type(container), type);
    }
}

// A torrent with one earlier file and the film, 1 MiB pieces, the first `present` pieces of the film there.
json torrent_with_prefix(int64_t film_size, int64_t present_pieces, int64_t total_pieces) {
    // The bitfield holds one bit per piece, rounded up to whole bytes, so 101 pieces need 13
    // bytes.
    std::string bits((total_pieces + 7) / 8, '\0');
    // Piece i sets bit i%8 of byte i/8, counted from the most significant bit; piece 9, for
    // example, sets 0x40 in byte 1.
    for (int64_t i = 0; i < present_pieces; ++i) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    // The daemon's answer is an array of torrent objects whose pieces field is the base64
    // bitfield. The film is listed first and the 1 MiB sample second, so the film's pieces start
    // at piece 0.
    return json::array({{{"hashString", "abc"},
                         {"pieceSize", MiB},
                         {"pieces", base64::encode(bits)},
                         {"files",
                          {{{"name", "Film/Film.mkv"}, {"length", film_size}, {"bytesCompleted", present_pieces * MiB}},
                           {{"name", "Film/sample.mkv"}, {"length", MiB}, {"bytesCompleted", 0}}}}}});
}

// With 1 MiB pieces and the first ten present, the limit is 10 MiB. The file is matched by the
// last segment of its path, so a different folder still finds it. All of the film's pieces present
// gives the whole size, and the limit never exceeds the size on disk passed in. An empty array, a
// torrent without files or an answer that is not an array all give the full size.
TEST(StreamLimit, PrefixOfTheItemsFileInTheDaemonsAnswer) {
    const int64_t size = 100 * MiB;
    EXPECT_EQ(streamable_limit_from(torrent_with_prefix(size, 10, 101), "Film/Film.mkv", size), 10 * MiB);
    // Found by its last segment under another folder.
    EXPECT_EQ(streamable_limit_from(torrent_with_prefix(size, 10, 101), "downloads/x/Film.mkv", size), 10 * MiB);
    EXPECT_EQ(streamable_limit_from(torrent_with_prefix(size, 0, 101), "Film/Film.mkv", size), 0);
    // Every piece of the film present: the whole file.
    EXPECT_EQ(streamable_limit_from(torrent_with_prefix(size, 100, 101), "Film/Film.mkv", size), size);
    // The file on disk smaller than the daemon says: never more than it.
    EXPECT_EQ(streamable_limit_from(torrent_with_prefix(size, 50, 101), "Film/Film.mkv", 20 * MiB), 20 * MiB);
    // No torrent, no files, nonsense: the whole file.
    EXPECT_EQ(streamable_limit_from(json::array(), "Film/Film.mkv", size), size);
    EXPECT_EQ(streamable_limit_from(json::array({{{"files", json::array()}}}), "Film/Film.mkv", size), size);
    EXPECT_EQ(streamable_limit_from(json("nonsense"), "Film/Film.mkv", size), size);
}

// An in-memory stream that records how it was read and whether it was closed.
class MemoryStream : public sources::ByteStream {
public:
    // The vector and flag are held by reference, so they must outlive the stream; the tests read
    // them after the body is destroyed.
    MemoryStream(std::string data, std::vector<size_t>& asked, bool& closed)
        : data_(std::move(data)), asked_(asked), closed_(closed) {}
    size_t read(char* buffer, size_t n) override {
        asked_.push_back(n);
        // The count is the smaller of the request and the bytes left, so a read at the end returns
        // 0.
        const size_t count = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, count, buffer);
        pos_ += count;
        return count;
    }
    // The origin is ignored, and offset is taken as an absolute position.
    int64_t seek(int64_t offset, Origin) override { return static_cast<int64_t>(pos_ = static_cast<size_t>(offset)); }
    int64_t tell() const override { return static_cast<int64_t>(pos_); }
    void close() override { closed_ = true; }

private:
    std::string data_;
    size_t pos_ = 0;
    std::vector<size_t>& asked_;
    bool& closed_;
};

// Reads until the body returns 0, offering the whole buffer each time, so buffer_size sets the
// most that any one call may return.
std::string drain(http::BodyStream& body, size_t buffer_size) {
    std::string out, buffer(buffer_size, '\0');
    while (size_t n = body.read(std::span<char>(buffer.data(), buffer.size()))) out.append(buffer.data(), n);
    return out;
}

// Byte i holds i*7 truncated to a char, so a wrong offset changes the compared text.
TEST(StreamBody, ReadsInBoundedPiecesStopsAtTheLengthAndCloses) {
    std::string data(3 * MiB + 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    {
        std::vector<size_t> asked;
        bool closed = false;
        auto stream = std::make_unique<MemoryStream>(data, asked, closed);
        // The expected text starts at offset 5, so the body continues from where the stream
        // already stands rather than rewinding.
        stream->seek(5, sources::ByteStream::Origin::Start);
        {
            // The body length is 2 MiB + 3, so draining stops there even though the stream holds
            // more.
            RangeBody body(std::move(stream), 2 * MiB + 3);
            // A caller offering a larger buffer still gets at most CHUNK bytes per read.
            EXPECT_EQ(drain(body, 4 * MiB), data.substr(5, 2 * MiB + 3));
            // Reaching the length does not close the stream; close happens only when the body is
            // destroyed.
            EXPECT_FALSE(closed);
        }
        EXPECT_TRUE(closed);
        // No read passed to the stream is larger than CHUNK, whatever buffer the caller offered.
        for (size_t n : asked) EXPECT_LE(n, static_cast<size_t>(CHUNK));
    }
    {
        // The file ends before the length: the body is short and ends.
        std::vector<size_t> asked;
        bool closed = false;
        {
            // The length asks for 1000 bytes, but the stream holds only 100, so draining ends
            // early at the stream's end.
            RangeBody body(std::make_unique<MemoryStream>(data.substr(0, 100), asked, closed), 1000);
            EXPECT_EQ(drain(body, 64), data.substr(0, 100));
        }
        EXPECT_TRUE(closed);
    }
    {
        // Abandoned half-way (the client went away): destroying the body closes the stream.
        std::vector<size_t> asked;
        bool closed = false;
        {
            RangeBody body(std::make_unique<MemoryStream>(data, asked, closed), 3 * MiB);
            std::string buffer(1000, '\0');
            // A single read into a 1000-byte buffer returns all 1000 bytes, and the rest stays
            // unread when the body goes out of scope.
            EXPECT_EQ(body.read(std::span<char>(buffer.data(), buffer.size())), 1000u);
        }
        EXPECT_TRUE(closed);
    }
}

}  // namespace
}  // namespace vidloom::api
