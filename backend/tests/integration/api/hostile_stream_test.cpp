// Hostile requests on the playback paths of the real server: odd Range and If-Range forms, a source deleted while
// its file streams, and sidecar subtitles of broken bytes or of hundreds of megabytes. Each load ends with the
// server's memory, threads, descriptors and children back at their level, and the server still answering.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/api_call.h"
#include "support/checks.h"
#include "support/local_source_server.h"
#include "support/remote_servers.h"
#include "support/resource_levels.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::levels_of;
using vidloom::testing::levels_return;
using vidloom::testing::MiB;
using vidloom::testing::RawResponse;
using vidloom::testing::TempDir;

// Byte i of every file here is i * 7 mod 251, so a misplaced range shows.
std::string hostile_pattern(int64_t offset, int64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    for (int64_t i = 0; i < length; ++i) out[static_cast<size_t>(i)] = static_cast<char>(((offset + i) * 7) % 251);
    return out;
}

// JSON refuses to write text that is not UTF-8.
bool hostile_is_utf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

class HostilePlayback : public ::testing::Test, protected testing::LocalSourceServer {
protected:
    // A file of `size` bytes, the pattern for its first `real` bytes and a hole after them, and its item.
    int64_t add_file(const std::string& rel_path, int64_t size, int64_t real) {
        const fs::path file = media / rel_path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << hostile_pattern(0, real);
        fs::resize_file(file, static_cast<uintmax_t>(size));
        catalogue::MediaItem m;
        m.rel_path = rel_path;
        m.container = "mkv";
        m.media_type = "movie";
        m.parsed_title = rel_path;
        return add_item(std::move(m));
    }

    RawResponse fetch(const std::string& target, const std::vector<std::string>& headers = {}) {
        auto raw =
            vidloom::testing::raw_exchange(server.port(), vidloom::testing::make_request("GET", target, headers));
        EXPECT_TRUE(raw.has_value()) << target;
        return raw.value_or(RawResponse{});
    }

    void expect_healthy() { EXPECT_EQ(api_call(server.port(), "GET", "/api/health").status, 200); }
};

TEST_F(HostilePlayback, RangeFormsAndIfRange) {
    const std::string target = "/api/stream/" + std::to_string(add_file("film.mkv", 1000, 1000));
    const std::string huge_digits(200, '9');
    struct Case {
        std::string range;
        std::optional<std::string> if_range;
        int status;
        int64_t start, end;  // the bytes sent, inclusive; for 416 unused
    };
    const Case cases[] = {
        // Suffix ranges, the shortest and longer than the file, also beyond any 64-bit number.
        {"bytes=-1", std::nullopt, 206, 999, 999},
        {"bytes=-1000", std::nullopt, 206, 0, 999},
        {"bytes=-18446744073709551616", std::nullopt, 206, 0, 999},
        {"bytes=-" + huge_digits, std::nullopt, 206, 0, 999},
        // Huge first and last positions.
        {"bytes=999-18446744073709551616", std::nullopt, 206, 999, 999},
        {"bytes=0-" + huge_digits, std::nullopt, 206, 0, 999},
        {"bytes=9223372036854775807-", std::nullopt, 416, 0, 0},
        {"bytes=9223372036854775807-9223372036854775807", std::nullopt, 416, 0, 0},
        {"bytes=" + huge_digits + "-", std::nullopt, 416, 0, 0},
        {"bytes=-9223372036854775808-", std::nullopt, 416, 0, 0},
        // Several ranges, overlapping or not, are one form this server does not serve.
        {"bytes=0-0,-1", std::nullopt, 416, 0, 0},
        {"bytes=0-10,5-15", std::nullopt, 416, 0, 0},
        {"bytes=5-15,0-10", std::nullopt, 416, 0, 0},
        {"bytes=0-999,0-999,0-999", std::nullopt, 416, 0, 0},
        // If-Range: no validator of this server can match, so the whole file comes instead of the range.
        {"bytes=0-9", "\"some-entity-tag\"", 200, 0, 999},
        {"bytes=0-9", "W/\"weak\"", 200, 0, 999},
        {"bytes=-5", "Wed, 21 Oct 2015 07:28:00 GMT", 200, 0, 999},
        {"bytes=100-50", "\"x\"", 200, 0, 999},
        {"", "\"x\"", 200, 0, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.substr(0, 60) + " / " + c.if_range.value_or("-"));
        std::vector<std::string> headers;
        if (!c.range.empty()) headers.push_back("Range: " + c.range);
        if (c.if_range) headers.push_back("If-Range: " + *c.if_range);
        const RawResponse r = fetch(target, headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 416) {
            EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"detail", "invalid range"}}));
            EXPECT_FALSE(r.header("Content-Range"));
            continue;
        }
        EXPECT_EQ(r.body, hostile_pattern(c.start, c.end - c.start + 1));
        if (c.status == 206) {
            EXPECT_EQ(r.header("Content-Range"),
                      "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
        } else {
            EXPECT_FALSE(r.header("Content-Range"));
        }
    }
    // The same forms many times over, from several clients at once. A first round brings the server's pools
    // (workers' catalogue connections and the like) to their working size; after the second everything is back.
    auto load = [&] {
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int t = 0; t < 6; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const Case& c = cases[static_cast<size_t>(t * 40 + i) % std::size(cases)];
                    std::vector<std::string> headers{"Range: " + c.range};
                    if (c.if_range) headers.push_back("If-Range: " + *c.if_range);
                    const auto r = vidloom::testing::raw_exchange(
                        server.port(), vidloom::testing::make_request("GET", target, headers));
                    if (r && r->status > 0) ++answered;
                }
            });
        }
        for (auto& client : clients) client.join();
        return answered.load();
    };
    EXPECT_EQ(load(), 240);
    const auto before = levels_of(server.pid());
    EXPECT_EQ(load(), 240);
    EXPECT_TRUE(levels_return(server.pid(), before));
    expect_healthy();
}

TEST_F(HostilePlayback, DeletingTheSourceWhileItsFileStreams) {
    const int64_t id = add_file("long.mkv", 256 * MiB, MiB);
    const int64_t other = add_file("short.mkv", 1000, 1000);
    EXPECT_EQ(fetch("/api/stream/" + std::to_string(other)).status, 200);  // the workers are running
    const auto before = levels_of(server.pid());

    std::vector<std::unique_ptr<vidloom::testing::RawConnection>> readers;
    for (const char* range : {"bytes=0-", "bytes=1000-", ""}) {
        auto& connection = readers.emplace_back(
            std::make_unique<vidloom::testing::RawConnection>(server.port(), std::chrono::seconds(2)));
        std::vector<std::string> headers;
        if (*range) headers.push_back(std::string("Range: ") + range);
        ASSERT_TRUE(
            connection->send(vidloom::testing::make_request("GET", "/api/stream/" + std::to_string(id), headers)));
        EXPECT_GT(connection->read_some(64 * 1024), 0u);
    }
    const auto deleted = api_call(server.port(), "DELETE", "/api/sources/" + std::to_string(source_id));
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, json({{"ok", true}}));

    // The transfers under way end, whole or cut short, and the server closes nothing it should keep.
    for (auto& connection : readers) connection->read_some(static_cast<size_t>(300 * MiB));
    readers.clear();
    const RawResponse gone = fetch("/api/stream/" + std::to_string(id), {"Range: bytes=0-9"});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(json::parse(gone.body, nullptr, false), json({{"detail", "item not found"}}));
    EXPECT_TRUE(levels_return(server.pid(), before));
    expect_healthy();
}

TEST_F(HostilePlayback, DeletingARemoteSourceWhileItsFileStreams) {
    // The same over WebDAV, whose bytes the server pulls piece by piece on a pool of its own.
    TempDir share;
    std::ofstream(share / "remote.mkv", std::ios::binary) << hostile_pattern(0, MiB);
    fs::resize_file(share / "remote.mkv", static_cast<uintmax_t>(128 * MiB));
    vidloom::testing::RcloneWebDav dav(share.path());
    catalogue::Source source;
    source.name = "NAS";
    source.kind = "webdav";
    source.path = "";
    source.url = dav.url();
    source.username = dav.user();
    source.password = dav.password();
    db.add(source);
    const int64_t remote = db.commit().at(0);
    catalogue::MediaItem m;
    m.source_id = remote;
    m.rel_path = "remote.mkv";
    m.container = "mkv";
    m.media_type = "movie";
    m.parsed_title = "Remote";
    db.add(m);
    const std::string target = "/api/stream/" + std::to_string(db.commit().at(0));

    const RawResponse first = fetch(target, {"Range: bytes=0-99999"});  // the pull pool is running
    ASSERT_EQ(first.status, 206);
    EXPECT_EQ(first.body, hostile_pattern(0, 100000));
    const auto before = levels_of(server.pid());
    std::vector<std::unique_ptr<vidloom::testing::RawConnection>> readers;
    for (const char* range : {"bytes=0-", "bytes=5000-", "bytes=-40000000"}) {
        auto& connection = readers.emplace_back(
            std::make_unique<vidloom::testing::RawConnection>(server.port(), std::chrono::seconds(2)));
        ASSERT_TRUE(connection->send(vidloom::testing::make_request("GET", target, {std::string("Range: ") + range})));
        EXPECT_GT(connection->read_some(64 * 1024), 0u);
    }
    EXPECT_EQ(api_call(server.port(), "DELETE", "/api/sources/" + std::to_string(remote)).status, 200);
    for (auto& connection : readers) connection->read_some(static_cast<size_t>(64 * MiB));
    readers.clear();
    EXPECT_EQ(fetch(target).status, 404);
    EXPECT_TRUE(levels_return(server.pid(), before));
    expect_healthy();
}

TEST_F(HostilePlayback, SidecarsOfBrokenBytesOrHugeSize) {
    const int64_t id = add_file("Film.mkv", 1000, 1000);
    // Bytes that are no UTF-8 at all, in a subtitle ffmpeg converts and in one that is served as it is.
    const std::string broken = "1\n00:00:01,000 --> 00:00:02,000\nbad \xff\xfe bytes \xc3\x28 here \xed\xa0\x80\n\n";
    std::ofstream(media / "Film.en.srt", std::ios::binary) << broken;
    std::ofstream(media / "Film.es.vtt", std::ios::binary)
        << "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nbad \xff\xfe bytes \xc0\xaf\n\n";
    // Hundreds of megabytes of sparse file: quick to make, no disk used.
    for (const char* name : {"Film.de.srt", "Film.fr.vtt"}) {
        std::ofstream(media / name, std::ios::binary) << "1\n00:00:01,000 --> 00:00:02,000\nhuge\n\n";
        fs::resize_file(media / name, static_cast<uintmax_t>(400 * MiB));
    }
    const std::string base = "/api/subtitles/" + std::to_string(id);
    const auto tracks = api_call(server.port(), "GET", base);
    ASSERT_EQ(tracks.status, 200);
    EXPECT_EQ(tracks.body.size(), 4u) << tracks.body.dump();
    const auto before = levels_of(server.pid());

    struct Case {
        const char* id;
        int status;
    };
    for (const Case& c : {Case{"ext:Film.en.srt", 200}, Case{"ext:Film.es.vtt", 200}, Case{"ext:Film.de.srt", 404},
                          Case{"ext:Film.fr.vtt", 404}}) {
        SCOPED_TRACE(c.id);
        for (int round = 0; round < 2; ++round) {  // the second round reads what the first left in the cache
            const auto r = api_call(server.port(), "GET", base + "/track.vtt?id=" + c.id);
            EXPECT_EQ(r.status, c.status);
            if (c.status == 404) {
                EXPECT_EQ(r.body, json({{"detail", "subtitle unavailable"}}));
            } else {
                // The cue keeps its text: a converted track has the stray bytes replaced, a .vtt goes byte for byte.
                EXPECT_TRUE(r.raw.body.starts_with("WEBVTT")) << r.raw.body;
                EXPECT_NE(r.raw.body.find("01.000 --> 00:"), std::string::npos) << r.raw.body;
                EXPECT_NE(r.raw.body.find("bytes"), std::string::npos) << r.raw.body;
                if (std::string_view(c.id).ends_with(".srt")) {
                    EXPECT_TRUE(hostile_is_utf8(r.raw.body)) << r.raw.body;
                    EXPECT_NE(r.raw.body.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos) << r.raw.body;
                }
            }
        }
    }
    // Nothing of the huge files was kept: the cache holds the two small tracks only.
    size_t cached_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(server.data_dir() / "subtitles"))
        if (entry.is_regular_file()) cached_bytes += static_cast<size_t>(entry.file_size());
    EXPECT_LT(cached_bytes, 4096u);
    EXPECT_TRUE(levels_return(server.pid(), before));
    expect_healthy();
}

}  // namespace
}  // namespace vidloom::api
