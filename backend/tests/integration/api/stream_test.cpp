// Byte-range streaming against the real server: files of a local source, sendfile on the wire, and a local
// Transmission stand-in for downloads in progress.
#include "api/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base64.h"
#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_transmission.h"
#include "support/local_source_server.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using catalogue::MediaItem;
using nlohmann::json;
using vidloom::testing::RawResponse;

using vidloom::testing::MiB;
// Equals 1073741824 bytes, the total size that appears in the Content-Range headers of the
// download tests below.
constexpr int64_t GiB = 1024 * MiB;

// Bytes that differ from position to position, so a misplaced range shows.
std::string pattern(int64_t offset, int64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    // Each byte depends only on its absolute offset (position 1 gives 131 >> 3 = 16, position 2
    // gives 32), so pattern(start, n) equals bytes start..start+n-1 of pattern(0, size) and any
    // range can be checked against it.
    for (int64_t i = 0; i < length; ++i) out[static_cast<size_t>(i)] = static_cast<char>(((offset + i) * 131) >> 3);
    return out;
}

// A file of `size` bytes whose first `real` bytes are the pattern and the rest a hole.
void make_file(const fs::path& file, int64_t size, int64_t real) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << pattern(0, real);
    // Growing the file past `real` appends zero bytes, which lets the tests make large files
    // cheaply and check that the tail reads back as zeros.
    fs::resize_file(file, static_cast<uintmax_t>(size));
}

// TorrentListing is listed before LocalSourceServer, and base classes are built in that order, so
// `daemon` already exists when its URL is handed to the server below.
class StreamApi : public ::testing::Test, protected testing::TorrentListing, protected testing::LocalSourceServer {
protected:
    StreamApi() : LocalSourceServer({{"TRANSMISSION_URL", daemon.url()}}) {}

    // Registers a catalogue item and returns its id. The source defaults to the fixture's local
    // source; `downloading` and `hash` tie the item to a torrent for the download tests.
    int64_t add(const std::string& rel_path, const std::string& container, bool downloading = false,
                std::optional<std::string> hash = std::nullopt, std::optional<int64_t> source = std::nullopt) {
        MediaItem m;
        m.source_id = source.value_or(source_id);
        m.rel_path = rel_path;
        m.container = container;
        m.media_type = "movie";
        m.parsed_title = rel_path;
        m.downloading = downloading;
        m.torrent_hash = std::move(hash);
        return add_item(std::move(m));
    }

    // Any Range is sent as a raw header. The last flag tells the reader whether the request is
    // HEAD, since a HEAD answer announces a Content-Length but carries no body.
    RawResponse fetch(int64_t id, std::optional<std::string> range = std::nullopt, const std::string& method = "GET") {
        std::vector<std::string> headers;
        if (range) headers.push_back("Range: " + *range);
        auto raw = vidloom::testing::raw_exchange(
            server.port(), vidloom::testing::make_request(method, "/api/stream/" + std::to_string(id), headers),
            method == "HEAD");
        EXPECT_TRUE(raw.has_value());
        // If the exchange failed, the test is marked failed and an empty response is returned, so
        // later checks fail instead of crashing.
        return raw.value_or(RawResponse{});
    }
};

TEST_F(StreamApi, RangesOfASmallFile) {
    make_file(media / "film.mp4", 1000, 1000);
    const int64_t id = add("film.mp4", "mp4");

    const RawResponse whole = fetch(id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "1000");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_FALSE(whole.header("Content-Range"));
    EXPECT_EQ(whole.body, pattern(0, 1000));

    struct Case {
        const char* range;
        int64_t start;
        int64_t end;
    };
    // Suffix ranges count from the end, and "-5000" is larger than the file, so it clamps to the
    // whole file. Ends past the file, even one too large for 64 bits, clamp to 999. Spaces around
    // the numbers are accepted.
    for (const Case& c : {Case{"bytes=0-", 0, 999}, Case{"bytes=-500", 500, 999}, Case{"bytes=-5000", 0, 999},
                          Case{"bytes=500-", 500, 999}, Case{"bytes=0-0", 0, 0}, Case{"bytes=990-5000", 990, 999},
                          Case{"bytes=0-99999999999999999999", 0, 999}, Case{"bytes= 10 - 20", 10, 20}}) {
        SCOPED_TRACE(c.range);
        const RawResponse r = fetch(id, c.range);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.header("Content-Range"),
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.end - c.start + 1));
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
        EXPECT_EQ(r.body, pattern(c.start, c.end - c.start + 1));
    }

    std::string many = "bytes=";
    // Builds "bytes=0-0,1-1,...,99-99", a hundred one-byte ranges in a single header.
    for (int i = 0; i < 100; ++i) many += std::to_string(i) + "-" + std::to_string(i) + (i < 99 ? "," : "");
    // Every one is refused: reversed bounds, a start past the end, more than one range, the wrong
    // unit, missing or zero lengths, an empty header, an overflowing start, and signed numbers.
    for (const std::string& range :
         {std::string("bytes=100-50"), std::string("bytes=2000-"), std::string("bytes=0-1,5-9"),
          std::string("items=0-5"), std::string("bytes=-"), std::string("bytes=-0"), std::string(""),
          std::string("bytes=99999999999999999999-"), std::string("bytes=-5-10"), std::string("bytes=+5-"), many}) {
        // Only the first 40 characters are traced, to keep the hundred-range header readable in
        // failure output.
        SCOPED_TRACE(range.substr(0, 40));
        const RawResponse r = fetch(id, range);
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"detail", "invalid range"}}));
        EXPECT_FALSE(r.header("Content-Range"));
    }

    const RawResponse head = fetch(id, "bytes=0-10", "HEAD");
    EXPECT_EQ(head.status, 200);  // HEAD looks at no Range
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.header("Content-Type"), "video/mp4");
    EXPECT_TRUE(head.body.empty());

    // Several requests on one kept-alive connection, each answered whole.
    vidloom::testing::RawConnection connection(server.port());
    // Each response must be read exactly to its end, or the next one on the connection would be
    // parsed from the wrong place. The malformed range comes last, so a 416 is also checked to be
    // a complete response.
    for (const char* range : {"bytes=0-9", "bytes=-10", "bytes=abc"}) {
        ASSERT_TRUE(connection.send(vidloom::testing::make_request("GET", "/api/stream/" + std::to_string(id),
                                                                   {std::string("Range: ") + range})));
        const auto r = connection.read_response();
        ASSERT_TRUE(r.has_value()) << range;
        EXPECT_EQ(r->status, std::string(range) == "bytes=abc" ? 416 : 206);
    }
}

TEST_F(StreamApi, OpenRangesAreCappedAndEmptyFilesHaveNoRanges) {
    make_file(media / "big.mkv", 100 * MiB, MiB);
    make_file(media / "empty.webm", 0, 0);
    const int64_t big = add("big.mkv", "mkv");
    const int64_t empty = add("empty.webm", "webm");

    const RawResponse open = fetch(big, "bytes=0-");
    EXPECT_EQ(open.status, 206);
    // An open range on a 100 MiB file stops after 32 MiB: 33554431 = 32 * 1048576 - 1.
    EXPECT_EQ(open.header("Content-Range"), "bytes 0-33554431/104857600");
    EXPECT_EQ(open.header("Content-Length"), "33554432");
    EXPECT_EQ(open.header("Content-Type"), "video/x-matroska");
    ASSERT_EQ(open.body.size(), static_cast<size_t>(32 * MiB));
    EXPECT_EQ(open.body.substr(0, MiB), pattern(0, MiB));
    // Past the first MiB the file is the zero-filled extension.
    EXPECT_EQ(open.body.substr(MiB, 16), std::string(16, '\0'));

    const RawResponse tail = fetch(big, "bytes=90000000-");
    // 104857600 - 90000000 = 14857600 bytes remain, which is under the 32 MiB cap, so the range
    // runs to the last byte.
    EXPECT_EQ(tail.header("Content-Range"), "bytes 90000000-104857599/104857600");
    EXPECT_EQ(tail.body.size(), 104857600u - 90000000u);

    const RawResponse whole = fetch(empty);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "0");
    EXPECT_TRUE(whole.body.empty());
    // A plain GET of an empty file is 200 with length 0, but no byte range can be satisfied, not
    // even 0-0.
    for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
        SCOPED_TRACE(range);
        const RawResponse r = fetch(empty, range);
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"detail", "invalid range"}}));
    }
}

TEST_F(StreamApi, ContentTypesAndWhatCannotBeFound) {
    make_file(media / "a.bin", 10, 10);
    int n = 0;
    // An empty container and the uppercase "MKV" both fall back to application/octet-stream; only
    // lowercase names are mapped here.
    for (const auto& [container, type] :
         std::vector<std::pair<std::string, std::string>>{{"", "application/octet-stream"},
                                                          {"MKV", "application/octet-stream"},
                                                          {"m2ts", "video/mp2t"},
                                                          {"mov", "video/quicktime"}}) {
        SCOPED_TRACE(container);
        const std::string name = "typed-" + std::to_string(n++);
        make_file(media / name, 10, 10);
        const RawResponse r = fetch(add(name, container));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), type);
    }

    // Source 4242 does not exist. The second item has no file, and the third climbs out of the
    // media directory.
    const int64_t orphan = add("a.bin", "mkv", false, std::nullopt, 4242);
    const int64_t missing = add("gone.mkv", "mkv");
    const int64_t escaping = add("../outside.mkv", "mkv");
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(fetch(999999, std::nullopt, method).status, 404);
        EXPECT_EQ(fetch(orphan, std::nullopt, method).status, 404);
        // Even with a Range header, a missing file answers 404 rather than 416.
        EXPECT_EQ(fetch(missing, "bytes=0-", method).status, 404);
        EXPECT_EQ(fetch(escaping, std::nullopt, method).status, 404);
    }
    EXPECT_EQ(json::parse(fetch(999999).body), json({{"detail", "item not found"}}));
    EXPECT_EQ(json::parse(fetch(orphan).body), json({{"detail", "source not found"}}));
    EXPECT_EQ(json::parse(fetch(missing).body), json({{"detail", "file unavailable"}}));
    EXPECT_EQ(json::parse(fetch(escaping).body), json({{"detail", "file unavailable"}}));

    // A media-server item has no file here.
    catalogue::Source jellyfin;
    jellyfin.name = "Jellyfin";
    jellyfin.kind = "jellyfin";
    jellyfin.url = "http://127.0.0.1:1";
    db.add(jellyfin);
    // The id of the committed source is taken from the first entry that commit returns.
    const int64_t library = db.commit().at(0);
    const RawResponse remote = fetch(add("item-123", "mkv", false, std::nullopt, library));
    EXPECT_EQ(remote.status, 404);
    EXPECT_EQ(json::parse(remote.body), json({{"detail", "file unavailable"}}));

    // A path id that is not a number fails validation with 422, and the error names the item_id
    // path parameter.
    const auto bad = vidloom::testing::api_call(server.port(), "GET", "/api/stream/abc");
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body["detail"][0]["loc"], json({"path", "item_id"}));
}

// The daemon's answer for a 1 GiB file in 1 MiB pieces of which the first `present` are there.
json downloading_torrent(int64_t present) {
    // 128 bytes hold 1024 bits, one per 1 MiB piece of a 1 GiB file.
    std::string bits(128, '\0');
    // Bits are set most significant first, so present = 10 gives byte 0 = 0xFF and byte 1 = 0xC0.
    for (int64_t i = 0; i < present; ++i) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    return json::array(
        {{{"hashString", "cafe01"},
          {"pieceSize", MiB},
          {"pieces", base64::encode(bits)},
          {"files", {{{"name", "Film/Film.mkv"}, {"length", GiB}, {"bytesCompleted", present * MiB}}}}}});
}

TEST_F(StreamApi, DownloadInProgressServesTheCompletePrefix) {
    // The daemon writes "<name>.part" until the file is complete; the item names the final file.
    make_file(media / "Film/Film.mkv.part", GiB, 10 * MiB);
    const int64_t id = add("Film/Film.mkv", "mkv", true, "cafe01");
    // The daemon reports the first 10 pieces, 10485760 bytes, even though the test wrote real
    // bytes up to the same point.
    set_torrents(downloading_torrent(10));

    const RawResponse open = fetch(id, "bytes=0-");
    EXPECT_EQ(open.status, 206);
    // An open range stops at the end of the present prefix, below the 32 MiB cap, while the total
    // still reports the full 1 GiB.
    EXPECT_EQ(open.header("Content-Range"), "bytes 0-10485759/1073741824");
    EXPECT_EQ(open.header("Content-Length"), "10485760");
    EXPECT_EQ(open.body, pattern(0, 10 * MiB));

    const RawResponse beyond = fetch(id, "bytes=20971520-");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */1073741824");
    // Refusals for a download carry the total size and, in X-Streamable-Bytes, how many bytes can
    // be served now.
    EXPECT_EQ(beyond.header("X-Streamable-Bytes"), "10485760");
    EXPECT_TRUE(beyond.body.empty());
    // A start exactly at the end of the prefix is also refused, because the prefix ends at byte
    // 10485759.
    EXPECT_EQ(fetch(id, "bytes=10485760-").status, 416);

    const RawResponse inside = fetch(id, "bytes=10485000-10486000");
    EXPECT_EQ(inside.status, 206);
    // A range that crosses the end of the prefix is clipped to it.
    EXPECT_EQ(inside.header("Content-Range"), "bytes 10485000-10485759/1073741824");

    const RawResponse whole = fetch(id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "10485760");
    EXPECT_EQ(whole.body, pattern(0, 10 * MiB));

    // The daemon was asked about this torrent only, once per GET.
    const auto calls = daemon.calls();
    // Five GETs were made above (the open range, the two refused ranges, the clipped range and the
    // plain GET), and each asked about the one hash.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0]["arguments"]["ids"], json({"cafe01"}));

    // HEAD asks nobody and gives the whole size.
    const RawResponse head = fetch(id, std::nullopt, "HEAD");
    EXPECT_EQ(head.header("Content-Length"), "1073741824");
    // The count is unchanged, so HEAD made no call to the daemon.
    EXPECT_EQ(daemon.calls().size(), 5u);

    // A daemon in trouble does not hold playback back: the file counts as there.
    set_torrents(json::array(), true);
    const RawResponse failing = fetch(id, "bytes=20971520-");
    EXPECT_EQ(failing.status, 206);
    // With no piece information, the 32 MiB cap applies as for a complete file: 54525951 -
    // 20971520 + 1 = 33554432.
    EXPECT_EQ(failing.header("Content-Range"), "bytes 20971520-54525951/1073741824");
    // A torrent the daemon no longer has: the whole file, too.
    set_torrents(json::array());
    EXPECT_EQ(fetch(id, "bytes=20971520-").status, 206);
    // Once every piece is there.
    set_torrents(downloading_torrent(1024));
    // With all 1024 pieces present, the last 24 bytes of the file can be served.
    EXPECT_EQ(fetch(id, "bytes=1073741800-").header("Content-Range"), "bytes 1073741800-1073741823/1073741824");
}

// Links in the server's descriptor table that point at `file`.
int open_descriptors(pid_t pid, const fs::path& file) {
    int count = 0;
    std::error_code ec;
    // If the directory cannot be listed, the error is swallowed and the count is 0. Links that
    // vanish before being read are skipped.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        const fs::path target = fs::read_symlink(entry.path(), link_error);
        if (!link_error && target == file) ++count;
    }
    return count;
}

// Polls up to 500 times at 20 ms intervals, about 10 seconds, because the server releases
// descriptors asynchronously.
bool wait_for_descriptors(pid_t pid, const fs::path& file, int expected) {
    for (int i = 0; i < 500; ++i) {
        if (open_descriptors(pid, file) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(StreamApi, FileIsClosedWhenTheClientGoesAway) {
    // The path is made canonical because descriptor links resolve to the real path, and a
    // non-canonical path would never compare equal.
    const fs::path file = fs::canonical(media.path()) / "long.mkv";
    make_file(file, 256 * MiB, MiB);
    const int64_t id = add("long.mkv", "mkv");
    {
        vidloom::testing::RawConnection connection(server.port());
        ASSERT_TRUE(connection.send(vidloom::testing::make_request("GET", "/api/stream/" + std::to_string(id))));
        EXPECT_GT(connection.read_some(64 * 1024), 0u);
        // The client reads no more: the transfer stalls with the file open.
        EXPECT_TRUE(wait_for_descriptors(server.pid(), file, 1));
    }
    EXPECT_TRUE(wait_for_descriptors(server.pid(), file, 0));
}

TEST_F(StreamApi, FileShrinkingDuringTheTransferEndsItShort) {
    const fs::path file = media / "shrinking.mkv";
    make_file(file, 256 * MiB, MiB);
    const int64_t id = add("shrinking.mkv", "mkv");
    vidloom::testing::RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(vidloom::testing::make_request("GET", "/api/stream/" + std::to_string(id))));
    EXPECT_GT(connection.read_some(64 * 1024), 0u);
    // The file now holds far fewer bytes than were announced for the whole transfer, so the server
    // cannot honour its Content-Length.
    fs::resize_file(file, 2 * MiB);
    // What arrives is far less than announced, and then the server closes the connection.
    const size_t received = connection.read_some(static_cast<size_t>(256 * MiB));
    EXPECT_LT(received, static_cast<size_t>(128 * MiB));
    // Closing the connection is how the client learns the body was cut short; a later request on
    // the same item must still succeed.
    EXPECT_TRUE(connection.wait_closed());
    // The server goes on serving.
    EXPECT_EQ(fetch(id, "bytes=0-9").status, 206);
}

}  // namespace
}  // namespace vidloom::api
