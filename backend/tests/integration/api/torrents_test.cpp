// The torrent list and add endpoints and the library sync they ask for: the real server against a local stand-in of
// the Transmission daemon, one that answers and one whose torrent details never come.
#include "api/torrents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_transmission.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::FakeTransmission;
using vidloom::testing::MiB;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// The daemon's list, and the summaries the server answers for it.
const json LIST = json::array({{{"id", 1}, {"name", "Heat"}, {"percentDone", 0.25}, {"status", 4}}});
const json LISTED = json::array({{{"id", 1},
                                  {"name", "Heat"},
                                  {"progress", 25.0},
                                  {"status", "downloading"},
                                  {"rate_down", 0},
                                  {"peers", 0},
                                  {"size", 0},
                                  {"eta", -1},
                                  {"download_dir", nullptr},
                                  {"main_file", nullptr},
                                  {"error", nullptr}}});
const json ADDED = {{"id", 1}, {"name", "Heat"}, {"hashString", "beef"}};

// The sync asks for the pieces of every torrent; the list does not.
bool asks_for_details(const std::string& method, const json& arguments) {
    if (method != "torrent-get") return false;
    const json fields = arguments.value("fields", json::array());
    return std::find(fields.begin(), fields.end(), "pieces") != fields.end();
}

class TorrentsApi : public ::testing::Test {
protected:
    ~TorrentsApi() override { release(); }

    void add_local_source() {
        auto db = vidloom::testing::open_server_catalogue(server.data_dir());
        catalogue::Source source;
        source.name = "Media";
        source.kind = "local";
        source.path = media.path().string();
        db.add(source);
        db.commit();
    }

    ApiAnswer call(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
        std::vector<std::string> headers;
        if (body) headers.push_back("Content-Type: application/json");
        return api_call(server.port(), method, target, body, headers);
    }

    json reply(const std::string& method, const json& arguments) {
        if (method == "torrent-add") return {{"torrent-added", ADDED}};
        if (!asks_for_details(method, arguments)) return {{"torrents", LIST}};
        {
            std::unique_lock lock(mutex);
            ++waiting;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return !hung; });
            --waiting;
        }
        return {
            {"torrents",
             json::array({{{"hashString", "beef"},
                           {"downloadDir", (media.path() / "downloads").string()},
                           {"files", {{{"name", "Heat.1995.mkv"}, {"length", 60 * MiB}, {"bytesCompleted", 0}}}}}})}};
    }

    void release() {
        {
            std::lock_guard lock(mutex);
            hung = false;
        }
        changed.notify_all();
    }

    TempDir media;
    std::mutex mutex;
    std::condition_variable changed;
    bool hung = false;  // the details hang until released
    int waiting = 0;    // calls inside the hang
    FakeTransmission daemon{
        [this](const std::string& method, const json& arguments) { return reply(method, arguments); }};
    ServerProcess server{{{"TRANSMISSION_URL", daemon.url()}}};
};

TEST_F(TorrentsApi, AnAddedDownloadIsInTheLibraryWhenTheAnswerComes) {
    add_local_source();
    const auto added = call("POST", "/api/torrents", json{{"magnet", "magnet:?xt=urn:btih:beef"}});
    ASSERT_EQ(added.status, 200) << added.raw.body;
    EXPECT_EQ(added.body, json({{"id", 1}, {"name", "Heat"}, {"hash", "beef"}}));
    // The forced sync ran before the answer: the listing that follows has the download.
    const auto movies = call("GET", "/api/library/movies");
    ASSERT_EQ(movies.status, 200);
    ASSERT_EQ(movies.body.size(), 1u) << movies.raw.body;
    EXPECT_EQ(movies.body[0]["torrent_hash"], "beef");
    EXPECT_EQ(movies.body[0]["downloading"], true);

    const auto listed = call("GET", "/api/torrents");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, LISTED);
}

TEST_F(TorrentsApi, ADaemonThatNeverSendsTheDetailsHoldsNoTorrentRequest) {
    {
        std::lock_guard lock(mutex);
        hung = true;
    }
    add_local_source();
    // Each answer comes while the sync it asked for is still inside the hung call.
    const auto added = call("POST", "/api/torrents", json{{"magnet", "magnet:?xt=urn:btih:beef"}});
    EXPECT_EQ(added.status, 200) << added.raw.body;
    EXPECT_EQ(added.body, json({{"id", 1}, {"name", "Heat"}, {"hash", "beef"}}));
    {
        std::lock_guard lock(mutex);
        EXPECT_GT(waiting, 0);
    }
    const auto listed = call("GET", "/api/torrents");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, LISTED);
    {
        std::lock_guard lock(mutex);
        EXPECT_GT(waiting, 0);
    }
    release();
    // Once the daemon answers, the sync brings the download in as it always did.
    bool synced = false;
    for (int i = 0; i < 200 && !synced; ++i) {
        const auto movies = call("GET", "/api/library/movies");
        synced = movies.status == 200 && movies.body.size() == 1 && movies.body[0]["torrent_hash"] == "beef";
        if (!synced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(synced);
}

}  // namespace
}  // namespace vidloom::api
