// Watch progress over the API against the real server and its catalogue file.
#include "api/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/ports.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

using catalogue::MediaItem;
using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ServerProcess;

// Fixture for the progress tests. It pairs a server that has no reachable daemon with a direct
// handle on that server's catalogue.
class ProgressApi : public ::testing::Test {
protected:
    // Writes a movie row straight into the catalogue and returns the id that the commit reports
    // for it. at(0) takes the first id because each commit here holds one row.
    int64_t add_item(const std::string& name) {
        MediaItem m;
        m.source_id = 1;
        m.rel_path = name + ".mkv";
        m.media_type = "movie";
        m.parsed_title = name;
        db.add(m);
        return db.commit().at(0);
    }

    vidloom::testing::ApiAnswer post(const std::string& target, const std::string& raw_body) {
        return api_raw("POST", target, raw_body);
    }

    // Sends the body exactly as given, so tests can post text that is not JSON, or values such as
    // NaN that the json library cannot write. A reply that is not JSON parses to a discarded value
    // instead of throwing. If there is no reply at all, a default answer comes back.
    vidloom::testing::ApiAnswer api_raw(const std::string& method, const std::string& target, const std::string& body) {
        auto raw = vidloom::testing::raw_exchange(
            server.port(), vidloom::testing::make_request(method, target, {"Content-Type: application/json"}, body));
        vidloom::testing::ApiAnswer answer;
        if (!raw) return answer;
        answer.status = raw->status;
        answer.body = json::parse(raw->body, nullptr, false);
        answer.raw = std::move(*raw);
        return answer;
    }

    json report(int64_t id, const json& body, int expected = 200) {
        const auto answer = api_call(server.port(), "POST", "/api/progress/" + std::to_string(id), body);
        EXPECT_EQ(answer.status, expected) << body.dump() << ": " << answer.raw.body;
        return answer.body;
    }

    json item(int64_t id) { return api_call(server.port(), "GET", "/api/library/items/" + std::to_string(id)).body; }

    std::vector<int64_t> continue_ids(const std::string& query = "") {
        const auto answer = api_call(server.port(), "GET", "/api/progress/continue" + query);
        EXPECT_EQ(answer.status, 200) << answer.raw.body;
        std::vector<int64_t> out;
        for (const auto& row : answer.body) out.push_back(row.at("id").get<int64_t>());
        return out;
    }

    // The API record has no last-watched field, so the time is read from the catalogue itself.
    std::optional<catalogue::DateTime> last_watched_at(int64_t id) { return db.item(id)->last_watched_at; }

    // The daemon URL points at an unused loopback port. server is declared before db because db
    // opens the server's data directory, and members are initialised in declaration order.
    ServerProcess server{{{"TRANSMISSION_URL",
                           "http://127.0.0.1:" + std::to_string(vidloom::testing::unused_loopback_port()) + "/rpc"}}};
    catalogue::Session db = vidloom::testing::open_server_catalogue(server.data_dir());
};

TEST_F(ProgressApi, ReportsMarkWatchedAndRewind) {
    const int64_t id = add_item("Film");
    // The first report stores both position and duration and stamps the last-watched time.
    EXPECT_EQ(report(id, {{"position", 10}, {"duration", 100}}), json({{"ok", true}, {"watched", false}}));
    json row = item(id);
    EXPECT_EQ(row["position_seconds"], 10.0);
    EXPECT_EQ(row["duration_seconds"], 100.0);
    EXPECT_TRUE(last_watched_at(id).has_value());
    EXPECT_TRUE(continue_ids().empty());  // 10 s is not beyond the threshold

    // A report without a duration keeps the stored 100. 91.9 is not yet watched, but it is far
    // enough in to be offered for continuing.
    EXPECT_EQ(report(id, {{"position", 91.9}}), json({{"ok", true}, {"watched", false}}));
    EXPECT_EQ(item(id)["position_seconds"], 91.9);
    EXPECT_EQ(continue_ids(), std::vector<int64_t>{id});

    // The stored duration decides: 92 of 100 is watched, and the next play starts from the beginning.
    EXPECT_EQ(report(id, {{"position", 92}, {"duration", 0}}), json({{"ok", true}, {"watched", true}}));
    // Marked watched, the position is rewound to 0, which also drops the item from the continue
    // list.
    row = item(id);
    EXPECT_EQ(row["watched"], true);
    EXPECT_EQ(row["position_seconds"], 0.0);
    EXPECT_TRUE(continue_ids().empty());

    // A later report below the mark unmarks it.
    EXPECT_EQ(report(id, {{"position", 30}}), json({{"ok", true}, {"watched", false}}));
    // Unmarking keeps the reported position instead of rewinding.
    EXPECT_EQ(item(id)["position_seconds"], 30.0);

    // By hand: unwatched keeps the time it was last watched, watched stamps it; both rewind.
    const auto before = last_watched_at(id);
    auto answer =
        api_call(server.port(), "POST", "/api/progress/" + std::to_string(id) + "/watched", json{{"watched", false}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, json({{"ok", true}}));
    EXPECT_EQ(item(id)["position_seconds"], 0.0);
    EXPECT_EQ(last_watched_at(id), before);
    answer =
        api_call(server.port(), "POST", "/api/progress/" + std::to_string(id) + "/watched", json{{"watched", true}});
    EXPECT_EQ(answer.body, json({{"ok", true}}));
    EXPECT_EQ(item(id)["watched"], true);
    // before has a value because the earlier reports stamped it, so it can be dereferenced.
    EXPECT_GT(*last_watched_at(id), *before);

    // An unknown id is a 404 on both the report and the watched routes, and a non-numeric id is a
    // 422.
    EXPECT_EQ(report(999999, {{"position", 1}}, 404), json({{"detail", "item not found"}}));
    EXPECT_EQ(api_call(server.port(), "POST", "/api/progress/999999/watched", json{{"watched", true}}).body,
              json({{"detail", "item not found"}}));
    EXPECT_EQ(api_call(server.port(), "POST", "/api/progress/abc", json{{"position", 1}}).status, 422);
}

TEST_F(ProgressApi, BadBodiesAreRefusedAndChangeNothing) {
    const int64_t id = add_item("Film");
    report(id, {{"position", 40}, {"duration", 100}});
    // Each body is refused with 422. They cover a missing position, wrong types, null, booleans,
    // non-finite or overflowing numbers (1e999 is beyond a double), a non-object, non-JSON text
    // and an empty body.
    for (const char* body : {R"({})", R"({"duration": 10})", R"({"position": "10"})", R"({"position": null})",
                             R"({"position": true})", R"({"position": 10, "duration": "100"})", R"({"position": NaN})",
                             R"({"position": Infinity})", R"({"position": 1e999})", R"({"position": -1e999})",
                             R"({"position": 10, "duration": 1e999})", R"([1, 2])", R"(not json)", ""}) {
        SCOPED_TRACE(body);
        const auto answer = post("/api/progress/" + std::to_string(id), body);
        EXPECT_EQ(answer.status, 422) << answer.raw.body;
        EXPECT_TRUE(answer.body.contains("detail")) << answer.raw.body;
    }
    // watched must be a JSON boolean; 1 and "true" are refused.
    for (const char* body : {R"({})", R"({"watched": 1})", R"({"watched": "true"})", R"({"watched": null})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("/api/progress/" + std::to_string(id) + "/watched", body).status, 422);
    }
    // Still the values from the 40-of-100 report, so none of the refused bodies wrote anything.
    const json row = item(id);
    EXPECT_EQ(row["position_seconds"], 40.0);
    EXPECT_EQ(row["duration_seconds"], 100.0);
    EXPECT_EQ(row["watched"], false);
}

TEST_F(ProgressApi, ContinueWatchingNewestFirstWithTheLimitRule) {
    std::vector<int64_t> reported;
    // The 25 items are reported in order at 100+i of 1000, so each later item has the newer
    // last-watched time.
    for (int i = 0; i < 25; ++i) {
        const int64_t id = add_item("Film " + std::to_string(i));
        report(id, {{"position", 100 + i}, {"duration", 1000}});
        reported.push_back(id);
    }
    // Started but finished, or never reported: not offered.
    const int64_t finished = add_item("Finished");
    // 990 of 1000 counts as finished, so it is not offered.
    report(finished, {{"position", 990}, {"duration", 1000}});
    add_item("Untouched");

    const std::vector<int64_t> newest_first(reported.rbegin(), reported.rend());
    // Default limit 20 of the 25, newest first. 5 caps the list, 0 gives none and -1 removes the
    // limit.
    EXPECT_EQ(continue_ids(), std::vector<int64_t>(newest_first.begin(), newest_first.begin() + 20));
    EXPECT_EQ(continue_ids("?limit=5"), std::vector<int64_t>(newest_first.begin(), newest_first.begin() + 5));
    EXPECT_EQ(continue_ids("?limit=0"), std::vector<int64_t>{});
    EXPECT_EQ(continue_ids("?limit=-1"), newest_first);
    // Reporting again moves an item to the front.
    report(reported[3], {{"position", 200}});
    EXPECT_EQ(continue_ids("?limit=1"), std::vector<int64_t>{reported[3]});
    // A non-integer, an empty value and a number beyond 64 bits each give a 422 that names the
    // query parameter.
    for (const char* bad : {"?limit=abc", "?limit=", "?limit=1.5", "?limit=99999999999999999999"}) {
        SCOPED_TRACE(bad);
        const auto answer = api_call(server.port(), "GET", std::string("/api/progress/continue") + bad);
        EXPECT_EQ(answer.status, 422);
        EXPECT_EQ(answer.body["detail"][0]["loc"], json({"query", "limit"}));
    }
}

}  // namespace
}  // namespace vidloom::api
