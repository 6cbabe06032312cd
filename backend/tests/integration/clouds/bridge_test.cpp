#include "clouds/bridge.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "support/fake_http.h"
#include "support/fake_openlist.h"
#include "support/ports.h"

namespace vidloom::clouds {
namespace {

using nlohmann::json;
using vidloom::testing::FakeHttpService;
using vidloom::testing::FakeOpenList;
using vidloom::testing::openlist_envelope;

BridgeOptions options_for(const FakeOpenList& fake) {
    BridgeOptions options;
    options.url = fake.url() + "/";
    options.username = fake.username();
    options.password = fake.password();
    return options;
}

// The message of the BridgeError `call` throws, or a failure when none came.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const BridgeError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no BridgeError";
    return "";
}

// Everything the "vidloom.clouds" logger writes while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), logger_(log::get("clouds")) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { logger_->sinks().pop_back(); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

TEST(Bridge, SignsInOnceAndSendsTheBareTokenWithEveryCall) {
    FakeOpenList fake;
    fake.add_storage("/films", "Local");
    LogCapture logs;
    Bridge bridge(options_for(fake));
    EXPECT_EQ(bridge.base(), fake.url());
    EXPECT_EQ(bridge.dav_url(), fake.url() + "/dav");

    const json mounts = bridge.list_mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0]["mount_path"], "/films");
    EXPECT_EQ(mounts[0]["status"], "work");
    bridge.list_mounts();

    const auto logins = fake.service.requests_to("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].json(), json({{"username", "admin"}, {"password", fake.password()}}));
    const auto lists = fake.service.requests_to("/api/admin/storage/list");
    ASSERT_EQ(lists.size(), 2u);
    for (const auto& request : lists) {
        EXPECT_EQ(request.header("authorization"), fake.issued_tokens().at(0));
        EXPECT_EQ(request.query_values("page"), std::vector<std::string>{"1"});
        EXPECT_EQ(request.query_values("per_page"), std::vector<std::string>{"100"});
    }
    EXPECT_NE(logs.text().find("signed in to the cloud bridge at " + fake.url()), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find(fake.password()), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find(fake.issued_tokens().at(0)), std::string::npos) << logs.text();
}

TEST(Bridge, ATokenTheBridgeForgotIsRenewedOnceAndTheCallRepeated) {
    FakeOpenList fake;
    Bridge bridge(options_for(fake));
    bridge.list_mounts();
    fake.expire_tokens();  // the bridge restarted
    fake.add_storage("/after-restart");
    EXPECT_EQ(bridge.list_mounts().at(0)["mount_path"], "/after-restart");
    ASSERT_EQ(fake.issued_tokens().size(), 2u);
    const auto lists = fake.service.requests_to("/api/admin/storage/list");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[1].header("authorization"), fake.issued_tokens()[0]);
    EXPECT_EQ(lists[2].header("authorization"), fake.issued_tokens()[1]);
}

TEST(Bridge, ThreadsThatMeetTheSameRejectedTokenShareOneNewSignIn) {
    FakeOpenList fake;
    Bridge bridge(options_for(fake));
    bridge.list_mounts();
    fake.expire_tokens();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            try {
                bridge.list_mounts();
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Every thread was refused the first token or was handed the second: one sign-in replaced it for all.
    EXPECT_EQ(fake.issued_tokens().size(), 2u);
}

TEST(Bridge, OnlyTheFirstHundredMountsAreListed) {
    FakeOpenList fake;
    for (int i = 0; i < 130; ++i) fake.add_storage("/m" + std::to_string(i));
    Bridge bridge(options_for(fake));
    const json mounts = bridge.list_mounts();
    ASSERT_EQ(mounts.size(), 100u);
    EXPECT_EQ(mounts.back()["mount_path"], "/m99");
}

TEST(Bridge, CreateSendsTheAdditionAsJsonTextAndDeleteNamesTheId) {
    FakeOpenList fake;
    Bridge bridge(options_for(fake));
    const int64_t id =
        bridge.create_mount("/my-drive", "GoogleDrive", json{{"refresh_token", "r-1"}, {"root_folder_id", ""}});
    EXPECT_EQ(id, 1);
    const auto creates = fake.service.requests_to("/api/admin/storage/create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].body,
              R"({"mount_path":"/my-drive","driver":"GoogleDrive","addition":"{\"refresh_token\":\"r-1\",)"
              R"(\"root_folder_id\":\"\"}","order":0,"cache_expiration":30,"web_proxy":false,)"
              R"("webdav_policy":"native_proxy","enable_sign":false,"remark":"added from Obrel"})");
    EXPECT_TRUE(creates[0].json()["addition"].is_string());

    EXPECT_EQ(error_of([&] { bridge.create_mount("/my-drive", "GoogleDrive", json::object()); }),
              "failed create storage in database: UNIQUE constraint failed");
    bridge.delete_mount(id);
    EXPECT_TRUE(fake.storages().empty());
    EXPECT_EQ(fake.service.requests_to("/api/admin/storage/delete").at(0).query_values("id"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(error_of([&] { bridge.delete_mount(id); }), "storage not found");
}

TEST(Bridge, DriverFieldsAreDescribedAndSecretsMarked) {
    FakeOpenList fake;
    fake.set_driver_fields("115 Cloud", json::array({
                                            {{"name", "cookie"}, {"type", "text"}, {"required", true}},
                                            {{"name", "ClientSecret"}, {"help", "from the console"}},
                                            {{"name", "refresh-TOKEN"}, {"default", "x"}, {"options", "a,b"}},
                                            {{"name", "AccessKey"}},
                                            {{"name", "Password"}},
                                            {{"name", "username"}, {"required", "yes"}},
                                            {{"name", "root_folder_id"}, {"default", 0}},
                                            {{"type", "bool"}},
                                        }));
    Bridge bridge(options_for(fake));
    const auto fields = bridge.driver_fields("115");
    EXPECT_EQ(fake.service.requests_to("/api/admin/driver/info").at(0).query_values("driver"),
              std::vector<std::string>{"115 Cloud"});
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[0].dump(),
              R"({"name":"cookie","type":"text","required":true,"default":"","help":"","options":"","secret":true})");
    EXPECT_EQ(fields[1]["help"], "from the console");
    EXPECT_EQ(fields[1]["type"], "string");
    EXPECT_EQ(fields[2]["default"], "x");
    EXPECT_EQ(fields[2]["options"], "a,b");
    const std::vector<bool> secret = {true, true, true, true, true, false, false, false};
    for (size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i]["name"].get<std::string>());
        EXPECT_EQ(fields[i]["secret"], secret[i]);
    }
    EXPECT_EQ(fields[5]["required"], false);  // only a JSON true counts
    EXPECT_EQ(fields[6]["default"], "0");
    EXPECT_EQ(fields[7]["name"], "");

    EXPECT_EQ(error_of([&] { bridge.driver_fields("nope"); }), "unknown provider nope");
    EXPECT_EQ(error_of([&] { bridge.driver_fields("google_drive"); }), "failed get driver info: driver not found");
}

TEST(Bridge, IncompleteSettingsNeverReachTheBridge) {
    FakeOpenList fake;
    const std::vector<std::function<void(BridgeOptions&)>> gaps = {
        [](BridgeOptions& o) { o.url.clear(); },
        [](BridgeOptions& o) { o.username.clear(); },
        [](BridgeOptions& o) { o.password.clear(); },
    };
    for (size_t i = 0; i < gaps.size(); ++i) {
        SCOPED_TRACE(i);
        BridgeOptions options = options_for(fake);
        gaps[i](options);
        Bridge bridge(options);
        EXPECT_FALSE(bridge.configured());
        EXPECT_EQ(bridge.status().dump(), R"({"configured":false,"reachable":false})");
        EXPECT_EQ(error_of([&] { bridge.list_mounts(); }), "cloud bridge is not configured on this server");
        EXPECT_EQ(error_of([&] { bridge.create_mount("/x", "S3", json::object()); }),
                  "cloud bridge is not configured on this server");
    }
    EXPECT_TRUE(fake.service.requests().empty());
}

TEST(Bridge, StatusReportsReachabilityAndNeverThrows) {
    FakeOpenList fake;
    {
        Bridge bridge(options_for(fake));
        EXPECT_EQ(bridge.status().dump(), R"({"configured":true,"reachable":true,"url":")" + fake.url() + R"("})");
        EXPECT_EQ(fake.service.requests_to("/api/admin/driver/names").size(), 1u);
    }
    {
        BridgeOptions options = options_for(fake);
        options.password = "wrong";
        EXPECT_EQ(Bridge(options).status().dump(),
                  R"({"configured":true,"reachable":false,"error":"password is incorrect"})");
    }
    {
        // Credentials written into the URL stay on the server.
        BridgeOptions options = options_for(fake);
        options.url = "http://someone:pw@" + fake.url().substr(7);
        EXPECT_EQ(Bridge(options).status()["url"], fake.url());
    }
    fake.set_mode(FakeOpenList::Mode::Html);
    const auto status = Bridge(options_for(fake)).status();
    EXPECT_EQ(status["reachable"], false);
    EXPECT_EQ(status["error"], "the cloud bridge did not answer with JSON (HTTP 200); check OPENLIST_URL");
}

TEST(Bridge, UnreachableAndSilentBridgesFailWithinTheTimeLimit) {
    BridgeOptions options;
    options.url = "http://127.0.0.1:" + std::to_string(vidloom::testing::unused_loopback_port());
    options.username = "admin";
    options.password = "pw";
    const std::string refused = error_of([&] { Bridge(options).list_mounts(); });
    EXPECT_TRUE(refused.starts_with("cannot reach the cloud bridge: ")) << refused;
    EXPECT_EQ(refused.find("pw"), std::string::npos);

    FakeOpenList fake;
    fake.set_mode(FakeOpenList::Mode::Hang);
    options = options_for(fake);
    options.login_timeout = std::chrono::milliseconds(300);
    options.call_timeout = std::chrono::milliseconds(300);
    Bridge bridge(options);
    const std::string hung = error_of([&] { bridge.list_mounts(); });
    EXPECT_TRUE(hung.starts_with("cannot reach the cloud bridge: ")) << hung;
    EXPECT_EQ(bridge.status()["reachable"], false);
    fake.release();
}

// Answers that are not what the bridge sends: each fails with a message, never as an unknown error.
TEST(Bridge, OddAnswersBecomeBridgeErrors) {
    struct Case {
        const char* name;
        std::function<http::Response()> login;
        std::function<http::Response()> list;
        const char* message;
        size_t logins;
    };
    auto envelope = [](int code, const char* message, json data = nullptr) {
        return [=] { return http::Response::json(openlist_envelope(code, message, data)); };
    };
    auto good_login = envelope(200, "success", {{"token", "t-1"}});
    const std::vector<Case> cases = {
        {"login error status", [] { return http::Response::text(502, "Bad Gateway"); }, nullptr,
         "bridge login failed (HTTP 502)", 1},
        {"login refused without message", envelope(400, ""), nullptr, "bridge login failed", 1},
        {"login without token", envelope(200, "success", json::object()), nullptr,
         "bridge login failed: the bridge sent no token", 1},
        {"login answers HTML", [] { return http::Response::text(200, "<html></html>", "text/html"); }, nullptr,
         "the cloud bridge did not answer with JSON (HTTP 200); check OPENLIST_URL", 1},
        {"call fails with message", good_login, envelope(500, "boom"), "boom", 1},
        {"call fails without message", good_login,
         [] {
             return http::Response::json(503, {{"error", "maintenance"}});
         },
         "bridge returned 503", 1},
        {"empty answer", good_login, [] { return http::Response::text(200, ""); }, "bridge returned 200", 1},
        {"code is text", good_login,
         [] {
             return http::Response::json({{"code", "200"}, {"data", nullptr}});
         },
         "bridge returned 200", 1},
        {"token always refused", good_login, envelope(401, "token is invalidated"), "token is invalidated", 2},
        {"mount list of the wrong shape", good_login, envelope(200, "success", {{"content", "nope"}}),
         "the cloud bridge sent an unreadable list of mounts", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpService fake;
        fake.on("POST", "/api/auth/login", [&](const http::Request&) { return c.login(); });
        if (c.list) fake.on("GET", "/api/admin/storage/list", [&](const http::Request&) { return c.list(); });
        Bridge bridge({.url = fake.base_url(), .username = "admin", .password = "pw"});
        EXPECT_EQ(error_of([&] { bridge.list_mounts(); }), c.message);
        EXPECT_EQ(fake.requests_to("/api/auth/login").size(), c.logins);
    }
}

TEST(Bridge, MissingPiecesOfAnswersReadAsNothing) {
    FakeHttpService fake;
    fake.on("POST", "/api/auth/login", [](const http::Request&) {
        return http::Response::json(openlist_envelope(200, "success", {{"token", "t-1"}}));
    });
    fake.on("GET", "/api/admin/storage/list", [](const http::Request&) {
        return http::Response::json(openlist_envelope(200, "success", {{"content", nullptr}, {"total", 0}}));
    });
    fake.on("GET", "/api/admin/driver/info", [](const http::Request&) {
        return http::Response::json(openlist_envelope(200, "success", json::object()));
    });
    fake.on("POST", "/api/admin/storage/create",
            [](const http::Request&) { return http::Response::json(openlist_envelope(200, "success")); });
    Bridge bridge({.url = fake.base_url(), .username = "admin", .password = "pw"});
    EXPECT_EQ(bridge.list_mounts(), json::array());
    EXPECT_EQ(bridge.driver_fields("s3").dump(), "[]");
    EXPECT_EQ(bridge.create_mount("/x", "S3", json::object()), 0);
}

}  // namespace
}  // namespace vidloom::clouds
