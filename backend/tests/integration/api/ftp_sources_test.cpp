// FTP and FTPS sources over the API, against the real server and the real pure-ftpd on loopback: created,
// tested, scanned and streamed by ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/api_call.h"
#include "support/fake_http.h"
#include "support/ftp_servers.h"
#include "support/remote_servers.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::catalogue_item_ids;
using vidloom::testing::PureFtpd;
using vidloom::testing::scan_and_wait;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// A share holding one film whose name has an accented letter and spaces, plus one episode under
// Shows, so the root holds two folders and no files.
struct Media {
    TempDir dir;
    // Declared after dir, so dir is already built when share is computed from it.
    fs::path share = dir / "share";
    std::string film = "Films/Été (2019) A B.mkv";
    // 3 * 1024 * 1024 + 5 = 3,145,733 bytes, enough for the 2,000,000 and 1,048,576 offsets that
    // expect_streams reads from.
    std::string content = vidloom::testing::pattern_bytes(0, 3 * 1024 * 1024 + 5);
    Media() {
        dir.write("share/" + film, content);
        dir.write("share/Shows/Some Show/Some.Show.S01E01.mkv", "episode");
    }
};

// Plays the film as a player does: from the start, then jumps forward and back, then the end.
void expect_streams(const ServerProcess& server, int64_t item, const std::string& content) {
    const std::string path = "/api/stream/" + std::to_string(item);
    auto whole = api_call(server.port(), "GET", path);
    EXPECT_EQ(whole.status, 200);
    // The sizes are compared first and the bytes through EXPECT_TRUE, so a mismatch reports two
    // lengths instead of printing megabytes of content.
    EXPECT_EQ(whole.raw.body.size(), content.size());
    EXPECT_TRUE(whole.raw.body == content);
    // Each entry gives the Range text, its first byte and its length; ranges are inclusive, so
    // 2000000-2000099 is 100 bytes and the open range 1048576- runs to the end, 3,145,733 -
    // 1,048,576 = 2,097,157 bytes.
    for (const auto& [range, first, length] :
         {std::tuple<std::string, size_t, size_t>{"2000000-2000099", 2'000'000, 100},
          {"10-19", 10, 10},
          {"1048576-", 1'048'576, content.size() - 1'048'576}}) {
        SCOPED_TRACE(range);
        auto part = api_call(server.port(), "GET", path, std::nullopt, {"Range: bytes=" + range});
        EXPECT_EQ(part.status, 206);
        EXPECT_TRUE(part.raw.body == content.substr(first, length));
    }
    // A suffix range: bytes=-7 asks for the last seven bytes, whatever the size.
    auto tail = api_call(server.port(), "GET", path, std::nullopt, {"Range: bytes=-7"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.raw.body, content.substr(content.size() - 7));
}

class FtpSourcesApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test here needs a real pure-ftpd, so all of them are skipped where it cannot run.
        if (!PureFtpd::available()) GTEST_SKIP() << "pure-ftpd needs root and the pure-ftpd package";
    }
};

TEST_F(FtpSourcesApi, PlainFtpIsTestedScannedAndPlayed) {
    Media media;
    PureFtpd ftp(media.share);
    ServerProcess server;
    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "Box"},
                                 {"kind", "ftp"},
                                 {"host", "127.0.0.1"},
                                 {"port", ftp.port()},
                                 {"path", "/"},
                                 {"username", PureFtpd::USER},
                                 {"password", ftp.password()}});
    ASSERT_EQ(created.status, 200) << created.raw.body;
    // The create answer must not echo the password anywhere in its raw body.
    EXPECT_EQ(created.raw.body.find(ftp.password()), std::string::npos);
    const int64_t id = created.body["id"].get<int64_t>();
    // The path is "/", so the test counts the share itself: Films and Shows, and no files.
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body,
              json({{"ok", true}, {"message", "connected — 2 folders, 0 files at the root"}}));
    EXPECT_EQ(scan_and_wait(server.port(), id)["state"], "done");
    // Item ids are read from the catalogue in the server's data folder, keyed by path relative to
    // the source root.
    const auto found = catalogue_item_ids(server.data_dir());
    // ASSERT, because at() below throws when the film is absent.
    ASSERT_TRUE(found.contains(media.film)) << json(found).dump();
    EXPECT_TRUE(found.contains("Shows/Some Show/Some.Show.S01E01.mkv"));
    expect_streams(server, found.at(media.film), media.content);

    // Gone from the server since the scan: the stream says so.
    fs::remove(media.share / media.film);
    // The file went away after the scan, so the stream answers 404 "file unavailable" instead of
    // failing later.
    const auto gone = api_call(server.port(), "GET", "/api/stream/" + std::to_string(found.at(media.film)));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, json({{"detail", "file unavailable"}}));
    // The password must not appear in the server's log either, even after a failed stream.
    EXPECT_EQ(server.log().find(ftp.password()), std::string::npos);

    // A wrong password fails the test with the server's own words.
    ASSERT_EQ(
        api_call(server.port(), "PATCH", "/api/sources/" + std::to_string(id), json{{"password", "wrong"}}).status,
        200);
    const auto refused = api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body;
    EXPECT_EQ(refused["ok"], false);
    // 530 is the FTP reply for a login that was not accepted; only that code is checked, not the
    // server's wording.
    EXPECT_NE(refused["error"].get<std::string>().find("530"), std::string::npos) << refused.dump();
}

TEST_F(FtpSourcesApi, FtpsWithTheServersCertificateTrusted) {
    Media media;
    const auto cert = vidloom::testing::make_test_certificate(media.dir.path());
    PureFtpd ftp(media.share, {.tls = &cert});
    // SSL_CERT_FILE points the server at the test certificate, so its verification succeeds.
    ServerProcess server({{"SSL_CERT_FILE", cert.cert.string()}});
    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "Box"},
                                 {"kind", "ftps"},
                                 {"host", "127.0.0.1"},
                                 {"port", ftp.port()},
                                 {"path", "Films"},
                                 {"username", PureFtpd::USER},
                                 {"password", ftp.password()}});
    ASSERT_EQ(created.status, 200) << created.raw.body;
    const int64_t id = created.body["id"].get<int64_t>();
    // The source path is "Films", so the root the test counts is that folder: no subfolders and
    // the film alone.
    EXPECT_EQ(api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body,
              json({{"ok", true}, {"message", "connected — 0 folders, 1 files at the root"}}));
    EXPECT_EQ(scan_and_wait(server.port(), id)["state"], "done");
    const auto found = catalogue_item_ids(server.data_dir());
    // The catalogue path is relative to Films, so it carries no folder prefix.
    ASSERT_TRUE(found.contains("Été (2019) A B.mkv")) << json(found).dump();
    expect_streams(server, found.at("Été (2019) A B.mkv"), media.content);
}

TEST_F(FtpSourcesApi, FtpsWithAnUntrustedCertificateIsRefused) {
    Media media;
    const auto cert = vidloom::testing::make_test_certificate(media.dir.path());
    PureFtpd ftp(media.share, {.tls = &cert});
    ServerProcess server;
    // Plain kind "ftp" with tls set in a config string; the server is given no trust for the
    // certificate.
    auto created = api_call(server.port(), "POST", "/api/sources",
                            json{{"name", "Box"},
                                 {"kind", "ftp"},
                                 {"host", "127.0.0.1"},
                                 {"port", ftp.port()},
                                 {"username", PureFtpd::USER},
                                 {"password", ftp.password()},
                                 {"config", json{{"tls", true}}.dump()}});
    // Creation is accepted; the certificate fails only once the test or the scan connects.
    ASSERT_EQ(created.status, 200) << created.raw.body;
    const int64_t id = created.body["id"].get<int64_t>();
    const auto tested = api_call(server.port(), "POST", "/api/sources/" + std::to_string(id) + "/test").body;
    EXPECT_EQ(tested["ok"], false);
    EXPECT_NE(tested["error"].get<std::string>().find("certificate verification failed"), std::string::npos)
        << tested.dump();
    // The scan ends in the "error" state, not "done" with a message.
    EXPECT_EQ(scan_and_wait(server.port(), id)["state"], "error");
}

}  // namespace
}  // namespace vidloom::api
