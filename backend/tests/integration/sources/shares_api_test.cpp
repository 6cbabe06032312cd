// SMB and NFS sources over the API of the real server: created, tested, scanned, streamed by ranges and their
// sidecar subtitles read, against a real smbd on loopback and a stand-in NFS mount tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_http.h"
#include "support/fake_mount.h"
#include "support/http_client.h"
#include "support/media.h"
#include "support/server_process.h"
#include "support/smb_server.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::pattern_bytes;
using vidloom::testing::RawConnection;
using vidloom::testing::RawResponse;
using vidloom::testing::scan_and_wait;
using vidloom::testing::ServerProcess;
using vidloom::testing::SmbServer;
using vidloom::testing::TempDir;
using vidloom::testing::wait_for_scan;

using vidloom::testing::MiB;

// A single SubRip cue from 0.5 s to 1.5 s. The subtitle checks later expect it back as WebVTT,
// with a dot before the milliseconds and no hour field.
const char* const SRT = "1\n00:00:00,500 --> 00:00:01,500\nHello from the share\n";

// rel_path → item id, after a scan.
std::map<std::string, int64_t> scanned_items(const ServerProcess& server, int64_t source_id) {
    // Starts a scan and waits for it to finish. The state check is non-fatal, so a failed scan
    // still returns whatever the catalogue holds.
    const json status = scan_and_wait(server.port(), source_id);
    EXPECT_EQ(status["state"], "done") << status.dump();
    std::map<std::string, int64_t> out;
    // Reads the server's own catalogue from its data folder instead of going through the API. The
    // keys are relative to the source's path: with path "Library", a file at "Library/Show/x.mp4"
    // appears as "Show/x.mp4".
    auto db = vidloom::testing::open_server_catalogue(server.data_dir());
    for (const auto& item : db.items_of_source(source_id)) out.emplace(item.rel_path, item.id);
    return out;
}

// Sends a raw GET to the stream endpoint, adding a Range header only when one is given. The raw
// exchange keeps the status, headers and body exactly as the server sent them.
RawResponse fetch(const ServerProcess& server, int64_t id, const std::optional<std::string>& range = std::nullopt) {
    std::vector<std::string> headers;
    if (range) headers.push_back("Range: " + *range);
    auto raw = vidloom::testing::raw_exchange(
        server.port(), vidloom::testing::make_request("GET", "/api/stream/" + std::to_string(id), headers));
    EXPECT_TRUE(raw.has_value());
    // If the exchange fails, the failure is recorded and an empty response is returned. The
    // caller's status check then fails instead of the test crashing on an empty optional.
    return raw.value_or(RawResponse{});
}

// Each test gets its own smbd and its own server process, with HOME set to a fresh temporary
// folder. Members are destroyed in reverse order of declaration: server first, then smb, and home
// last.
class SmbApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SmbServer::available()) GTEST_SKIP() << "smbd needs root and the samba package";
        smb = std::make_unique<SmbServer>();
        server = std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"HOME", home.path().string()}});
    }

    // Fills in name, kind, host and port, overwriting any the caller gave, so each test passes
    // only share, path and credentials. It returns 0 when the answer has no id, and the status
    // failure is already recorded.
    int64_t create(json body) {
        body["name"] = "NAS";
        body["kind"] = "smb";
        body["host"] = "127.0.0.1";
        body["port"] = smb->port();
        const ApiAnswer created = api_call(server->port(), "POST", "/api/sources", body);
        EXPECT_EQ(created.status, 200) << created.body.dump();
        return created.body.value("id", int64_t{0});
    }

    // Returns only the body, without checking the status. Success arrives as {"ok": true,
    // "message"} and failure as {"ok": false, "error"}, so the tests compare the whole object.
    json test_source(int64_t id) {
        return api_call(server->port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body;
    }

    TempDir home;
    std::unique_ptr<SmbServer> smb;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(SmbApi, ScanStreamAndSidecarSubtitlesFromAUserShare) {
    // 5 MiB + 3 bytes, which is 5242883. It is not a whole number of MiB, so the range ends below
    // fall on odd offsets.
    const std::string film = pattern_bytes(0, 5 * MiB + 3);
    smb->write("media", "Library/Heat (1995)/Heat.1995.1080p.mkv", film);
    smb->write("media", "Library/Heat (1995)/Heat.1995.1080p.en.srt", SRT);
    smb->write("media", "Library/Show/Season 1/Show.S01E01.mp4", "episode");
    // A file under a dot folder. Together with the .srt file, this is why four files written give
    // two scanned items.
    smb->write("media", "Library/.trash/Old.mkv", "hidden");

    const int64_t id = create(
        {{"path", "Library"}, {"smb_share", "media"}, {"username", SmbServer::USER}, {"password", smb->password()}});
    const json tested = test_source(id);
    // "3 entries" counts the names in the Library folder: "Heat (1995)", "Show" and ".trash". The
    // hidden folder is counted here, even though the scan leaves it out.
    EXPECT_EQ(tested, json({{"ok", true}, {"message", "OK — connected to //127.0.0.1/media, 3 entries"}}));
    // The password never comes back.
    const ApiAnswer listed = api_call(server->port(), "GET", "/api/sources");
    // The password must not appear anywhere in the raw listing, including in fields the JSON parse
    // would not look at.
    EXPECT_EQ(listed.raw.body.find(smb->password()), std::string::npos);

    const auto items = scanned_items(*server, id);
    ASSERT_EQ(items.size(), 2u);
    // The key has lost its "Library/" prefix because the source's path is "Library".
    const int64_t heat = items.at("Heat (1995)/Heat.1995.1080p.mkv");
    EXPECT_TRUE(items.count("Show/Season 1/Show.S01E01.mp4"));

    const RawResponse whole = fetch(*server, heat);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(film.size()));
    EXPECT_TRUE(whole.body == film);
    struct Case {
        const char* range;
        int64_t start, end;
    };
    // Covers three Range forms. "bytes=-1000" is a suffix: the last 1000 bytes of 5242883, so
    // 5241883 to 5242882. "bytes=4194300-" is open-ended, so 4194300 to 5242882; it starts 4 bytes
    // before the 4 MiB mark and crosses it.
    for (const Case& c : {Case{"bytes=100-199", 100, 199}, Case{"bytes=-1000", 5 * MiB + 3 - 1000, 5 * MiB + 2},
                          Case{"bytes=4194300-", 4194300, 5 * MiB + 2}}) {
        SCOPED_TRACE(c.range);
        const RawResponse r = fetch(*server, heat, c.range);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.header("Content-Range"),
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" + std::to_string(film.size()));
        // The range is inclusive, so the length is end - start + 1. For example, 100-199 gives 100
        // bytes.
        EXPECT_TRUE(r.body == film.substr(c.start, c.end - c.start + 1));
    }

    const ApiAnswer subtitles = api_call(server->port(), "GET", "/api/subtitles/" + std::to_string(heat));
    ASSERT_EQ(subtitles.status, 200) << subtitles.raw.body;
    ASSERT_FALSE(subtitles.body.empty());
    // A sidecar track's id is "ext:" followed by the subtitle file's name in the video's folder.
    EXPECT_EQ(subtitles.body[0]["id"], "ext:Heat.1995.1080p.en.srt");
    const ApiAnswer vtt = api_call(
        server->port(), "GET", "/api/subtitles/" + std::to_string(heat) + "/track.vtt?id=ext:Heat.1995.1080p.en.srt");
    EXPECT_EQ(vtt.status, 200);
    EXPECT_NE(vtt.raw.body.find("00:00.500 --> 00:01.500\nHello from the share"), std::string::npos) << vtt.raw.body;

    // Deleted on the share after the scan: the file is unavailable, nothing more.
    fs::remove(smb->folder("media") / "Library/Show/Season 1/Show.S01E01.mp4");
    // Uses the id saved before the deletion. A missing file gives 404 "file unavailable", while a
    // share that cannot be reached gives 503, as the test further down shows.
    const RawResponse gone = fetch(*server, items.at("Show/Season 1/Show.S01E01.mp4"));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(json::parse(gone.body, nullptr, false), json({{"detail", "file unavailable"}}));
    // The HLS playlist path reports the vanished file with the same 404 and detail as the plain
    // stream.
    const ApiAnswer gone_hls =
        api_call(server->port(), "GET",
                 "/api/hls/" + std::to_string(items.at("Show/Season 1/Show.S01E01.mp4")) + "/a0/o0/index.m3u8");
    EXPECT_EQ(gone_hls.status, 404);
    EXPECT_EQ(gone_hls.body, json({{"detail", "file unavailable"}}));
}

TEST_F(SmbApi, APlayableFileIsProbedThroughItsStream) {
    // No local path: the codec probe reads the file's beginning from the share through a pipe.
    const std::string film = vidloom::testing::read_file(vidloom::testing::media_fixtures().mp4_h264_aac);
    // A real H.264/AAC MP4 from the media fixtures, so the probe finds codecs it can name.
    smb->write("media", "Good Film (2001).mp4", film);
    const int64_t id =
        create({{"path", ""}, {"smb_share", "media"}, {"username", SmbServer::USER}, {"password", smb->password()}});
    const auto items = scanned_items(*server, id);
    ASSERT_EQ(items.size(), 1u);
    const int64_t item = items.begin()->second;
    const ApiAnswer answer = api_call(server->port(), "GET", "/api/playback/" + std::to_string(item));
    ASSERT_EQ(answer.status, 200) << answer.raw.body;
    // Direct mode and both codec names come from probing bytes read over SMB, since the source has
    // no local path.
    EXPECT_EQ(answer.body["mode"], "direct") << answer.body.dump();
    EXPECT_EQ(answer.body["video_codec"], "h264");
    EXPECT_EQ(answer.body["audio_codec"], "aac");
    EXPECT_TRUE(fetch(*server, item).body == film);
}

TEST_F(SmbApi, GuestShareAndRefusedLogins) {
    smb->write("public", "Open Film (2020).mkv", "guest film");
    // No username or password: the source logs in as a guest, which the "public" share accepts.
    const int64_t guest = create({{"path", ""}, {"smb_share", "public"}});
    EXPECT_EQ(test_source(guest)["message"], "OK — connected to //127.0.0.1/public, 1 entries");
    const auto items = scanned_items(*server, guest);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(fetch(*server, items.begin()->second).body, "guest film");

    // The same credential-less login against "media", a share that needs a user, is refused with
    // advice to add credentials.
    const int64_t refused_guest = create({{"path", ""}, {"smb_share", "media"}});
    EXPECT_EQ(test_source(refused_guest),
              json({{"ok", false},
                    {"error",
                     "Could not connect to 127.0.0.1: anonymous and guest access were both rejected. Add a username "
                     "and password to this source. (Permission denied)"}}));
    const int64_t wrong =
        create({{"path", ""}, {"smb_share", "media"}, {"username", SmbServer::USER}, {"password", "wrong-password"}});
    EXPECT_EQ(test_source(wrong),
              json({{"ok", false}, {"error", "SMB connection to 127.0.0.1 failed: Permission denied"}}));

    // A scan of a source that cannot log in fails with the same words and deletes nothing.
    EXPECT_EQ(api_call(server->port(), "POST", "/api/sources/" + std::to_string(wrong) + "/scan").status, 200);
    const json status = wait_for_scan(server->port(), wrong);
    EXPECT_EQ(status["state"], "error") << status.dump();
    EXPECT_NE(status.dump().find("SMB connection to 127.0.0.1 failed: Permission denied"), std::string::npos)
        << status.dump();
}

TEST_F(SmbApi, AShareThatGoesAwayMidReadEndsThatTransferOnly) {
    // 64 MiB is large enough that the transfer is still under way when the share is stopped.
    const std::string film = pattern_bytes(0, 64 * MiB);
    smb->write("media", "Films/Long.Film.2001.mkv", film);
    const int64_t id =
        create({{"path", ""}, {"smb_share", "media"}, {"username", SmbServer::USER}, {"password", smb->password()}});
    const auto items = scanned_items(*server, id);
    ASSERT_EQ(items.size(), 1u);
    const int64_t item = items.begin()->second;

    RawConnection reading(server->port());
    // 67108863 is 64 × 1048576 − 1, so this range asks for the whole file.
    ASSERT_TRUE(reading.send(
        vidloom::testing::make_request("GET", "/api/stream/" + std::to_string(item), {"Range: bytes=0-67108863"})));
    // Reading the first MiB before stopping smbd makes sure the transfer is already streaming when
    // the share goes away.
    EXPECT_EQ(reading.read_some(MiB), static_cast<size_t>(MiB));
    smb->stop();
    // The answer stops short: the connection closes before 64 MiB have come.
    size_t received = MiB;
    // read_some returns 0 once the connection is closed, which ends the loop. received then holds
    // everything that arrived.
    for (size_t got; (got = reading.read_some(4 * MiB)) > 0;) received += got;
    EXPECT_LT(received, static_cast<size_t>(64 * MiB));

    // The server carries on. While the share is away the file cannot be reached, which is no fault of the
    // client's: 503 with the share's reason, for the stream and for a transcode alike. Readable once it is back.
    EXPECT_EQ(api_call(server->port(), "GET", "/api/health").status, 200);
    const RawResponse away = fetch(*server, item, "bytes=0-99");
    EXPECT_EQ(away.status, 503);
    const json reason = json::parse(away.body, nullptr, false);
    ASSERT_TRUE(reason.is_object() && reason["detail"].is_string()) << away.body;
    // The reason names the file, but must not leak the password.
    EXPECT_NE(reason["detail"].get<std::string>().find("Long.Film.2001.mkv"), std::string::npos) << away.body;
    EXPECT_EQ(away.body.find(smb->password()), std::string::npos);
    const ApiAnswer hls = api_call(server->port(), "GET", "/api/hls/" + std::to_string(item) + "/a0/o0/index.m3u8");
    EXPECT_EQ(hls.status, 503) << hls.raw.body;
    // Restarting smbd is enough. The same server process reads the file again, with no new source
    // and no rescan.
    smb->start();
    const RawResponse back = fetch(*server, item, "bytes=1000-1099");
    EXPECT_EQ(back.status, 206);
    // 100 bytes starting at offset 1000, matching the inclusive range 1000-1099.
    EXPECT_TRUE(back.body == film.substr(1000, 100));
}

TEST(NfsApi, CreatedTestedScannedAndStreamedFromTheMount) {
    vidloom::testing::FakeNfsMount fake;
    const std::string film = pattern_bytes(0, 3 * MiB);
    fake.exported().write("Films/Heat (1995)/Heat.1995.mkv", film);
    fake.exported().write("Films/Heat (1995)/Heat.1995.en.srt", SRT);
    // "Other" lies outside the source's "Films" path, so the scan must not include it.
    fake.exported().write("Other/Elsewhere.mkv", "not below the root");
    ServerProcess server(fake.environment());

    const ApiAnswer created = api_call(server.port(), "POST", "/api/sources",
                                       json{{"name", "NAS"},
                                            {"kind", "nfs"},
                                            {"host", "nas"},
                                            {"path", "Films"},
                                            {"config", R"({"export": "/volume1/video"})"}});
    ASSERT_EQ(created.status, 200) << created.body.dump();
    const int64_t id = created.body["id"];
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body,
              json({{"ok", true}, {"message", "mounted nas:/volume1/video — 1 files visible"}}));
    ASSERT_EQ(fake.mounts().size(), 1u);
    // The mount point lives under the server's data folder. Its name is host and export joined,
    // with each slash becoming "_": "nas" and "/volume1/video" give "nas_volume1_video".
    // weakly_canonical resolves any symlinks in the data folder path, so the comparison sees the
    // same path the tool was given.
    const fs::path point = fs::weakly_canonical(server.data_dir()) / "mounts/nas_volume1_video";
    // A read-only, soft, interruptible mount of host:export, with the exact arguments passed to
    // the tool.
    EXPECT_EQ(fake.mounts()[0], (std::vector<std::string>{"mount", "-t", "nfs", "-o", "ro,soft,intr",
                                                          "nas:/volume1/video", point.string()}));

    const auto items = scanned_items(server, id);
    ASSERT_EQ(items.size(), 1u);
    const int64_t heat = items.at("Heat (1995)/Heat.1995.mkv");
    // 1048576 is exactly 1 MiB, so this compares 100 bytes starting at offset MiB.
    const RawResponse part = fetch(server, heat, "bytes=1048576-1048675");
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == film.substr(MiB, 100));
    // Range requests of a mounted export run no mount tool, not even to list the table.
    const size_t listed = fake.listings();
    // A first-bytes range, a suffix range and an open-ended range starting at 2 MiB.
    for (const char* range : {"bytes=0-99", "bytes=-100", "bytes=2097152-"}) {
        SCOPED_TRACE(range);
        EXPECT_EQ(fetch(server, heat, range).status, 206);
    }
    EXPECT_EQ(fake.listings(), listed);
    const ApiAnswer subtitles = api_call(server.port(), "GET", "/api/subtitles/" + std::to_string(heat));
    ASSERT_EQ(subtitles.status, 200);
    ASSERT_FALSE(subtitles.body.empty());
    EXPECT_EQ(subtitles.body[0]["id"], "ext:Heat.1995.en.srt");
    EXPECT_EQ(fake.mounts().size(), 1u);  // mounted once, found again by every later request
}

}  // namespace
}  // namespace vidloom::api
