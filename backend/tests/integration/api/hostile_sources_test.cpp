// Hostile source definitions against the real server: fields with line breaks, option-like values, "..", and
// megabyte strings, and sources that point back at the server itself. Every answer is a clear one, no command
// takes a field as an option, nothing is written outside the server's folders, and the server's memory, threads,
// descriptors and children come back to their level.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_http.h"
#include "support/fake_mount.h"
#include "support/resource_levels.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::FakeHttpService;
using vidloom::testing::levels_of;
using vidloom::testing::levels_return;
using vidloom::testing::MiB;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

class HostileSources : public ::testing::Test {
protected:
    ApiAnswer call(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
        std::vector<std::string> headers;
        if (body) headers.push_back("Content-Type: application/json");
        return api_call(server.port(), method, target, body, headers);
    }

    // Tests the source, then scans it; both must end with an answer of their own within the scan's minute.
    void test_and_scan(int64_t id, const std::string& trace) {
        SCOPED_TRACE(trace);
        const std::string base = "/api/sources/" + std::to_string(id);
        const auto tested = call("POST", base + "/test");
        EXPECT_EQ(tested.status, 200);
        EXPECT_TRUE(tested.body.contains("ok")) << tested.body.dump();
        const json scanned = vidloom::testing::scan_and_wait(server.port(), id);
        EXPECT_TRUE(scanned["state"] == "done" || scanned["state"] == "error") << scanned.dump();
    }

    void expect_healthy() { EXPECT_EQ(call("GET", "/api/health").status, 200); }

    vidloom::testing::FakeNfsMount mount_tools;
    TempDir outside;  // a folder no source names: nothing may appear in it
    ServerProcess server{mount_tools.environment()};
};

TEST_F(HostileSources, FieldsWithLineBreaksOptionsDotsAndMegabytes) {
    const std::string marker = (outside / "ran").string();
    const std::string run_it = "-oProxyCommand=touch " + marker;
    const std::string megabyte(static_cast<size_t>(MiB), 'm');
    struct Case {
        json body;
        int status;  // of the creation
    };
    const Case cases[] = {
        {{{"name", "nfs option host"}, {"kind", "nfs"}, {"path", ""}, {"host", run_it}}, 200},
        {{{"name", "nfs help host"}, {"kind", "nfs"}, {"path", ""}, {"host", "--help"}}, 200},
        {{{"name", "nfs line host"}, {"kind", "nfs"}, {"path", ""}, {"host", "127.0.0.1\n-o rw"}}, 200},
        {{{"name", "smb line host"},
          {"kind", "smb"},
          {"path", ""},
          {"smb_host", "127.0.0.1\r\nx"},
          {"smb_share", "-oProxyCommand=x"},
          {"port", 1}},
         200},
        {{{"name", "nfs dotted export"},
          {"kind", "nfs"},
          {"path", "../../.."},
          {"host", "127.0.0.1"},
          {"config", R"({"export": "../../etc"})"}},
         200},
        {{{"name", "nfs option export"},
          {"kind", "nfs"},
          {"path", "--help"},
          {"host", "127.0.0.1"},
          {"config", R"({"export": "-oProxyCommand=x"})"}},
         200},
        {{{"name", "sftp option user"},
          {"kind", "sftp"},
          {"path", "../../.."},
          {"host", "127.0.0.1"},
          {"port", 1},
          {"username", run_it},
          {"password", "x\nquit"}},
         200},
        {{{"name", "ftp line user"},
          {"kind", "ftp"},
          {"path", ".."},
          {"host", "127.0.0.1"},
          {"port", 1},
          {"username", "anonymous\r\nDELE x"}},
         200},
        {{{"name", "webdav line url"}, {"kind", "webdav"}, {"path", ".."}, {"url", "http://127.0.0.1:1/dav\r\nX-A: 1"}},
         200},
        {{{"name", "webdav other scheme"}, {"kind", "webdav"}, {"path", ""}, {"url", "file:///etc/"}}, 200},
        // A local folder is looked at before it is stored: one that is not there, or not absolute, is refused.
        {{{"name", "local dots"}, {"kind", "local"}, {"path", (outside / "missing/../../nowhere").string()}}, 400},
        {{{"name", std::string(300 * 1024, 'n')}, {"kind", "local"}, {"path", std::string(300 * 1024, 'p')}}, 400},
        // A body of megabytes is refused whole.
        {{{"name", megabyte}, {"kind", "local"}, {"path", (outside / megabyte).string()}}, 413},
        {{{"name", "ftp megabyte"},
          {"kind", "ftp"},
          {"path", megabyte},
          {"host", "127.0.0.1"},
          {"port", 1},
          {"username", megabyte},
          {"password", megabyte}},
         413},
        {{{"name", "bad config"}, {"kind", "nfs"}, {"path", ""}, {"host", "127.0.0.1"}, {"config", "{\"export\": "}},
         200},
        {{{"name", "kind with a line"}, {"kind", "local\n"}, {"path", ""}}, 400},
        {{{"name", "kind option"}, {"kind", "--help"}, {"path", ""}}, 400},
    };
    // A first source and scan brings the server's pools to their working size.
    const TempDir warm_folder;
    const auto warm =
        call("POST", "/api/sources", json{{"name", "warm"}, {"kind", "local"}, {"path", warm_folder.path().string()}});
    ASSERT_EQ(warm.status, 200);
    test_and_scan(warm.body["id"].get<int64_t>(), "warm");
    const auto before = levels_of(server.pid());

    std::vector<int64_t> made;
    for (const Case& c : cases) {
        const std::string trace = c.body["name"].get<std::string>().substr(0, 40);
        SCOPED_TRACE(trace);
        const auto created = call("POST", "/api/sources", c.body);
        EXPECT_EQ(created.status, c.status) << created.body.dump().substr(0, 200);
        if (created.status != 200) {
            EXPECT_TRUE(created.body["detail"].is_string()) << created.body.dump();
            continue;
        }
        made.push_back(created.body["id"].get<int64_t>());
        test_and_scan(made.back(), trace);
    }
    const auto listed = call("GET", "/api/sources");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.size(), made.size() + 1);
    for (int64_t id : made) EXPECT_EQ(call("DELETE", "/api/sources/" + std::to_string(id)).status, 200);

    // No field ran as a command or an option of one, and nothing was made outside the server's folders.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    const fs::path mounts = fs::weakly_canonical(server.data_dir() / "mounts");
    for (const auto& run : mount_tools.mounts()) {
        SCOPED_TRACE(::testing::PrintToString(run));
        ASSERT_GE(run.size(), 3u);
        // The program, its own switches, then the options' value, the export and the mount point.
        for (size_t i = 1; i + 2 < run.size(); ++i)
            if (run[i].starts_with("-")) {
                EXPECT_TRUE(run[i] == "-t" || run[i] == "-o");
            }
        EXPECT_TRUE(run[run.size() - 2].starts_with("127.0.0.1:/"));
        EXPECT_FALSE(run[run.size() - 2].starts_with("127.0.0.1:/."));
        const fs::path point = fs::weakly_canonical(run.back());
        EXPECT_EQ(point.parent_path(), mounts);
    }
    EXPECT_TRUE(levels_return(server.pid(), before));
    expect_healthy();
}

// A multistatus answer listing `folder` itself and the given hrefs (a trailing "/" makes a collection).
std::string hostile_listing(const std::string& folder, const std::vector<std::string>& hrefs) {
    auto response = [](const std::string& href) {
        const bool dir = href.ends_with("/");
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
               std::string(dir ? "<d:collection/>" : "") + "</d:resourcetype>" +
               std::string(dir ? "" : "<d:getcontentlength>10</d:getcontentlength>") +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + response(folder);
    for (const auto& href : hrefs) body += response(href);
    return body + "</d:multistatus>";
}

TEST_F(HostileSources, AWebDavServerWhoseListingsLeaveTheFolderOrNeverEnd) {
    FakeHttpService dav;
    dav.on("PROPFIND", "/{rest:path}", [](const http::Request& request) {
        std::string folder = request.path;
        if (!folder.ends_with("/")) folder += "/";
        std::vector<std::string> hrefs = {
            folder + "Film.mkv",    "/dav/../../etc/passwd.mkv",          "/dav/%2e%2e/escaped.mkv",
            "/elsewhere/Other.mkv", "http://127.0.0.1:1/dav/foreign.mkv", folder + "..%2f..%2fup.mkv"};
        // Every folder holds a deeper one of its own: the listing never ends.
        hrefs.push_back(folder + "deeper/");
        http::Response r = http::Response::text(207, hostile_listing(folder, hrefs), "application/xml");
        return r;
    });
    const auto before = levels_of(server.pid());
    const auto created =
        call("POST", "/api/sources",
             json{{"name", "Hostile DAV"}, {"kind", "webdav"}, {"path", ""}, {"url", dav.base_url() + "/dav"}});
    ASSERT_EQ(created.status, 200);
    const int64_t id = created.body["id"].get<int64_t>();
    const auto started = std::chrono::steady_clock::now();
    const json scanned = vidloom::testing::scan_and_wait(server.port(), id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(scanned["state"] == "done" || scanned["state"] == "error") << scanned.dump();
    // Whatever was kept lies below the folder: no ".." in any path, nothing of another folder. (An absolute href
    // names its path on the configured server only, which is where any read goes.)
    const auto items = vidloom::testing::catalogue_item_ids(server.data_dir());
    EXPECT_TRUE(items.contains("Film.mkv"));
    for (const auto& [rel_path, item_id] : items) {
        SCOPED_TRACE(rel_path);
        EXPECT_EQ(rel_path.find(".."), std::string::npos);
        for (const char* outside : {"passwd", "escaped", "Other", "up.mkv"})
            EXPECT_EQ(rel_path.find(outside), std::string::npos);
    }
    EXPECT_LE(dav.requests().size(), 100u);
    // The adapter kept for the source's next use, with its connection, goes with the source.
    EXPECT_EQ(call("DELETE", "/api/sources/" + std::to_string(id)).status, 200);
    EXPECT_TRUE(levels_return(server.pid(), before));
    expect_healthy();
}

TEST_F(HostileSources, SourcesThatPointBackAtTheServer) {
    const auto before_any = levels_of(server.pid());
    struct Case {
        json body;
    };
    const Case cases[] = {
        {{{"name", "self webdav"}, {"kind", "webdav"}, {"path", ""}, {"url", server.base_url()}}},
        {{{"name", "self api"}, {"kind", "webdav"}, {"path", "../.."}, {"url", server.base_url() + "/api/sources"}}},
        {{{"name", "self jellyfin"}, {"kind", "jellyfin"}, {"path", ""}, {"url", server.base_url()}, {"token", "t"}}},
        {{{"name", "self plex"}, {"kind", "plex"}, {"path", ""}, {"url", server.base_url()}, {"token", "t"}}},
    };
    for (const Case& c : cases) {
        const auto created = call("POST", "/api/sources", c.body);
        ASSERT_EQ(created.status, 200) << created.body.dump();
        test_and_scan(created.body["id"].get<int64_t>(), c.body["name"]);
    }

    // An item whose file is the server's own stream of that same item: each read asks the server again.
    const auto looped = call(
        "POST", "/api/sources",
        json{{"name", "self stream"}, {"kind", "webdav"}, {"path", ""}, {"url", server.base_url() + "/api/stream"}});
    ASSERT_EQ(looped.status, 200);
    catalogue::Session db = vidloom::testing::open_server_catalogue(server.data_dir());
    catalogue::MediaItem item;
    item.source_id = looped.body["id"].get<int64_t>();
    item.rel_path = "1";  // the id the item is about to get
    item.container = "mkv";
    item.media_type = "movie";
    item.parsed_title = "Loop";
    db.add(item);
    ASSERT_EQ(db.commit().at(0), 1);
    const auto started = std::chrono::steady_clock::now();
    for (const char* target : {"/api/stream/1", "/api/subtitles/1", "/api/playback/1"}) {
        SCOPED_TRACE(target);
        const auto r = call("GET", target);
        EXPECT_GT(r.status, 0);
        if (r.status >= 400) {
            EXPECT_TRUE(r.body.contains("detail")) << r.raw.body;
        }
    }
    const auto head =
        vidloom::testing::raw_exchange(server.port(), vidloom::testing::make_request("HEAD", "/api/stream/1"), true);
    ASSERT_TRUE(head.has_value());
    EXPECT_GE(head->status, 400);
    // Refused at the first turn of the loop, not after every worker waited on another.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    expect_healthy();
    // The server's own pools grew with the work (more catalogue connections, the pull pool's threads); what the
    // loops left behind must not outlast them by more than that.
    const auto before = levels_of(server.pid());
    for (const char* target : {"/api/stream/1", "/api/subtitles/1"}) call("GET", target);
    EXPECT_TRUE(levels_return(server.pid(), before));
    EXPECT_LE(levels_of(server.pid()).children, before_any.children);
}

}  // namespace
}  // namespace vidloom::api
