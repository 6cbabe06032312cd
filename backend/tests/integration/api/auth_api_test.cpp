// The household sign-in over the API of the real server, against a local fake of the account relay; and the
// same endpoints in process, where the machine's addresses and the peer can be chosen.
#include "api/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <thread>

#include "account/server_id.h"
#include "api/app.h"
#include "support/fake_relay.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

using nlohmann::json;
using vidloom::testing::FakeAccountRelay;
using vidloom::testing::read_file;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// A LAN URL from its parts (addresses of the home network and ports are kept apart in the test's text).
std::string lan(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port); }

struct Answer {
    int status = 0;
    json body;
    std::string raw;
};

// One request naming `host` in its Host header (the address devices at home would use).
Answer call(uint16_t port, const std::string& host, const std::string& method, const std::string& target,
            const std::optional<json>& body = std::nullopt) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const std::string payload = body ? body->dump() : std::string();
    if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    request += "\r\n" + payload;
    const auto r = vidloom::testing::raw_exchange(port, request);
    // A failed exchange gives a default Answer with status 0, a null body and an empty raw string.
    // A test that expects a status then fails on the comparison instead of reading an empty
    // optional.
    if (!r) return {};
    // An empty reply body becomes null JSON. A body that is not JSON is parsed without exceptions
    // into a discarded value, while raw keeps the exact bytes for tests that compare text, key
    // order included.
    return {r->status, r->body.empty() ? json() : json::parse(r->body, nullptr, false), r->body};
}

// Each test gets a fresh fake relay and a fresh server process. Members are built in declaration
// order, so the relay's URL exists before the server's environment is made, and the server's port
// exists before `host` is formed.
class AuthApi : public ::testing::Test {
protected:
    // Every request from this fixture names `host`, a home-network name with the server's port,
    // rather than a loopback name.
    Answer get(const std::string& target) { return call(server.port(), host, "GET", target); }
    Answer post(const std::string& target, const std::optional<json>& body = std::nullopt) {
        return call(server.port(), host, "POST", target, body);
    }

    FakeAccountRelay relay;
    // The invite is given with spaces around it. The sign-in test expects the relay to receive it
    // trimmed, as "family". The base URL gets a trailing slash, and the access token set here
    // comes back in the announcement.
    ServerProcess server{{{"OBREL_CLOUD_BASE", relay.base_url() + "/"},
                          {"OBREL_ACCESS_TOKEN", "household-access"},
                          {"OBREL_INVITE", " family "},
                          {"VIDLOOM_LAN_PROBE_ADDR", "127.0.0.1"}}};
    const std::string host = "studio.local:" + std::to_string(server.port());
};

TEST_F(AuthApi, SignInAnnounceAndSignOut) {
    EXPECT_EQ(get("/api/auth").raw, R"({"signed_in":false,"cloud":true})");
    EXPECT_EQ(get("/api/config").body["tmdb_enabled"], false);

    // Starting forwards the e-mail and the trimmed invite to the relay's code route and echoes the
    // e-mail back. No session exists yet.
    const auto started = post("/api/auth/start", json{{"email", "ann@example.com"}});
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.raw, R"({"sent":true,"email":"ann@example.com"})");
    EXPECT_EQ(relay.requests_to(FakeAccountRelay::REQUEST_CODE).at(0).json(),
              json({{"email", "ann@example.com"}, {"invite", "family"}}));

    // A code the relay does not accept gives 401 with a fixed detail, and the server stays signed
    // out.
    const auto wrong = post("/api/auth/verify", json{{"email", "ann@example.com"}, {"code", "000000"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.raw, R"({"detail":"wrong or expired code"})");
    EXPECT_EQ(get("/api/auth").body["signed_in"], false);

    // The accepted code returns the user and the fake relay's session token to the caller in one
    // answer.
    const auto verified = post("/api/auth/verify", json{{"email", "ann@example.com"}, {"code", "123456"}});
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(verified.raw,
              R"({"signed_in":true,"user":{"email":"ann@example.com","name":"Household"},"token":"session-1"})");

    // Announced under the name the request used, with this server's id and access token.
    const auto announced = relay.requests_to(FakeAccountRelay::SERVER);
    // Exactly one announcement, authorised with the new session. It carries the id stored in the
    // data directory's server-id file, a LAN URL taken from the Host header, the short host name
    // and the access token from the environment.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].header("authorization"), "Bearer session-1");
    EXPECT_EQ(announced[0].json(), json({{"server_id", read_file(server.data_dir() / "server-id")},
                                         {"lan_url", "http://" + host},
                                         {"name", account::short_host_name()},
                                         {"token", "household-access"}}));

    const auto identity = get("/api/auth");
    EXPECT_EQ(identity.status, 200);
    // Key order is checked by comparing the raw prefix. Only `since` varies, so its tail is
    // matched by pattern: a four-digit year through the seconds, an optional six-digit fraction,
    // then the closing quote and brace.
    const std::string prefix =
        R"({"signed_in":true,"cloud":true,"user":{"email":"ann@example.com","name":"Household"},"token":"session-1","since":")";
    ASSERT_TRUE(identity.raw.starts_with(prefix)) << identity.raw;
    EXPECT_TRUE(std::regex_match(identity.raw.substr(prefix.size()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"\})")))
        << identity.raw;
    EXPECT_EQ(relay.requests_to(FakeAccountRelay::SERVER).size(), 1u);  // same address: no second announcement

    // Metadata lookups go through the relay at once, without a restart.
    EXPECT_EQ(get("/api/config").body["tmdb_enabled"], true);
    // The fake answers the movie search with an empty result list. Registered after sign-in, it
    // proves that lookups started without a restart; the scan then only has to send the request.
    relay.service().on("GET", "/v1/tmdb/search/movie", [](const http::Request&) {
        return http::Response::text(200, R"({"results": []})", "application/json");
    });
    TempDir media;
    // The file name carries title and year. The test expects the search query to hold only the
    // title, without the parenthesised year.
    media.write("Inception (2010).mkv", "film");
    const auto source = post("/api/sources", json{{"name", "Films"}, {"kind", "local"}, {"path", media.path()}});
    ASSERT_EQ(source.status, 200) << source.raw;
    const std::string scan = "/api/sources/" + std::to_string(source.body["id"].get<int64_t>()) + "/scan";
    ASSERT_EQ(post(scan).status, 200);
    // Polls the scan state every 20 ms for at most 60 s. If the deadline passes, the checks below
    // still run and fail on the search count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (get(scan).body["state"] == "scanning" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto searches = relay.requests_to("/v1/tmdb/search/movie");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].header("authorization"), "Bearer session-1");
    // query_values returns every value of the parameter, so this also checks that the title was
    // sent only once.
    EXPECT_EQ(searches[0].query_values("query"), std::vector<std::string>{"Inception"});

    // Signing out tells the relay using the old session and turns metadata lookups off again.
    EXPECT_EQ(post("/api/auth/signout").raw, R"({"signed_in":false})");
    const auto signouts = relay.requests_to(FakeAccountRelay::SIGNOUT);
    ASSERT_EQ(signouts.size(), 1u);
    EXPECT_EQ(signouts[0].header("authorization"), "Bearer session-1");
    EXPECT_EQ(get("/api/auth").raw, R"({"signed_in":false,"cloud":true})");
    EXPECT_EQ(get("/api/config").body["tmdb_enabled"], false);
    // A second sign-out answers the same, but the relay still holds only one sign-out request, so
    // nothing was sent.
    EXPECT_EQ(post("/api/auth/signout").raw, R"({"signed_in":false})");
    EXPECT_EQ(relay.requests_to(FakeAccountRelay::SIGNOUT).size(), 1u);

    // The relay's session token never reaches the log.
    EXPECT_EQ(server.log().find("session-1"), std::string::npos);
}

// Each malformed body must get 422 naming the field's location and the validation type. Afterwards
// the relay must have recorded no request of any kind.
TEST_F(AuthApi, BadInputIsRefusedBeforeTheRelayHearsOfIt) {
    // 12 is the length of "@example.com", so the whole address is exactly 10 × 1024 = 10240
    // characters.
    const std::string long_email = std::string(10 * 1024 - 12, 'a') + "@example.com";
    struct Case {
        const char* name;
        const char* target;
        json body;
        std::vector<std::string> loc;
        std::string type;
    };
    const Case cases[] = {
        {"an e-mail of 10 KB", "/api/auth/start", json{{"email", long_email}}, {"body", "email"}, "string_too_long"},
        {"... also when verifying",
         "/api/auth/verify",
         json{{"email", long_email}, {"code", "123456"}},
         {"body", "email"},
         "string_too_long"},
        {"no e-mail", "/api/auth/start", json::object(), {"body", "email"}, "missing"},
        {"an empty e-mail", "/api/auth/start", json{{"email", ""}}, {"body", "email"}, "string_too_short"},
        {"an e-mail that is no text",
         "/api/auth/start",
         json{{"email", {{"nested", true}}}},
         {"body", "email"},
         "string_type"},
        {"no code", "/api/auth/verify", json{{"email", "ann@example.com"}}, {"body", "code"}, "missing"},
        {"not an object", "/api/auth/verify", json::array({"ann@example.com"}), {"body"}, "dict_type"},
    };
    // SCOPED_TRACE names the case in any failure. Replies are echoed only up to 200 characters, so
    // a failure on the 10 KB cases stays readable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post(c.target, c.body);
        EXPECT_EQ(r.status, 422) << r.raw.substr(0, 200);
        // An ASSERT here ends the whole test, not just this case, when detail is not an array,
        // because the lines below index into it.
        ASSERT_TRUE(r.body["detail"].is_array()) << r.raw.substr(0, 200);
        EXPECT_EQ(r.body["detail"][0]["loc"], json(c.loc));
        EXPECT_EQ(r.body["detail"][0]["type"], c.type);
    }
    EXPECT_TRUE(relay.service().requests().empty());
    EXPECT_EQ(get("/api/auth").body["signed_in"], false);
}

TEST_F(AuthApi, RelayFailuresReachTheClient) {
    // The relay's own status and error text reach the client unchanged, with the error under
    // detail.
    relay.answer("POST", FakeAccountRelay::REQUEST_CODE, 429, R"({"error":"too many codes, try later"})");
    auto r = post("/api/auth/start", json{{"email", "ann@example.com"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.raw, R"({"detail":"too many codes, try later"})");

    // This answer for the same route replaces the one before. A 200 that is not JSON becomes 502,
    // with the relay's status named in the detail.
    relay.answer("POST", FakeAccountRelay::REQUEST_CODE, 200, "<html>captive portal</html>", "text/html");
    r = post("/api/auth/start", json{{"email", "ann@example.com"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body["detail"], "cloud sent an answer that is not JSON (status 200)");

    // A verify answer that is valid JSON but holds no session is refused with 502, and nothing is
    // signed in.
    relay.answer("POST", FakeAccountRelay::VERIFY, 200, R"({"user": {"email": "ann@example.com"}})");
    r = post("/api/auth/verify", json{{"email", "ann@example.com"}, {"code", "123456"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.raw, R"({"detail":"cloud did not return a session"})");
    EXPECT_EQ(get("/api/auth").body["signed_in"], false);
}

// With no relay configured, the identity reports cloud false and both sign-in steps answer 503
// with the same detail. Sign-out still answers plainly.
TEST(AuthApiWithoutRelay, NoCloudConfigured) {
    ServerProcess server;
    const std::string host = "studio.local:" + std::to_string(server.port());
    EXPECT_EQ(call(server.port(), host, "GET", "/api/auth").raw, R"({"signed_in":false,"cloud":false})");
    for (const auto& [target, body] :
         {std::pair{"/api/auth/start", json{{"email", "ann@example.com"}}},
          std::pair{"/api/auth/verify", json{{"email", "ann@example.com"}, {"code", "123456"}}}}) {
        SCOPED_TRACE(target);
        const auto r = call(server.port(), host, "POST", target, body);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.raw, R"({"detail":"no cloud configured on this server"})");
    }
    EXPECT_EQ(call(server.port(), host, "POST", "/api/auth/signout").raw, R"({"signed_in":false})");
}

// In process: the machine's addresses come from the test, and the peer's address can be any.
class AuthInProcess : public ::testing::Test {
protected:
    // The relay and data directory exist before settings are filled, because they are declared
    // first. The address lister is set before the Application is built, and it captures `this`, so
    // a test can change `addresses` between requests.
    AuthInProcess() {
        settings.data_dir = data.path();
        settings.database_url = data / "vidloom.db";
        settings.cloud_base = relay.base_url();
        context = std::make_unique<Context>(settings);
        context->account.set_address_lister([this] { return addresses; });
        app = std::make_unique<Application>(*context, std::nullopt);
    }

    http::Response handle(const std::string& method, const std::string& path, const std::string& peer,
                          const std::string& host, const std::string& body = "") {
        http::Request request;
        request.method = method;
        request.path = request.target = path;
        request.headers.set("Host", host);
        // A Content-Type header is set only with a body, as with the raw requests over the
        // network.
        if (!body.empty()) request.headers.set("Content-Type", "application/json");
        request.body = body;
        request.remote_address = peer;
        request.local_address = "0.0.0.0";
        request.local_port = 8789;
        return app->handle(request);
    }
    // Expects a response body held as a string; std::get throws if the response holds another
    // alternative.
    static json body_of(const http::Response& r) { return json::parse(std::get<std::string>(r.body)); }

    TempDir data;
    FakeAccountRelay relay;
    config::Settings settings;
    std::unique_ptr<Context> context;
    std::unique_ptr<Application> app;
    // Read by the lister on every call, so assigning a new list changes what the server sees on
    // its next request.
    std::vector<std::string> addresses{"10.5.0.2", "192.168.0.7"};
};

TEST_F(AuthInProcess, TheAnnouncementFollowsTheServersAddress) {
    const std::string verify = R"({"email": "ann@example.com", "code": "123456"})";
    ASSERT_EQ(handle("POST", "/api/auth/verify", "127.0.0.1", "localhost:8789", verify).status, 200);
    // Reached as localhost: the address a phone can use stands in, with the port the server listens on.
    auto sent = relay.requests_to(FakeAccountRelay::SERVER);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["lan_url"], lan("192.168.0.7", 8789));

    EXPECT_EQ(body_of(handle("GET", "/api/auth", "127.0.0.1", "localhost:8789"))["signed_in"], true);
    // A status check with unchanged addresses sends no second announcement.
    EXPECT_EQ(relay.requests_to(FakeAccountRelay::SERVER).size(), 1u);
    // After the addresses change, the next status check announces again with the new pick.
    addresses = {"192.168.0.9", "10.5.0.2"};
    EXPECT_EQ(body_of(handle("GET", "/api/auth", "127.0.0.1", "localhost:8789"))["signed_in"], true);
    sent = relay.requests_to(FakeAccountRelay::SERVER);
    ASSERT_EQ(sent.size(), 2u);
    // The expected pick is not the first entry of the first list but is the first entry of the
    // second, so the choice does not follow list position alone.
    EXPECT_EQ(sent[1].json()["lan_url"], lan("192.168.0.9", 8789));
}

// The fixture's settings set no access token. Peers in public ranges get 403 on status, sign-out
// and verify before the relay hears anything. Peers in private IPv4, loopback IPv6 and
// unique-local IPv6 ranges get through.
TEST_F(AuthInProcess, WithoutAnAccessTokenOnlyPeersAtHomeMaySignIn) {
    for (const char* peer : {"203.0.113.9", "2001:db8::5"}) {
        SCOPED_TRACE(peer);
        for (const auto& [method, path] : {std::pair{"GET", "/api/auth"}, std::pair{"POST", "/api/auth/signout"}}) {
            const auto r = handle(method, path, peer, "localhost:8789");
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(body_of(r), json({{"detail", "sign-in is only available on the home network"}}));
        }
        const auto r =
            handle("POST", "/api/auth/verify", peer, "studio.local", R"({"email": "a@b.c", "code": "123456"})");
        EXPECT_EQ(r.status, 403);
    }
    EXPECT_TRUE(relay.service().requests().empty());
    for (const char* peer : {"192.168.0.20", "10.0.0.3", "::1", "fd00::4"}) {
        SCOPED_TRACE(peer);
        EXPECT_EQ(handle("GET", "/api/auth", peer, "localhost:8789").status, 200);
    }
}

}  // namespace
}  // namespace vidloom::api
