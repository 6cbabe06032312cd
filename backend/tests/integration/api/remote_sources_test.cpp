// WebDAV and SFTP sources over the API, against the real server and real rclone / sshd on loopback: created,
// tested, scanned and streamed by ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/api_call.h"
#include "support/fake_http.h"
#include "support/remote_servers.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::catalogue_item_ids;
using vidloom::testing::scan_and_wait;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// Source tree shared by the tests. dir must stay declared before share, because share is built
// from it during member initialisation.
struct Media {
    TempDir dir;
    fs::path share = dir / "share";
    // An accented letter, spaces and parentheses that have to survive both the remote listing and
    // the streaming path.
    std::string film = "Films/Été (2019) A B.mkv";
    // 3 × 1024 × 1024 + 5 = 3,145,733 bytes, so the jump at byte 2,000,000 lies well inside the
    // file.
    std::string content = vidloom::testing::pattern_bytes(0, 3 * 1024 * 1024 + 5);
    Media() {
        dir.write("share/" + film, content);
        dir.write("share/Shows/Some Show/Some.Show.S01E01.mkv", "episode");
        // Shows/loop points back at share, so a scan that followed it would walk in circles. The
        // scans still end "done", and the root still shows two folders.
        fs::create_directory_symlink("..", share / "Shows" / "loop");
    }
};

// Plays the film as a player does: the whole range first, then a jump.
void expect_streams(const ServerProcess& server, int64_t item, const std::string& content) {
    const std::string path = "/api/stream/" + std::to_string(item);
    auto whole = api_call(server.port(), "GET", path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.raw.body, content);
    // An inclusive range from 2,000,000 to 2,000,099 is 100 bytes, answered as partial content.
    auto jump = api_call(server.port(), "GET", path, std::nullopt, {"Range: bytes=2000000-2000099"});
    EXPECT_EQ(jump.status, 206);
    EXPECT_EQ(jump.raw.body, content.substr(2'000'000, 100));
    // A suffix range: the last seven bytes of the file.
    auto tail = api_call(server.port(), "GET", path, std::nullopt, {"Range: bytes=-7"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.raw.body, content.substr(content.size() - 7));
}

TEST(RemoteSourcesApi, WebDavOverHttpsWithAHomeCertificateAuthority) {
    Media media;
    const auto cert = vidloom::testing::make_test_certificate(media.dir.path());
    vidloom::testing::RcloneWebDav dav(media.share, {.tls = &cert});
    // SSL_CERT_FILE points the server at the test certificate, so the HTTPS connection to the
    // WebDAV server is accepted.
    ServerProcess server({{"SSL_CERT_FILE", cert.cert.string()}});

    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "NAS"},
                                 {"kind", "webdav"},
                                 {"url", dav.url() + "/"},
                                 {"path", "/"},
                                 {"username", dav.user()},
                                 {"password", dav.password()}});
    ASSERT_EQ(created.status, 200) << created.raw.body;
    const int64_t id = created.body["id"].get<int64_t>();
    // The two folders at the root are Films and Shows.
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body,
              json({{"ok", true}, {"message", "connected — 2 folders, 0 files at the root"}}))
        << server.log();
    EXPECT_EQ(scan_and_wait(server.port(), id)["state"], "done");
    // Catalogue item ids keyed by the files' paths relative to the source.
    const auto found = catalogue_item_ids(server.data_dir());
    ASSERT_TRUE(found.contains(media.film)) << json(found).dump();
    EXPECT_TRUE(found.contains("Shows/Some Show/Some.Show.S01E01.mkv"));
    expect_streams(server, found.at(media.film), media.content);
    EXPECT_EQ(server.log().find(dav.password()), std::string::npos);
}

TEST(RemoteSourcesApi, WebDavWithAWrongPasswordFailsTheTestAndTheScan) {
    Media media;
    vidloom::testing::RcloneWebDav dav(media.share);
    ServerProcess server;
    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "NAS"},
                                 {"kind", "webdav"},
                                 {"url", dav.url()},
                                 {"path", ""},
                                 {"username", dav.user()},
                                 {"password", "wrong"}});
    ASSERT_EQ(created.status, 200);
    const int64_t id = created.body["id"].get<int64_t>();
    // The failed test names the 401 from the server, and a scan of the same source ends in error.
    const auto tested = api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body;
    EXPECT_EQ(tested["ok"], false);
    EXPECT_NE(tested["error"].get<std::string>().find("401"), std::string::npos) << tested.dump();
    EXPECT_EQ(scan_and_wait(server.port(), id)["state"], "error");
}

TEST(RemoteSourcesApi, SftpWithAKeyFile) {
    Media media;
    vidloom::testing::SshServer ssh(media.share);
    ServerProcess server;
    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "Box"},
                                 {"kind", "sftp"},
                                 {"host", "127.0.0.1"},
                                 {"port", ssh.port()},
                                 {"path", media.share.string()},
                                 {"username", vidloom::testing::SshServer::USER},
                                 {"config", json{{"key_path", ssh.client_key().string()}}.dump()}});
    ASSERT_EQ(created.status, 200) << created.raw.body;
    const int64_t id = created.body["id"].get<int64_t>();
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body,
              json({{"ok", true}, {"message", "connected — 2 folders, 0 files at " + media.share.string()}}));
    // Connecting recorded the host key in sftp_known_hosts in the server's data directory.
    EXPECT_TRUE(fs::exists(server.data_dir() / "sftp_known_hosts"));
    EXPECT_EQ(scan_and_wait(server.port(), id)["state"], "done");
    const auto found = catalogue_item_ids(server.data_dir());
    ASSERT_TRUE(found.contains(media.film)) << json(found).dump();
    expect_streams(server, found.at(media.film), media.content);
    // The sshd log shows that the login used the key, not a password.
    EXPECT_NE(ssh.log().find("Accepted publickey"), std::string::npos);
}

}  // namespace
}  // namespace vidloom::api
