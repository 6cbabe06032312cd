// The application as clients meet it: the real server process on loopback.
#include "api/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "catalogue/sqlite.h"
#include "core/process.h"
#include "core/version.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

using nlohmann::json;
using vidloom::testing::raw_exchange;
using vidloom::testing::RawConnection;
using vidloom::testing::read_file;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// The access token configured on the servers in these tests. The gate compares it
// case-sensitively, as the case with a differently cased query token shows.
const char* const TOKEN = "s3cret-token";

// A request with an exact Host header (or none) and extra header lines.
std::string request(const std::string& method, const std::string& target, const std::optional<std::string>& host,
                    const std::vector<std::string>& headers = {}) {
    // Builds the raw HTTP/1.1 text by hand so tests can send what an ordinary client would not: no
    // Host header, two Host headers, or an absolute-form target. Connection: close asks the server
    // to end the exchange after one answer.
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    if (host) r += "Host: " + *host + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    return r + "Connection: close\r\n\r\n";
}

// A temporary front-end build with index pages, a hashed asset, and a file outside dist that is
// reachable only through a symlink inside it. path() is the value given to OBREL_DIST_DIR.
class FrontEnd {
public:
    FrontEnd() {
        dir.write("dist/index.html", "<html>spa</html>");
        dir.write("dist/assets/app.1234.js", "console.log(1)");
        dir.write("dist/docs/index.html", "<html>docs</html>");
        dir.write("secret.txt", "do not serve");
        // leak.txt lies inside dist but points outside it. The server must not follow the link; a
        // request for it gets the index page instead.
        std::filesystem::create_symlink(dir / "secret.txt", dir / "dist" / "leak.txt");
    }
    std::string path() const { return (dir / "dist").string(); }
    TempDir dir;
};

TEST(AccessGate, PrivateHostsTokensAndFallbacks) {
    FrontEnd front;
    // The token is given with surrounding spaces, yet the cases below pass with the bare token, so
    // the server trims the setting.
    ServerProcess server({{"OBREL_ACCESS_TOKEN", std::string("  ") + TOKEN + " "}, {"OBREL_DIST_DIR", front.path()}});
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    // A public host name. Requests for it need the token unless the path is open.
    const std::string pub = "media.example.com";
    // Private hosts pass without a token: 10/8, 172.16/12, 192.168/16, 127/8, localhost and
    // lowercase .local names. The token is required for 172.32, link-local 169.254, a capitalized
    // .LOCAL, a missing Host and a bracketed IPv6 host.
    const Case cases[] = {
        // Host headers only: every connection goes to 127.0.0.1.
        {"lan address with port", std::string("192.168.1.20") + ":8789", "/api/sources", {}, 200},
        {"172.32 is public", "172.32.0.1", "/api/sources", {}, 401},
        {"link-local is public", "169.254.1.1", "/api/sources", {}, 401},
        {"172.16 is private", "172.16.0.1", "/api/sources", {}, 200},
        {"10/8", "10.1.2.3", "/api/sources", {}, 200},
        {"127/8", "127.8.8.8", "/api/sources", {}, 200},
        {"localhost with port", "localhost:8789", "/api/sources", {}, 200},
        {".local name", "nas.local", "/api/sources", {}, 200},
        {".LOCAL in capitals", "NAS.LOCAL", "/api/sources", {}, 401},
        {"no host header", std::nullopt, "/api/sources", {}, 401},
        {"bracketed ipv6 loopback", "[::1]:8789", "/api/sources", {}, 401},
        {"health needs nothing", pub, "/api/health", {}, 200},
        {"front-end needs nothing", pub, "/", {}, 200},
        {"bearer token", pub, "/api/sources", {std::string("Authorization: Bearer ") + TOKEN}, 200},
        {"bearer in capitals", pub, "/api/sources", {std::string("Authorization: BEARER ") + TOKEN}, 200},
        {"query token", pub, std::string("/api/sources?token=") + TOKEN, {}, 200},
        {"wrong bearer wins over right query",
         pub,
         std::string("/api/sources?token=") + TOKEN,
         {"Authorization: Bearer wrong"},
         401},
        {"wrong query token", pub, "/api/sources?token=nope", {}, 401},
        {"token differs in case", pub, "/api/sources?token=S3CRET-TOKEN", {}, 401},
        {"unknown api path passes the gate to the API's 404",
         pub,
         "/api/nothing/here",
         {std::string("Authorization: Bearer ") + TOKEN},
         404},
        {"api prefix without slash is gated", pub, "/apix", {}, 401},
        // Which host a request is for must be unambiguous before the gate judges it.
        {"two host headers", "localhost", "/api/sources", {"Host: " + pub}, 400},
        {"absolute-form target names the host", "localhost", "http://" + pub + "/api/sources", {}, 401},
        {"absolute-form target with a private host", pub, "http://localhost:8789/api/sources", {}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw_exchange(server.port(), request("GET", c.target, c.host, c.headers));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        // Every refusal has the same JSON body and a WWW-Authenticate challenge, whatever made it
        // fail.
        if (c.status == 401) {
            EXPECT_EQ(json::parse(r->body), json({{"error", "access token required"}}));
            EXPECT_EQ(r->header("WWW-Authenticate"), R"(Bearer realm="vidloom")");
        }
    }

    // The refusal carries no CORS headers, preflights included.
    for (const char* method : {"GET", "OPTIONS"}) {
        // Cross-origin requests for a public host are refused before any CORS handling. The 401
        // carries no Access-Control-Allow-Origin, and this holds for OPTIONS too.
        auto r =
            raw_exchange(server.port(), request(method, "/api/sources", pub,
                                                {"Origin: https://app.example", "Access-Control-Request-Method: GET"}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 401) << method;
        EXPECT_FALSE(r->header("Access-Control-Allow-Origin").has_value()) << method;
    }
    // An unknown /api path passes the gate and is then the API's own 404.
    auto unknown = raw_exchange(server.port(), request("GET", "/api/nothing", "localhost"));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->status, 404);
}

// A client that asks the API for what it does not have learns so in the API's words, whatever the method; the
// front-end's page is for every other path (and, with the legacy setting, for a GET of an unknown API path too).
TEST(FrontEndFiles, AnUnknownApiPathIsNotThePage) {
    FrontEnd front;
    ServerProcess server(std::map<std::string, std::string>{{"OBREL_DIST_DIR", front.path()}});
    // Two servers on the same files: one with default settings, and one with
    // VIDLOOM_LEGACY_ERROR_STATUSES set.
    ServerProcess legacy(
        std::map<std::string, std::string>{{"OBREL_DIST_DIR", front.path()}, {"VIDLOOM_LEGACY_ERROR_STATUSES", "1"}});
    // Every path in the /api space, bare /api included, answers a JSON 404 for each method. With
    // the legacy setting, a GET of the same path returns the index page with 200.
    for (const char* target : {"/api", "/api/", "/api/nothing", "/api/library/nothing/at/all"}) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            // Content-Length: 0 gives POST and PUT a complete, empty body, so every method is
            // judged on its path alone.
            auto r = raw_exchange(server.port(), request(method, target, "localhost", {"Content-Length: 0"}));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->status, 404);
            EXPECT_EQ(r->header("Content-Type"), "application/json");
            EXPECT_EQ(json::parse(r->body), json({{"detail", "Not Found"}}));
        }
        auto before = raw_exchange(legacy.port(), request("GET", target, "localhost"));
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(before->status, 200) << target;
        EXPECT_EQ(before->body, "<html>spa</html>") << target;
    }
    // A path that merely begins with the same letters is the front-end's.
    auto page = raw_exchange(server.port(), request("GET", "/apiary", "localhost"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, "<html>spa</html>");
}

TEST(Application, CorsHealthAndConfig) {
    ServerProcess server;
    auto health =
        raw_exchange(server.port(), request("GET", "/api/health", "localhost", {"Origin: http://tv.local:3000"}));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    // The version is an addition; the rest of the answer is as it always was.
    EXPECT_EQ(json::parse(health->body), json({{"ok", true}, {"version", build_version()}}));
    // The request's origin is echoed back, not a wildcard, together with Allow-Credentials true.
    EXPECT_EQ(health->header("Access-Control-Allow-Origin"), "http://tv.local:3000");
    EXPECT_EQ(health->header("Access-Control-Allow-Credentials"), "true");
    // Expose-Headers lists the range headers so cross-origin scripts can read them.
    EXPECT_EQ(health->header("Access-Control-Expose-Headers"), "Content-Range, Accept-Ranges, Content-Length");

    // A preflight for PATCH with two request headers. The answer allows PATCH and repeats the
    // requested header list exactly as given.
    auto pre =
        raw_exchange(server.port(), request("OPTIONS", "/api/sources/1", "localhost",
                                            {"Origin: http://tv.local:3000", "Access-Control-Request-Method: PATCH",
                                             "Access-Control-Request-Headers: authorization, content-type"}));
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->header("Access-Control-Allow-Origin"), "http://tv.local:3000");
    EXPECT_NE(pre->header("Access-Control-Allow-Methods").value_or("").find("PATCH"), std::string::npos);
    EXPECT_EQ(pre->header("Access-Control-Allow-Headers"), "authorization, content-type");

    auto config = raw_exchange(server.port(), request("GET", "/api/config", "localhost"));
    ASSERT_TRUE(config.has_value());
    const auto body = json::parse(config->body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // The raw body must be {"tmdb_enabled...: '{' at 0, '"' at 1, and the key at 2. This checks
    // that it is the first key, which the parsed object would not show.
    EXPECT_EQ(config->body.find("tmdb_enabled"), 2u);  // the first field
    EXPECT_EQ(body["tmdb_enabled"], false);
    EXPECT_EQ(body["transcode_available"], true);  // ffmpeg is installed with the test dependencies
    EXPECT_EQ(body["image_base"], "https://image.tmdb.org/t/p");
    EXPECT_EQ(body["poster_size"], "w500");
    EXPECT_EQ(body["backdrop_size"], "w1280");
    EXPECT_EQ(body["profile_size"], "w185");

    // Without a front-end, unknown paths are a plain 404; bad path integers are 422.
    auto missing = raw_exchange(server.port(), request("GET", "/api/nothing", "localhost"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    // "abc" where an integer source id is expected gives 422 with a detail array, not a 404.
    auto bad_int = raw_exchange(server.port(), request("GET", "/api/sources/abc/scan", "localhost"));
    ASSERT_TRUE(bad_int.has_value());
    EXPECT_EQ(bad_int->status, 422);
    EXPECT_TRUE(json::parse(bad_int->body)["detail"].is_array());
}

TEST(Application, ConfigSeesAServerSignInAtOnce) {
    // A cloud base is configured here. The flip of tmdb_enabled below depends only on the stored
    // sign-in, with no exchange with a relay.
    ServerProcess server(std::map<std::string, std::string>{{"OBREL_CLOUD_BASE", "http://127.0.0.1:9/"}});
    auto before = raw_exchange(server.port(), request("GET", "/api/config", "localhost"));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(json::parse(before->body)["tmdb_enabled"], false);
    {
        // Opens the server's database file from this test process and inserts a server_auth row.
        // The next config request sees it with no restart, so the answer is not cached between
        // requests.
        vidloom::catalogue::Connection c =
            vidloom::catalogue::Connection::open((server.data_dir() / "vidloom.db").string(), false);
        c.exec("INSERT INTO server_auth (id, email, token) VALUES (1, 'a@b.c', 'relay-session')");
    }
    auto after = raw_exchange(server.port(), request("GET", "/api/config", "localhost"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(json::parse(after->body)["tmdb_enabled"], true);
}

TEST(FrontEndFiles, ServesFilesAndNeverLeavesItsFolder) {
    FrontEnd front;
    ServerProcess server(std::map<std::string, std::string>{{"OBREL_DIST_DIR", front.path()}});
    struct Case {
        std::string target;
        std::string body;
        std::string type_prefix;
    };
    // Client routes and every attempt to leave dist get index.html with 200 rather than an error.
    // This covers a raw "..", a percent-encoded "..", and the symlink.
    const Case cases[] = {
        {"/", "<html>spa</html>", "text/html"},
        {"/assets/app.1234.js", "console.log(1)", "text/javascript"},
        {"/docs/", "<html>docs</html>", "text/html"},
        {"/movies/42", "<html>spa</html>", "text/html"},
        {"/../secret.txt", "<html>spa</html>", "text/html"},
        {"/%2e%2e/secret.txt", "<html>spa</html>", "text/html"},
        {"/assets/%2e%2e/%2e%2e/secret.txt", "<html>spa</html>", "text/html"},
        {"/leak.txt", "<html>spa</html>", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = raw_exchange(server.port(), request("GET", c.target, "localhost"));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.body);
        // rfind(prefix, 0) == 0 is a starts-with test, so a charset after the media type still
        // matches.
        EXPECT_EQ(r->header("Content-Type").value_or("").rfind(c.type_prefix, 0), 0u);
    }
    auto hashed = raw_exchange(server.port(), request("GET", "/assets/app.1234.js", "localhost"));
    // Hashed assets are marked immutable, while index.html gets no-cache.
    EXPECT_NE(hashed->header("Cache-Control").value_or("").find("immutable"), std::string::npos);
    auto index = raw_exchange(server.port(), request("GET", "/", "localhost"));
    EXPECT_EQ(index->header("Cache-Control"), "no-cache");
    // The last argument marks the exchange as HEAD. Content-Length is still 16, the length of
    // "<html>spa</html>", while the body stays empty.
    auto head = raw_exchange(server.port(), request("HEAD", "/", "localhost"), /*head=*/true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "16");
    EXPECT_TRUE(head->body.empty());
    // A POST to a front-end route is answered 405, not with the index page.
    auto post = raw_exchange(server.port(), request("POST", "/movies", "localhost", {"Content-Length: 0"}));
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->status, 405);
}

TEST(FrontEndFiles, TextGoesOutCompressedToBrowsersThatAcceptIt) {
    FrontEnd front;
    std::string bundle;
    // About 3000 near-identical lines, so the compressed bundle comes out well under a third of
    // its size, which the compressed cases check.
    for (int i = 0; i < 3000; ++i) bundle += "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    front.dir.write("dist/assets/index-3f2a.js", bundle);
    // 4000 spaces of padding give index.html enough repeated text for the one-third size check to
    // hold.
    front.dir.write("dist/index.html", "<html>" + std::string(4000, ' ') + "</html>");
    // 4000 copies of one byte. Served as a .png, it is never compressed, even when gzip is
    // accepted.
    const std::string picture(4000, '\x89');
    front.dir.write("dist/assets/logo-77.png", picture);
    ServerProcess server(std::map<std::string, std::string>{{"OBREL_DIST_DIR", front.path()}});
    // Decompresses with the system gzip through the process runner, so the check does not go
    // through the server's own compression code.
    const auto gunzip = [](const std::string& data) {
        vidloom::process::RunOptions options;
        options.stdin_data = data;
        return vidloom::process::run({"gzip", "-dc"}, options).out;
    };
    struct Case {
        std::string target;
        std::string accept;
        bool compressed;
        std::string cache;  // how long a browser may keep it
    };
    // gzip is used only when the client offers it with a nonzero weight: br alone and gzip;q=0
    // both get the plain file.
    const Case cases[] = {
        {"/assets/index-3f2a.js", "Accept-Encoding: gzip, deflate, br", true, "public, max-age=31536000, immutable"},
        {"/assets/index-3f2a.js", "Accept-Encoding: br", false, "public, max-age=31536000, immutable"},
        {"/assets/index-3f2a.js", "Accept-Encoding: gzip;q=0", false, "public, max-age=31536000, immutable"},
        {"/", "Accept-Encoding: gzip", true, "no-cache"},
        {"/shows/3", "Accept-Encoding: gzip", true, "no-cache"},  // a client route gets index.html
        {"/assets/logo-77.png", "Accept-Encoding: gzip", false, "public, max-age=31536000, immutable"},
    };
    for (int round = 0; round < 2; ++round) {  // the second time from the cache of compressed files
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target + " " + c.accept);
            auto r = raw_exchange(server.port(), request("GET", c.target, "localhost", {c.accept}));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->header("Cache-Control"), c.cache);
            const std::string expected = c.target.find(".js") != std::string::npos ? bundle
                                         : c.target.find(".png") != std::string::npos
                                             ? picture
                                             : read_file(front.dir / "dist" / "index.html");
            if (c.compressed) {
                EXPECT_EQ(r->header("Content-Encoding"), "gzip");
                // The compressed body must be smaller than a third of the original.
                EXPECT_LT(r->body.size(), expected.size() / 3);
                EXPECT_EQ(gunzip(r->body), expected);
            } else {
                EXPECT_FALSE(r->header("Content-Encoding").has_value());
                EXPECT_EQ(r->body, expected);
            }
            // Compressible files carry Vary: Accept-Encoding whether or not this answer was
            // compressed. The PNG is not checked.
            if (c.target.find(".png") == std::string::npos) {
                EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
            }
        }
    }
    // A range is of the file's own bytes.
    auto part = raw_exchange(server.port(), request("GET", "/assets/index-3f2a.js", "localhost",
                                                    {"Accept-Encoding: gzip", "Range: bytes=0-9"}));
    ASSERT_TRUE(part.has_value());
    EXPECT_FALSE(part->header("Content-Encoding").has_value());
    EXPECT_EQ(part->body.substr(0, 10), bundle.substr(0, 10));
}

TEST(Application, SigtermDuringATransferExitsCleanly) {
    FrontEnd front;
    {
        // A large file that the client reads slowly, so the transfer is under way.
        std::ofstream big(front.dir / "dist" / "big.bin", std::ios::binary);
        // 64 blocks of 1 MiB make a 64 MiB file, far more than the single read below takes.
        std::string block(1 << 20, 'b');
        for (int i = 0; i < 64; ++i) big << block;
    }
    ServerProcess server(std::map<std::string, std::string>{{"OBREL_DIST_DIR", front.path()}});
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(request("GET", "/big.bin", "localhost")));
    // Only up to 64 KiB are read, so the rest of the transfer is still pending when the signal
    // arrives.
    EXPECT_GT(conn.read_some(64 * 1024), 0u);
    // terminate() kills the server (and answers -1) when it has not exited on its own in time.
    EXPECT_EQ(server.terminate(std::chrono::seconds(8)), 0) << server.log();
}

TEST(Application, HangupAndInterruptStopCleanlyToo) {
    // SIGHUP and SIGINT must each end a fresh server with exit status 0 after it has served one
    // request.
    for (int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        ServerProcess server;
        ASSERT_EQ(raw_exchange(server.port(), request("GET", "/api/health", "localhost"))->status, 200);
        EXPECT_EQ(server.terminate(std::chrono::seconds(8), signal), 0) << server.log();
    }
}

// A client that resets the connection while a file is being sent must not take the server down (a
// write to a closed socket raises SIGPIPE, which ends a process that does not ignore it). Front-end
// files need no token, so anyone who can connect could do this.
TEST(Application, ResetsDuringFileTransfersLeaveTheServerUp) {
    FrontEnd front;
    {
        std::ofstream big(front.dir / "dist" / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'r');
        for (int i = 0; i < 8; ++i) big << block;
    }
    ServerProcess server(std::map<std::string, std::string>{{"OBREL_DIST_DIR", front.path()}});
    // Each of the 40 connections is reset at a different point: attempt n first reads 1 + 997·n
    // bytes, so attempt 0 reads 1 byte and attempt 39 reads 38884.
    for (int attempt = 0; attempt < 40; ++attempt) {
        RawConnection conn(server.port());
        ASSERT_TRUE(conn.send(request("GET", "/big.bin", "localhost")));
        conn.read_some(1 + attempt * 997);
        // SO_LINGER with a zero time turns close() into a reset.
        linger abort_close{1, 0};
        ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        // With zero linger, close sends a reset, so the server's later writes on this connection
        // fail.
        conn.close();
    }
    auto health = raw_exchange(server.port(), request("GET", "/api/health", "localhost"));
    ASSERT_TRUE(health.has_value()) << server.log();
    EXPECT_EQ(health->status, 200);
    // kill with signal 0 sends nothing; it only checks that the process still exists.
    EXPECT_EQ(::kill(server.pid(), 0), 0);
    EXPECT_EQ(server.terminate(std::chrono::seconds(8)), 0) << server.log();
}

// A server started under a low soft limit of descriptors takes the hard limit, so idle sockets do not
// run it out of descriptors at 1024.
TEST(Application, RaisesTheOpenFileLimit) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // The hard limit must be at least 2048 so that a raised soft limit can be told apart from
    // 1024.
    if (original.rlim_max < 2048) GTEST_SKIP() << "the hard limit is too low to tell";
    rlimit lowered = original;
    lowered.rlim_cur = 1024;
    // Lowers this test process's soft limit so the child starts at 1024. The original limit is
    // restored right after the start, so other tests are unaffected.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ServerProcess server;  // inherits the lowered soft limit
    ::setrlimit(RLIMIT_NOFILE, &original);
    // Reads the child's limits from /proc. After the "Max open files" label, the first two fields
    // are the soft and hard limits.
    std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
    std::string line;
    bool seen = false;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        seen = true;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        // The server must have raised its soft limit up to the hard one.
        EXPECT_EQ(soft, hard) << line;
        EXPECT_NE(soft, "1024") << line;
    }
    EXPECT_TRUE(seen);
}

// The peer's own address decides first: the Host header is the client's to choose, so it only counts
// for peers at home (a LAN device, or a tunnel on this machine).
TEST(AccessGate, PeerAddressComesBeforeTheHostHeader) {
    struct Case {
        const char* peer;
        std::optional<std::string> host;
        std::optional<std::string> bearer;
        bool passes;
    };
    const Case cases[] = {
        {"203.0.113.7", "localhost", std::nullopt, false},
        {"203.0.113.7", "10.0.0.1", std::nullopt, false},
        {"203.0.113.7", "nas.local", std::nullopt, false},
        {"203.0.113.7", "localhost", TOKEN, true},
        {"2001:db8::1", "localhost", std::nullopt, false},
        {"::ffff:203.0.113.7", "localhost", std::nullopt, false},
        {"172.32.0.1", "192.168.1.2", std::nullopt, false},
        {"100.128.0.1", "localhost", std::nullopt, false},
        {"", "localhost", std::nullopt, false},
        {"not an address", "localhost", std::nullopt, false},
        // Peers at home keep the Host rule.
        {"127.0.0.1", "localhost:8789", std::nullopt, true},
        {"127.0.0.1", "media.example.com", std::nullopt, false},
        {"127.0.0.1", "media.example.com", TOKEN, true},
        {"::1", "localhost", std::nullopt, true},
        {"::ffff:192.168.1.5", "192.168.1.20", std::nullopt, true},
        {"10.1.2.3", "nas.local", std::nullopt, true},
        {"172.16.9.9", "localhost", std::nullopt, true},
        {"192.168.0.4", "192.168.0.2", std::nullopt, true},
        {"169.254.3.3", "localhost", std::nullopt, true},
        {"100.64.0.1", "localhost", std::nullopt, true},
        {"100.127.255.255", "localhost", std::nullopt, true},
        {"fd12:3456::1", "localhost", std::nullopt, true},
        {"fe80::1", "localhost", std::nullopt, true},
        {"fec0::1", "localhost", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.host.value_or("(no host)"));
        // Calls access_gate directly on a built request so the peer address can be set, which a
        // loopback connection could not do.
        http::Request r;
        r.method = "GET";
        r.path = "/api/sources";
        r.remote_address = c.peer;
        if (c.host) r.headers.add("Host", *c.host);
        if (c.bearer) r.headers.add("Authorization", "Bearer " + *c.bearer);
        auto refusal = access_gate(r, TOKEN);
        // A case passes exactly when the gate returns no refusal.
        EXPECT_EQ(!refusal.has_value(), c.passes);
        if (refusal) {
            EXPECT_EQ(refusal->status, 401);
            EXPECT_EQ(refusal->headers.get("WWW-Authenticate"), R"(Bearer realm="vidloom")");
        }
        // Without a token configured the gate is open to everyone.
        EXPECT_FALSE(access_gate(r, "").has_value());
    }
}

TEST(PrivateHost, Rules) {
    // is_private_host takes a Host value with an optional port. It accepts localhost, names ending
    // in .local, and four dotted numbers in a private range. Leading zeros are read as decimal, so
    // 00010.0.0.1 counts as 10.0.0.1. An oversized number, three or five parts, or bracketed IPv6
    // is not private.
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},
        {"localhost:1", true},
        {"127.0.0.1", true},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"172.15.0.1", false},
        {"172.31.255.255", true},
        {"8.8.8.8", false},
        {"10.0.0.1:80", true},
        {"1.2.3.4.5", false},
        {"10.0.0", false},
        {"10.0.0.x", false},
        {"a.local", true},
        {"local", false},
        {"", false},
        {"[fe80::1]", false},
        {"10.0.0.1.local", true},
        {"00010.0.0.1", true},
        {"99999999999.1.1.1", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_private_host(host), expected) << host;
}

}  // namespace
}  // namespace vidloom::api
