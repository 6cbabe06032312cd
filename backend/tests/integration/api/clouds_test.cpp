// Cloud drives over the API: the real server against a fake OpenList bridge whose "/dav" export is a real rclone
// WebDAV server, so that a drive added in one step is scanned and streamed through the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "catalogue/sqlite.h"
#include "support/api_call.h"
#include "support/fake_openlist.h"
#include "support/media.h"
#include "support/remote_servers.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::FakeOpenList;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;
using vidloom::testing::wait_for_scan;

// The server reaches the bridge through these variables; the URL gets a trailing slash.
std::map<std::string, std::string> bridge_env(const FakeOpenList& bridge) {
    return {{"OPENLIST_URL", bridge.url() + "/"},
            {"OPENLIST_USERNAME", bridge.username()},
            {"OPENLIST_PASSWORD", bridge.password()}};
}

ApiAnswer call(const ServerProcess& server, const std::string& method, const std::string& target,
               const std::optional<json>& body = std::nullopt) {
    return api_call(server.port(), method, target, body);
}

// Source id → its path, and rel_path → (source id, item id), from the catalogue.
std::map<int64_t, std::string> source_paths(const ServerProcess& server) {
    std::map<int64_t, std::string> out;
    for (const auto& source : call(server, "GET", "/api/sources").body) {
        out[source["id"].get<int64_t>()] = source["path"].get<std::string>();
    }
    return out;
}

// Reads the catalogue file directly instead of going through the API. Keys are rel_path, so a path
// found under two sources keeps only the entry from the source visited last.
std::map<std::string, std::pair<int64_t, int64_t>> items(const ServerProcess& server) {
    auto db = vidloom::testing::open_server_catalogue(server.data_dir());
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& source : db.sources()) {
        for (const auto& item : db.items_of_source(source.id)) out[item.rel_path] = {source.id, item.id};
    }
    return out;
}

TEST(CloudsApi, ADriveIsMountedScannedListedAndRemovedWithItsSources) {
    TempDir dir;
    const fs::path share = dir / "exported";
    const std::string film = "Films/Fixture (2020).mp4";
    fs::create_directories(share / "my-drive" / "Films");
    fs::copy_file(vidloom::testing::media_fixtures().mp4_h264_aac, share / "my-drive" / film);
    // A second drive folder with a file that is not real media. The second mount, named My Drive
    // 2, lands on this folder.
    dir.write("exported/my-drive-2/Other.Film.2019.mkv", "not really a film");
    const std::string content = vidloom::testing::read_file(share / "my-drive" / film);

    FakeOpenList bridge;
    // The WebDAV server checks the bridge's own credentials under /dav. The bridge forwards its
    // /dav there, so sources that point at the bridge's /dav reach these files.
    vidloom::testing::RcloneWebDav dav(share,
                                       {.user = bridge.username(), .password = bridge.password(), .base_path = "/dav"});
    bridge.forward_dav_to(dav.url());
    ServerProcess server(bridge_env(bridge));

    // Empty and null fields go out with the token. The stored addition below keeps the token,
    // drops client_id and scope, and adds root_folder_id as empty.
    auto added = call(server, "POST", "/api/clouds",
                      json{{"provider", "google_drive"},
                           {"name", "My Drive"},
                           {"fields", {{"refresh_token", "rt-secret-9"}, {"client_id", ""}, {"scope", nullptr}}}});
    ASSERT_EQ(added.status, 200) << added.raw.body;
    // The first mount on a fresh bridge gets id 1.
    EXPECT_EQ(added.body["mount_id"], 1);
    const json& source = added.body["source"];
    EXPECT_EQ(source["name"], "My Drive");
    EXPECT_EQ(source["kind"], "webdav");
    EXPECT_EQ(source["url"], bridge.url() + "/dav");
    // The source path is the mount path without its leading slash, relative to the bridge's /dav
    // URL.
    EXPECT_EQ(source["path"], "my-drive");
    EXPECT_EQ(source["username"], "admin");
    EXPECT_EQ(source["has_password"], true);
    EXPECT_EQ(source["item_count"], 0);
    // The password is reported only as has_password and never echoed.
    EXPECT_FALSE(source.contains("password"));
    const int64_t drive_source = source["id"].get<int64_t>();

    const auto storages = bridge.storages();
    ASSERT_EQ(storages.size(), 1u);
    EXPECT_EQ(storages[0].mount_path, "/my-drive");
    EXPECT_EQ(storages[0].driver, "GoogleDrive");
    // addition is a JSON string inside the storage record and is compared as text, so key order
    // and spacing count.
    EXPECT_EQ(storages[0].created["addition"], R"({"refresh_token":"rt-secret-9","root_folder_id":""})");

    // The scan was queued by the addition itself and reads the files through the bridge.
    EXPECT_EQ(wait_for_scan(server.port(), drive_source)["state"], "done") << server.log();
    auto found = items(server);
    ASSERT_TRUE(found.contains(film)) << server.log();
    EXPECT_EQ(found.at(film).first, drive_source);
    const auto streamed = call(server, "GET", "/api/stream/" + std::to_string(found.at(film).second));
    EXPECT_EQ(streamed.status, 200);
    // The bodies are compared without printing them; a mismatch shows only the streamed size.
    EXPECT_TRUE(streamed.raw.body == content) << "streamed " << streamed.raw.body.size() << " bytes";

    // A differently spaced and cased name maps to the same mount path as My Drive, so the addition
    // is refused before a second storage is made.
    EXPECT_EQ(call(server, "POST", "/api/clouds", json{{"provider", "onedrive"}, {"name", " my   DRIVE "}}).body,
              json({{"detail", "a drive is already mounted at /my-drive"}}));

    auto second = call(server, "POST", "/api/clouds", json{{"provider", "s3"}, {"name", "My Drive 2"}});
    ASSERT_EQ(second.status, 200) << second.raw.body;
    const int64_t second_source = second.body["source"]["id"].get<int64_t>();
    EXPECT_EQ(wait_for_scan(server.port(), second_source)["state"], "done");
    // A folder of the drive added as a source of its own, and the same files reached without the bridge.
    auto folder = call(server, "POST", "/api/sources",
                       json{{"name", "Drive films"},
                            {"kind", "webdav"},
                            {"url", bridge.url() + "/dav/"},
                            {"path", "/my-drive/Films/"},
                            {"username", bridge.username()},
                            {"password", bridge.password()}});
    auto direct = call(server, "POST", "/api/sources",
                       json{{"name", "Direct"},
                            {"kind", "webdav"},
                            {"url", dav.url() + "/dav"},
                            {"path", "my-drive"},
                            {"username", bridge.username()},
                            {"password", bridge.password()}});
    ASSERT_EQ(folder.status, 200);
    ASSERT_EQ(direct.status, 200);

    auto listed = call(server, "GET", "/api/clouds");
    ASSERT_EQ(listed.status, 200) << listed.raw.body;
    // The listing ties each mount to its source by id and name, in mount-id order, with the status
    // the bridge reports.
    EXPECT_EQ(listed.body, json::parse(R"({"clouds":[
        {"mount_id":1,"mount_path":"/my-drive","driver":"GoogleDrive","status":"work","source_id":)" +
                                       std::to_string(drive_source) + R"(,"source_name":"My Drive"},
        {"mount_id":2,"mount_path":"/my-drive-2","driver":"S3","status":"work","source_id":)" +
                                       std::to_string(second_source) + R"(,"source_name":"My Drive 2"}]})"));

    // Deleting mount 1 removes its storage from the bridge and the sources under its path,
    // including the folder source added by hand. The direct source stays, although it points at
    // the same files without the bridge.
    EXPECT_EQ(call(server, "DELETE", "/api/clouds/1").body, json({{"ok", true}}));
    ASSERT_EQ(bridge.storages().size(), 1u);
    EXPECT_EQ(bridge.storages()[0].mount_path, "/my-drive-2");
    const auto remaining = source_paths(server);
    EXPECT_EQ(remaining, (std::map<int64_t, std::string>{{second_source, "my-drive-2"},
                                                         {direct.body["id"].get<int64_t>(), "my-drive"}}));
    // The film was catalogued only under the drive source, so it leaves with it. The second
    // drive's file remains.
    found = items(server);
    EXPECT_FALSE(found.contains(film));
    EXPECT_TRUE(found.contains("Other.Film.2019.mkv"));
    EXPECT_EQ(call(server, "GET", "/api/clouds").body["clouds"].size(), 1u);

    const std::string log = server.log();
    // Neither the bridge password, nor the drive's refresh token, nor any token the bridge issued
    // may appear in the log.
    EXPECT_EQ(log.find(bridge.password()), std::string::npos) << log;
    EXPECT_EQ(log.find("rt-secret-9"), std::string::npos) << log;
    for (const auto& token : bridge.issued_tokens()) EXPECT_EQ(log.find(token), std::string::npos) << log;
    // One sign-in served every call.
    EXPECT_EQ(bridge.issued_tokens().size(), 1u);
}

// Each request in turn on one server; mounts are only made by the accepted ones.
TEST(CloudsApi, DriveNamesSubfoldersAndFieldsFromOutside) {
    FakeOpenList bridge;
    ServerProcess server(bridge_env(bridge));
    struct Case {
        const char* what;
        json body;
        int status;
        std::string mount_or_detail;  // the mount path made, or the detail of a refusal
        std::string source_path = "";
    };
    const std::string long_name(10 * 1024, 'n');
    // Cases run in order on one server, and refusals depend on earlier mounts. The all-non-Latin
    // name becomes /drive, so a second non-Latin name and a name of only slashes and dots collide
    // with it. The path-like name becomes /etc-x. The subfolder loses doubled and outer slashes
    // and is appended to the source path.
    const std::vector<Case> cases = {
        {"all non-Latin", {{"provider", "aliyun"}, {"name", "阿里云盘"}}, 200, "/drive", "drive"},
        {"same slug again", {{"provider", "aliyun"}, {"name", "百度"}}, 400, "a drive is already mounted at /drive"},
        {"slashes and dots", {{"provider", "s3"}, {"name", "../../etc/./x"}}, 200, "/etc-x", "etc-x"},
        {"only slashes and dots",
         {{"provider", "s3"}, {"name", "//..//"}},
         400,
         "a drive is already mounted at /drive"},
        {"subfolder",
         {{"provider", "s3"}, {"name", "Films"}, {"subfolder", "/Movies//HD/"}},
         200,
         "/films",
         "films/Movies/HD"},
        {"subfolder climbing out",
         {{"provider", "s3"}, {"name", "Other"}, {"subfolder", "Movies/../../films"}},
         400,
         "the subfolder must be a folder inside the drive"},
        {"unknown provider", {{"provider", "nope"}, {"name", "X"}}, 400, "unknown provider nope"},
        {"empty name", {{"provider", "s3"}, {"name", ""}}, 422, ""},
        {"blank name", {{"provider", "s3"}, {"name", " \t "}}, 422, ""},
        {"10 KB name", {{"provider", "s3"}, {"name", long_name}}, 422, ""},
        {"name not text", {{"provider", "s3"}, {"name", 7}}, 422, ""},
        {"no provider", {{"name", "X"}}, 422, ""},
        {"nested field", {{"provider", "s3"}, {"name", "Y"}, {"fields", {{"bucket", {{"name", "b"}}}}}}, 422, ""},
        {"list field", {{"provider", "s3"}, {"name", "Y"}, {"fields", {{"regions", {"a", "b"}}}}}, 422, ""},
        {"fields not an object", {{"provider", "s3"}, {"name", "Y"}, {"fields", "bucket=b"}}, 422, ""},
        {"body not an object", json::array({1}), 422, ""},
    };
    size_t mounts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = call(server, "POST", "/api/clouds", c.body);
        ASSERT_EQ(answer.status, c.status) << answer.raw.body;
        // Accepted cases must add exactly one storage with the expected mount path. The source
        // keeps the name as given, not the mount path.
        if (c.status == 200) {
            ++mounts;
            ASSERT_EQ(bridge.storages().size(), mounts);
            EXPECT_EQ(bridge.storages().back().mount_path, c.mount_or_detail);
            EXPECT_EQ(answer.body["source"]["path"], c.source_path);
            EXPECT_EQ(answer.body["source"]["name"], c.body["name"]);
        } else if (c.status == 400) {
            EXPECT_EQ(answer.body, json({{"detail", c.mount_or_detail}}));
        } else {
            // Validation refusals carry a list of errors rather than a message.
            EXPECT_TRUE(answer.body["detail"].is_array()) << answer.raw.body;
        }
        // After every case, accepted or refused, the bridge holds exactly as many storages as the
        // cases accepted so far.
        EXPECT_EQ(bridge.storages().size(), mounts);
    }
    // Repeated alone to check where validation points: at the offending key inside fields.
    const auto nested = call(server, "POST", "/api/clouds",
                             json{{"provider", "s3"}, {"name", "Y"}, {"fields", {{"bucket", {{"name", "b"}}}}}});
    EXPECT_EQ(nested.body["detail"][0]["loc"], json({"body", "fields", "bucket"}));
    // Each accepted mount left exactly one source.
    EXPECT_EQ(source_paths(server).size(), mounts);
}

TEST(CloudsApi, WithoutABridgeEveryEndpointSaysSo) {
    ServerProcess server;
    const auto status = call(server, "GET", "/api/clouds/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["configured"], false);
    EXPECT_EQ(status.body["reachable"], false);
    // The provider table is served even without a bridge, with 16 entries.
    ASSERT_EQ(status.body["providers"].size(), 16u);
    // In table order, each entry's keys in a fixed order.
    EXPECT_NE(status.raw.body.find(
                  R"("providers":[{"id":"google_drive","name":"Google Drive","driver":"GoogleDrive","note":"Needs a )"
                  R"(refresh token — the bridge's Google Drive guide walks through it."},{"id":"onedrive",)"),
              std::string::npos)
        << status.raw.body;
    EXPECT_EQ(status.body["providers"][4]["driver"], "115 Cloud");

    const std::string missing = "cloud bridge is not configured on this server";
    // Adding keeps its "could not connect" prefix. Listing answers 503, and field lookup and
    // removal answer 400, each with the bare message.
    EXPECT_EQ(call(server, "POST", "/api/clouds", json{{"provider", "s3"}, {"name", "X"}}).body,
              json({{"detail", "could not connect the drive: " + missing}}));
    const auto listed = call(server, "GET", "/api/clouds");
    EXPECT_EQ(listed.status, 503);
    EXPECT_EQ(listed.body, json({{"detail", missing}}));
    const auto fields = call(server, "GET", "/api/clouds/providers/s3/fields");
    EXPECT_EQ(fields.status, 400);
    EXPECT_EQ(fields.body, json({{"detail", missing}}));
    // An unknown provider is named even with no bridge, before the missing bridge is reported.
    EXPECT_EQ(call(server, "GET", "/api/clouds/providers/nope/fields").body,
              json({{"detail", "unknown provider nope"}}));
    const auto removed = call(server, "DELETE", "/api/clouds/3");
    EXPECT_EQ(removed.status, 400);
    EXPECT_EQ(removed.body, json({{"detail", missing}}));
    // No failed addition left a source behind.
    EXPECT_EQ(call(server, "GET", "/api/sources").body, json::array());
}

TEST(CloudsApi, BridgeFailuresAnswerWithTheirMessages) {
    FakeOpenList bridge;
    // The driver declares a required field and a field with a default. The server marks
    // access_key_id as secret and passes the bucket default through.
    bridge.set_driver_fields("S3", json::array({{{"name", "access_key_id"}, {"required", true}},
                                                {{"name", "bucket"}, {"default", "media"}}}));
    ServerProcess server(bridge_env(bridge));

    auto status = call(server, "GET", "/api/clouds/status").body;
    EXPECT_EQ(status["reachable"], true);
    EXPECT_EQ(status["url"], bridge.url());
    auto fields = call(server, "GET", "/api/clouds/providers/s3/fields");
    ASSERT_EQ(fields.status, 200);
    EXPECT_EQ(fields.body["fields"][0]["secret"], true);
    EXPECT_EQ(fields.body["fields"][1]["default"], "media");

    // The driver refuses the credentials: no source is stored.
    bridge.fail_creates("invalid access key");
    EXPECT_EQ(call(server, "POST", "/api/clouds", json{{"provider", "s3"}, {"name", "X"}}).body,
              json({{"detail", "could not connect the drive: invalid access key"}}));
    // Removing an unknown mount passes the bridge's own message through.
    EXPECT_EQ(call(server, "DELETE", "/api/clouds/42").body, json({{"detail", "storage not found"}}));

    // A bridge that restarted: the old token is refused, one new sign-in follows.
    bridge.expire_tokens();
    // The listing still succeeds after the token is refused, at the cost of exactly one more
    // sign-in, two in total.
    EXPECT_EQ(call(server, "GET", "/api/clouds").status, 200);
    EXPECT_EQ(bridge.issued_tokens().size(), 2u);

    // Something else than the bridge answers at its address.
    bridge.set_mode(FakeOpenList::Mode::Html);
    // The same message appears as the status error, the listing's 503 detail, and the addition's
    // detail after its prefix. Removal answers 400.
    const std::string not_json = "the cloud bridge did not answer with JSON (HTTP 200); check OPENLIST_URL";
    status = call(server, "GET", "/api/clouds/status").body;
    EXPECT_EQ(status["reachable"], false);
    EXPECT_EQ(status["error"], not_json);
    EXPECT_EQ(call(server, "GET", "/api/clouds").body, json({{"detail", not_json}}));
    EXPECT_EQ(call(server, "GET", "/api/clouds").status, 503);
    EXPECT_EQ(call(server, "POST", "/api/clouds", json{{"provider", "s3"}, {"name", "X"}}).body,
              json({{"detail", "could not connect the drive: " + not_json}}));
    EXPECT_EQ(call(server, "DELETE", "/api/clouds/1").status, 400);
    // No failed addition left a source behind.
    EXPECT_EQ(call(server, "GET", "/api/sources").body, json::array());
}

// The bridge makes the storage, but the catalogue refuses the source, so the server removes the
// storage again. One create request reached the bridge, yet no storage remains.
TEST(CloudsApi, AMountWhoseSourceCannotBeStoredIsTakenBack) {
    FakeOpenList bridge;
    ServerProcess server(bridge_env(bridge));
    // The catalogue refuses every new source, as a full or failing disk would refuse the write.
    vidloom::catalogue::Connection::open((server.data_dir() / "vidloom.db").string(), false)
        .exec("CREATE TRIGGER refuse_sources BEFORE INSERT ON sources BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto answer = call(server, "POST", "/api/clouds", json{{"provider", "s3"}, {"name", "My Drive"}});
    // Only "not 200" is checked; the exact status of the failure is not pinned here.
    EXPECT_NE(answer.status, 200);
    EXPECT_EQ(bridge.service.requests_to("/api/admin/storage/create").size(), 1u);
    EXPECT_TRUE(bridge.storages().empty());
    EXPECT_EQ(call(server, "GET", "/api/sources").body, json::array());
}

}  // namespace
}  // namespace vidloom::api
