// /api/hls: a file a browser cannot play, transcoded by the real ffmpeg and played through the real server from
// its playlist to its last segment; and the endpoints' answers in process.
#include "api/hls.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "api/app.h"
#include "core/process.h"
#include "support/api_call.h"
#include "support/checks.h"
#include "support/in_process_app.h"
#include "support/local_source_server.h"
#include "support/media.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::RawResponse;
using testing::read_file;
using testing::ServerProcess;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> segment_lines(const std::string& playlist) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(playlist))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// Processes whose command line mentions `needle` (ffmpeg children of a server, by their output folder).
std::vector<pid_t> processes_mentioning(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The state letter and the parent of a process, from /proc; nothing when there is no such process.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid, std::string* name = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    if (name) *name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair{state, parent};
}

// The children of `parent` whose program is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string digits = entry.path().filename().string();
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string program;
        const auto found = state_and_parent(std::stoi(digits), &program);
        if (found && found->second == parent && program == name) out.push_back(std::stoi(digits));
    }
    return out;
}

// Gone, or dead and waiting only to be reaped by whoever inherited it.
bool ended(pid_t pid) {
    const auto found = state_and_parent(pid);
    return !found || found->first == 'Z' || found->first == 'X';
}

class HlsPlayback : public ::testing::Test, protected testing::LocalSourceServer {
protected:
    HlsPlayback() : LocalSourceServer(std::map<std::string, std::string>{{"OBREL_ACCESS_TOKEN", "se/cr+et"}}) {}

    void SetUp() override {
        fs::copy_file(media_fixtures().mkv_two_audio, media / "Film (2020).mkv");
        catalogue::MediaItem item;
        item.rel_path = "Film (2020).mkv";
        item.container = "mkv";
        item.media_type = "movie";
        item.parsed_title = "Film";
        id = std::to_string(add_item(std::move(item)));
    }

    RawResponse get(const std::string& target) {
        auto raw = testing::raw_exchange(server.port(), testing::make_request("GET", target));
        EXPECT_TRUE(raw.has_value()) << target;
        return raw.value_or(RawResponse{});
    }

    // The playlist, then every segment it lists, each checked to be a non-empty MPEG-TS answer.
    void play(const std::string& dir, const std::string& query = "") {
        SCOPED_TRACE(dir);
        const RawResponse playlist = get(dir + "/index.m3u8" + query);
        ASSERT_EQ(playlist.status, 200) << playlist.body;
        EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
        EXPECT_EQ(playlist.header("Cache-Control"), "no-store");
        const auto segments = segment_lines(playlist.body);
        ASSERT_FALSE(segments.empty()) << playlist.body;
        for (const auto& segment : segments) {
            SCOPED_TRACE(segment);
            // Relative to the playlist's URL: the same folder.
            const RawResponse answer = get(dir + "/" + segment);
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.header("Content-Type"), "video/mp2t");
            EXPECT_EQ(answer.header("Cache-Control"), "no-store");
            ASSERT_FALSE(answer.body.empty());
            EXPECT_EQ(answer.body[0], '\x47');  // MPEG-TS sync byte
        }
    }

    std::string id;
};

TEST_F(HlsPlayback, ABrowserIncompatibleFilePlaysFromPlaylistToLastSegment) {
    // The playback answer sends the player here.
    const auto decision = testing::api_call(server.port(), "GET", "/api/playback/" + id);
    ASSERT_EQ(decision.status, 200);
    EXPECT_EQ(decision.body["mode"], "hls");
    const std::string first = decision.body["hls_url"];
    EXPECT_EQ(first, "/api/hls/" + id + "/a0/o0/index.m3u8");
    play("/api/hls/" + id + "/a0/o0");
    // The second audio track from 4 s on, through the token a player puts in the query.
    const RawResponse tokened = get("/api/hls/" + id + "/a1/o4/index.m3u8?token=se%2Fcr%2Bet");
    ASSERT_EQ(tokened.status, 200);
    for (const auto& segment : segment_lines(tokened.body))
        EXPECT_EQ(segment.substr(segment.find('?')), "?token=se%2Fcr%2Bet") << tokened.body;
    play("/api/hls/" + id + "/a1/o4", "?token=se%2Fcr%2Bet");
    // Whatever a later request finds, the file's bytes as the transcode wrote them.
    const auto dir = server.data_dir() / "transcode" / (id + "_a0_o0");
    const RawResponse plain = get("/api/hls/" + id + "/a0/o0/index.m3u8");
    EXPECT_EQ(plain.body, read_file(dir / "index.m3u8"));

    // Shutdown stops every ffmpeg and removes what it wrote.
    EXPECT_EQ(server.terminate(), 0);
    EXPECT_TRUE(fs::is_empty(server.data_dir() / "transcode"));
    EXPECT_TRUE(processes_mentioning((server.data_dir() / "transcode").string()).empty());
}

TEST(HlsShutdown, AChildThatIgnoresTermIsKilledAndItsFilesRemoved) {
    TempDir tools;
    // Writes a playlist and a segment, then follows the playlist forever, deaf to SIGTERM (its command line names
    // the file, so it can be found).
    const auto stub = tools.write("ffmpeg", R"(#!/bin/sh
trap '' TERM
for last; do :; done
: >"$(dirname "$last")/seg00000.ts"
printf '#EXTM3U\n#EXTINF:4.0,\nseg00000.ts\n' >"$last"
exec tail -f "$last"
)");
    fs::permissions(stub, fs::perms::owner_all);
    testing::LocalSourceServer served({{"FFMPEG_BIN", stub.string()}});
    served.media.write("film.mkv", "bytes");
    catalogue::MediaItem item;
    item.rel_path = "film.mkv";
    item.container = "mkv";
    const std::string id = std::to_string(served.add_item(std::move(item)));
    ServerProcess& server = served.server;
    const auto answer = testing::api_call(server.port(), "GET", "/api/hls/" + id + "/a0/o0/index.m3u8");
    ASSERT_EQ(answer.status, 200);
    const auto transcode = server.data_dir() / "transcode";
    ASSERT_EQ(processes_mentioning(transcode.string()).size(), 1u);
    EXPECT_EQ(server.terminate(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(processes_mentioning(transcode.string()).empty());
    EXPECT_TRUE(fs::is_empty(transcode));
}

// ---------------------------------------------------------------------------------------------------------------
// In process.

class HlsApi : public ::testing::Test, protected testing::InProcessApp {
protected:
    HlsApi() {
        settings.transcode_preset = "ultrafast";
        fs::copy_file(media_fixtures().mkv_two_audio, media / "film.mkv");
        media.write("broken.mkv", "not a video");
    }

    std::string add_item(const std::string& rel_path, std::optional<int64_t> source = std::nullopt) {
        catalogue::MediaItem item;
        item.source_id = source.value_or(0);
        item.rel_path = rel_path;
        return std::to_string(InProcessApp::add_item(std::move(item)));
    }
};

TEST_F(HlsApi, RequestsThatNameNothingAnswerNotFoundWithoutLookingFurther) {
    context();
    const std::string id = add_item("film.mkv");
    const std::string base = "/api/hls/" + id;
    struct Case {
        std::string path;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {base + "/x0/o0/index.m3u8", 404, "not found"},
        {base + "/a-1/o0/index.m3u8", 404, "not found"},
        {base + "/a0/o-5/index.m3u8", 404, "not found"},
        {base + "/a0/o99999999999999999999/index.m3u8", 404, "not found"},
        {base + "/a0/o0/seg1.ts", 404, "not found"},
        {base + "/a0/o0/seg000001.ts", 404, "not found"},
        {base + "/a0/o0/..", 404, "not found"},
        {base + "/a0/o0/../../../../etc/passwd", 404, "not found"},
        {base + "/a0/o0/sub/seg00000.ts", 404, "not found"},
        {base + "/x0/o0/seg00000.ts", 404, "not found"},
        {base + "/a0/o0/seg00000.ts", 404, "no active transcode session"},
        {"/api/hls/999/a0/o0/index.m3u8", 404, "item not found"},
        {"/api/hls/999/a0/o0/seg00000.ts", 404, "no active transcode session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = get(c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.json()["detail"], c.detail) << a.body;
    }
    EXPECT_EQ(get("/api/hls/abc/a0/o0/index.m3u8").status, 422);
    EXPECT_EQ(get("/api/hls/abc/a0/o0/seg00000.ts").status, 422);
    // None of it started a transcode.
    EXPECT_TRUE(fs::is_empty(data / "transcode"));
    EXPECT_EQ(context().transcodes.size(), 0u);
}

TEST_F(HlsApi, PlaylistSegmentsAndTheirFailures) {
    context();
    const std::string id = add_item("film.mkv");
    const std::string base = "/api/hls/" + id + "/a0/o0/";
    const auto playlist = get(base + "index.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    const auto dir = data / "transcode" / (id + "_a0_o0");
    EXPECT_EQ(playlist.body, read_file(dir / "index.m3u8"));  // without a token, byte for byte
    const auto segment = get(base + "seg00000.ts");
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.content_type, "video/mp2t");
    EXPECT_EQ(segment.body, read_file(dir / "seg00000.ts"));
    EXPECT_EQ(get(base + "seg00099.ts").json()["detail"], "segment not ready");

    const auto broken = get("/api/hls/" + add_item("broken.mkv") + "/a0/o0/index.m3u8");
    EXPECT_EQ(broken.status, 500);
    const std::string detail = broken.json()["detail"];
    EXPECT_EQ(detail.rfind("ffmpeg failed: ", 0), 0u) << detail;
    EXPECT_NE(detail.find("Invalid data found"), std::string::npos) << detail;

    // A missing source; then the cap: two more keys stop the least recently used session, whose segments are gone.
    EXPECT_EQ(get("/api/hls/" + add_item("film.mkv", 4242) + "/a0/o0/index.m3u8").json()["detail"], "source not found");
    ASSERT_EQ(get("/api/hls/" + id + "/a1/o0/index.m3u8").status, 200);
    ASSERT_EQ(get("/api/hls/" + id + "/a0/o4/index.m3u8").status, 200);
    EXPECT_EQ(get(base + "seg00000.ts").json()["detail"], "no active transcode session");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(get(base + "index.m3u8").status, 200);  // the next playlist request starts it again
}

TEST_F(HlsApi, SeekingAndSwitchingAudioLeaveOneFfmpegAndTheRealStart) {
    // The real ffmpeg, made to read at four times the film's pace so that each copy is still running when the
    // player moves on, as a long film's would be.
    const auto wrapper = data.write("ffmpeg", "#!/bin/sh\nexec ffmpeg -readrate 4 \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    settings.ffmpeg_bin = wrapper.string();
    context();
    fs::copy_file(media_fixtures().mkv_keyframes, media / "keys.mkv");
    const std::string base = "/api/hls/" + add_item("keys.mkv");
    const auto transcode = (data / "transcode").string();
    const auto running = [&](const std::string& dir) {
        const auto all = processes_mentioning(transcode);
        const auto here = processes_mentioning(transcode + "/" + dir.substr(dir.rfind('/') + 1));
        return std::make_pair(all.size(), here.size());
    };

    struct Step {
        std::string release;  // the session the player lets go of first, if any
        std::string play;
        std::string start;  // the X-Media-Start the playlist answers: a keyframe every 2.5 s
    };
    const std::string id = base.substr(base.rfind('/') + 1);
    const Step steps[] = {
        {"", "/a0/o0", "0.000"},
        {"/a0/o0", "/a0/o7", "5.0"},  // a seek: the copy starts at the keyframe at 5 s
        {"/a0/o7", "/a1/o7", "5.0"},  // another audio track at the same place
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.play);
        if (!step.release.empty()) {
            const auto released = send("DELETE", base + step.release);
            EXPECT_EQ(released.status, 200) << released.body;
            EXPECT_FALSE(
                fs::exists(data / "transcode" / (id + "_" + step.release.substr(1, 2) + "_" + step.release.substr(4))));
        }
        const auto playlist = get(base + step.play + "/index.m3u8");
        ASSERT_EQ(playlist.status, 200) << playlist.body;
        EXPECT_EQ(playlist.headers.value(MEDIA_START_HEADER).substr(0, step.start.size()), step.start);
        EXPECT_EQ(get(base + step.play + "/seg00000.ts").status, 200);
        // One ffmpeg for the viewer, and it is this session's.
        const std::string dir = id + "_" + step.play.substr(1, 2) + "_" + step.play.substr(4);
        EXPECT_EQ(running(dir), std::make_pair(size_t{1}, size_t{1}));
    }
    EXPECT_EQ(send("DELETE", base + "/a1/o7").status, 200);
    EXPECT_EQ(running("x").first, 0u);
    EXPECT_TRUE(fs::is_empty(data / "transcode"));
    const auto again = send("DELETE", base + "/a1/o7");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json()["detail"], "no active transcode session");
    EXPECT_EQ(send("DELETE", base + "/a1/x7").json()["detail"], "not found");
    EXPECT_EQ(get(base + "/a1/o7/seg00000.ts").json()["detail"], "no active transcode session");
}

// Whose fault a failed playlist is: the player's for an offset past the end (416), the transcode's lateness for no
// output in time (504), a file that is gone (404); the legacy setting brings back the earlier answers.
TEST_F(HlsApi, FailuresSayWhoseFaultTheyAreUnlessTheLegacyAnswersAreAsked) {
    const auto slow = testing::script(data, "slow-ffmpeg", "exec sleep 30");
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "current");
        context().transcodes.stop_all();
        reset_context();
        settings.legacy_error_statuses = legacy;
        settings.ffmpeg_bin = "ffmpeg";
        settings.transcode_wait_seconds = 25;
        const std::string film = "/api/hls/" + add_item("film.mkv");
        const auto past_end = get(film + "/a0/o600/index.m3u8");
        EXPECT_EQ(past_end.status, legacy ? 200 : 416) << past_end.body;
        if (!legacy) {
            EXPECT_EQ(past_end.json()["detail"], "offset is past the end of the item");
        }
        EXPECT_EQ(get(film + "/a0/o2/index.m3u8").status, 200);  // inside the film
        const auto gone = get("/api/hls/" + add_item("gone.mkv") + "/a0/o0/index.m3u8");
        EXPECT_EQ(gone.status, legacy ? 500 : 404) << gone.body;

        settings.ffmpeg_bin = slow.string();
        settings.transcode_wait_seconds = 0.3;
        reset_context();
        const auto late = get("/api/hls/" + add_item("film.mkv") + "/a0/o0/index.m3u8");
        EXPECT_EQ(late.status, legacy ? 500 : 504) << late.body;
        EXPECT_EQ(late.json()["detail"], "transcode did not produce output in time");
    }
    context().transcodes.stop_all();
    EXPECT_TRUE(testing::no_children_left());
}

TEST_F(HlsApi, WithoutFfmpegEveryPlaylistAnswers503) {
    settings.ffmpeg_bin = (data / "no-ffmpeg").string();
    context();
    const std::string id = add_item("film.mkv");
    for (const std::string& path : {"/api/hls/" + id + "/a0/o0/index.m3u8", "/api/hls/" + id + "/x0/o0/index.m3u8",
                                    std::string("/api/hls/999/a0/o0/index.m3u8")}) {
        SCOPED_TRACE(path);
        const auto a = get(path);
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.json()["detail"], "ffmpeg not installed on the server");
    }
    EXPECT_EQ(get("/api/hls/" + id + "/a0/o0/seg00000.ts").json()["detail"], "no active transcode session");
}

// Each player that waits for a first segment holds a request worker; past a quarter of the workers, the next one
// is told to come back shortly, and nothing is started for it.
TEST_F(HlsApi, PlayersWaitingForAFirstSegmentNeverTakeEveryWorker) {
    // Notes that it started, and writes its first segment only once the test lets it.
    settings.ffmpeg_bin = testing::script(data, "gated-ffmpeg", R"sh(for last; do :; done
dir=$(dirname "$last")
: >"$dir/../started-$(basename "$dir")"
while [ ! -e "$dir/../go" ]; do sleep 0.02; done
: >"$dir/seg00000.ts"
printf '#EXTM3U\n#EXTINF:4.0,\nseg00000.ts\n' >"$last"
exec sleep 30)sh")
                              .string();
    settings.workers = 4;  // one request may wait
    context();
    const std::string base = "/api/hls/" + add_item("film.mkv");
    const auto transcode = data / "transcode";
    auto first = std::async(std::launch::async, [&] { return get(base + "/a0/o0/index.m3u8"); });
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
        started = fs::exists(transcode / ("started-" + base.substr(9) + "_a0_o0"));
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started);

    const auto refused = get(base + "/a1/o0/index.m3u8");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json()["detail"], "too many players are waiting for a transcode to start; try again shortly");
    EXPECT_EQ(refused.headers.value("Retry-After"), "2");
    EXPECT_EQ(context().transcodes.size(), 1u);  // no transcode for it

    data.write("transcode/go");
    EXPECT_EQ(first.get().status, 200);
    // The place is free again; a player with a segment ready waits for nothing and takes no place.
    EXPECT_EQ(get(base + "/a1/o0/index.m3u8").status, 200);
    EXPECT_EQ(get(base + "/a0/o0/index.m3u8").status, 200);
    context().transcodes.stop_all();
}

// A server killed outright (SIGKILL: no shutdown runs) leaves no encoder behind: the kernel ends its children.
TEST(HlsServerKilled, NoEncoderOutlivesIt) {
    testing::LocalSourceServer served;
    // Ten minutes of a picture no browser shows: the transcode is still encoding, or paused ahead of playback,
    // when the server dies.
    const auto film = served.media.path() / "long.avi";
    process::RunOptions generate;
    generate.timeout = std::chrono::seconds(120);
    ASSERT_TRUE(process::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                              "-t", "600", "-c:v", "mpeg4", film.string()},
                             generate)
                    .ok());
    catalogue::MediaItem item;
    item.rel_path = "long.avi";
    item.container = "avi";
    const std::string id = std::to_string(served.add_item(std::move(item)));
    ServerProcess& server = served.server;
    ASSERT_EQ(testing::api_call(server.port(), "GET", "/api/hls/" + id + "/a0/o0/index.m3u8").status, 200);
    const auto encoders = children_named(server.pid(), "ffmpeg");
    ASSERT_EQ(encoders.size(), 1u);

    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ended(encoders[0]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(encoders[0]));
}

}  // namespace
}  // namespace vidloom::api
