// Scrubber thumbnails with the real ffmpeg: from a local file, through this server's own stream endpoint, the
// cache, the extraction slots and the per-picture locks, and the endpoint's answers in process.
#include "api/thumb.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/app.h"
#include "sources/local.h"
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
using testing::is_jpeg;
using testing::media_fixtures;
using testing::read_file;
using testing::TempDir;

using vidloom::testing::script;

class ThumbApi : public ::testing::Test, protected testing::InProcessApp {
protected:
    ThumbApi() { fs::copy_file(media_fixtures().mkv_two_audio, media / "film.mkv"); }

    int64_t add_item(const std::string& rel_path, std::optional<std::string> stream_url = std::nullopt) {
        catalogue::MediaItem item;
        item.rel_path = rel_path;
        item.stream_url = std::move(stream_url);
        return InProcessApp::add_item(std::move(item));
    }
};

TEST_F(ThumbApi, ALocalFileIsExtractedOnceThenServedFromTheCache) {
    context();
    const int64_t id = add_item("film.mkv");
    const std::string path = "/api/thumb/" + std::to_string(id);
    const auto first = get(path, {{"t", "3"}, {"w", "120"}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.content_type, "image/jpeg");
    EXPECT_EQ(first.cache_control, "public, max-age=86400");
    EXPECT_TRUE(is_jpeg(first.body));
    const auto file = data / "thumbs" / std::to_string(id) / "5_120.jpg";
    EXPECT_EQ(read_file(file), first.body);
    EXPECT_EQ(get(path, {{"t", "3"}}).status, 200);  // the default width: another picture
    EXPECT_TRUE(fs::exists(data / "thumbs" / std::to_string(id) / "5_280.jpg"));

    // Times in one bucket share a picture; nothing but the file is looked at for it, so a cached picture of an item
    // since deleted is still served, even without ffmpeg.
    {
        auto db = context().catalogue->session();
        db.delete_item(id);
        db.commit();
    }
    EXPECT_EQ(get(path, {{"t", "7.4"}, {"w", "120"}}).body, first.body);
    EXPECT_EQ(get(path, {{"t", "2.5"}, {"w", "120"}}).status, 404);  // bucket 0: not cached, and no item
    EXPECT_EQ(get(path, {{"t", "2.5"}, {"w", "120"}}).json()["detail"], "item not found");
    reset_context();
    settings.ffmpeg_bin = (data / "no-ffmpeg").string();
    EXPECT_EQ(get(path, {{"t", "4"}, {"w", "120"}}).body, first.body);
    const auto miss = get(path, {{"t", "0"}, {"w", "120"}});
    EXPECT_EQ(miss.status, 503);
    EXPECT_EQ(miss.json()["detail"], "ffmpeg unavailable");
}

TEST_F(ThumbApi, BadQueriesAndFramesThatDoNotExist) {
    context();
    const std::string path = "/api/thumb/" + std::to_string(add_item("film.mkv"));
    for (const char* w : {"79", "641", "-1", "99999999999999999999", "wide", "120.5", ""}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(get(path, {{"w", w}}).status, 422);
    }
    for (const char* t : {"nan", "inf", "-inf", "soon", ""}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(get(path, {{"t", t}}).status, 422);
    }
    // A time after the end of the video (or far beyond any video) makes ffmpeg write no frame; nothing is cached.
    for (const char* t : {"60", "1e300"}) {
        SCOPED_TRACE(t);
        const auto late = get(path, {{"t", t}, {"w", "80"}});
        EXPECT_EQ(late.status, 500);
        EXPECT_EQ(late.json()["detail"], "thumbnail extraction produced no frame");
    }
    const auto dir = data / "thumbs" / path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(fs::is_empty(dir));
    // A negative time is the first picture.
    EXPECT_EQ(get(path, {{"t", "-3"}, {"w", "80"}}).status, 200);
    EXPECT_TRUE(fs::exists(dir / "0_80.jpg"));
}

TEST_F(ThumbApi, AStoredUrlCannotMakeFfmpegReadLocalFiles) {
    context();
    const std::string file = (media / "film.mkv").string();
    int n = 0;
    for (const std::string& url : {"file://" + file, file, "concat:" + file}) {
        SCOPED_TRACE(url);
        const auto a =
            get("/api/thumb/" + std::to_string(add_item("stored" + std::to_string(++n) + ".mkv", url)), {{"t", "0"}});
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.json()["detail"], "thumbnail extraction produced no frame");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The cache on its own.

class Thumbnails : public ::testing::Test {
protected:
    // Built on first use, after the test has set its options; tests call it from several threads at once.
    playback::ThumbnailCache& cache() {
        std::call_once(built_,
                       [this] { cache_ = std::make_unique<playback::ThumbnailCache>(data_ / "thumbs", options_); });
        return *cache_;
    }
    fs::path get(int64_t id, int64_t t, const playback::ThumbInput& input) {
        return cache().get(
            id, t, 80, [] { return true; }, [input] { return input; });
    }

    TempDir data_, tools_;
    playback::ThumbOptions options_;
    std::once_flag built_;
    std::unique_ptr<playback::ThumbnailCache> cache_;
};

// A source whose files have no path on this machine: ffmpeg has to read them through the stream endpoint.
class NoLocalPath : public sources::LocalSource {
public:
    using LocalSource::LocalSource;
    std::optional<std::string> local_path(const std::string&) override { return std::nullopt; }
};

TEST_F(Thumbnails, AFileWithoutLocalPathIsReadThroughTheServersOwnStream) {
    testing::LocalSourceServer served;
    fs::copy_file(media_fixtures().mkv_two_audio, served.media / "film.mkv");
    catalogue::MediaItem item;
    item.rel_path = "film.mkv";
    item.container = "mkv";
    item.id = served.add_item(item);

    NoLocalPath remote(served.media.path().string());
    const auto input = thumb_input(item, &remote, own_stream_url("127.0.0.1", served.server.port(), item.id));
    ASSERT_TRUE(input.is_url);
    const auto file = get(item.id, 5, input);
    EXPECT_TRUE(is_jpeg(read_file(file)));
    EXPECT_EQ(file, data_ / "thumbs" / std::to_string(item.id) / "5_80.jpg");
}

// A stand-in for ffmpeg that notes each run, waits until the test lets it go, then writes a picture.
struct GatedFfmpeg {
    explicit GatedFfmpeg(const TempDir& dir) : running(dir / "running"), runs(dir / "runs"), release(dir / "release") {
        fs::create_directories(running);
        path = script(dir, "ffmpeg",
                      "for last; do :; done\n: >" + running.string() + "/$$\necho $(ls " + running.string() +
                          " | wc -l) >>" + runs.string() + "\ni=0\nwhile [ ! -e " + release.string() +
                          " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nprintf "
                          "'\\377\\330\\377 picture' >\"$last\"\nrm " +
                          running.string() + "/$$");
    }
    size_t running_now() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(running), fs::directory_iterator()));
    }
    void wait_running(size_t count) const {
        testing::eventually([&] { return running_now() >= count; }, std::chrono::seconds(12));
        ASSERT_EQ(running_now(), count);
    }
    void open_gate() const { std::ofstream(release) << "go"; }

    fs::path running, runs, release, path;
};

TEST_F(Thumbnails, ThreeExtractionsAtOnceTheFourthWaitsOrGivesUp) {
    GatedFfmpeg ffmpeg(tools_);
    options_.ffmpeg = ffmpeg.path.string();
    options_.slot_wait = std::chrono::seconds(3);
    const playback::ThumbInput input{"/any/file.mkv", false};
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int64_t t : {0, 5, 10}) threads.emplace_back([&, t] { made += !get(1, t, input).empty(); });
    ffmpeg.wait_running(3);
    // Every slot is taken, and stays taken until the gate opens: a fourth picture gives up after its wait.
    try {
        get(1, 15, input);
        FAIL() << "a fourth extraction ran";
    } catch (const playback::ThumbError& e) {
        EXPECT_EQ(std::string(e.what()), "thumbnailer busy");
        EXPECT_EQ(e.kind(), ErrorKind::Unavailable);
    }
    EXPECT_EQ(ffmpeg.running_now(), 3u);
    // A fourth that is waiting when slots come free gets one.
    threads.emplace_back([&] { made += !get(1, 20, input).empty(); });
    ffmpeg.open_gate();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made.load(), 4);
    std::istringstream runs(read_file(ffmpeg.runs));
    int count = 0;
    for (int at_once; runs >> at_once; ++count) EXPECT_LE(at_once, 3);
    EXPECT_EQ(count, 4);
}

TEST_F(Thumbnails, TwoRequestsForOnePictureRunFfmpegOnce) {
    GatedFfmpeg ffmpeg(tools_);
    options_.ffmpeg = ffmpeg.path.string();
    const playback::ThumbInput input{"/any/file.mkv", false};
    fs::path first, second;
    std::thread a([&] { first = get(1, 5, input); });
    ffmpeg.wait_running(1);
    std::thread b([&] { second = get(1, 5, input); });
    // b found no picture and queued behind a's lock: it must not run ffmpeg once a has made the picture.
    EXPECT_TRUE(testing::eventually([&] { return cache().requests_in_flight() == 2; }));
    ffmpeg.open_gate();
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(read_file(ffmpeg.runs), "1\n");
    EXPECT_EQ(cache().in_flight(), 0u);  // nothing kept once the picture is made
    EXPECT_EQ(read_file(first), "\xFF\xD8\xFF picture");
}

TEST_F(Thumbnails, AnExtractionCutOffLeavesNothingCached) {
    options_.ffmpeg = script(tools_, "ffmpeg", "for last; do :; done\nprintf 'half a pic' >\"$last\"\nexec sleep 30");
    options_.extract_limit = std::chrono::milliseconds(300);
    try {
        get(1, 5, {"/any/file.mkv", false});
        FAIL() << "a hung extraction gave a picture";
    } catch (const playback::ThumbError& e) {
        EXPECT_EQ(std::string(e.what()), "thumbnail failed: ffmpeg timed out after 0.3 seconds");
    }
    EXPECT_TRUE(fs::is_empty(data_ / "thumbs" / "1"));
    EXPECT_EQ(cache().in_flight(), 0u);  // nor after a failure
    EXPECT_TRUE(testing::no_children_left());
}

}  // namespace
}  // namespace vidloom::api
