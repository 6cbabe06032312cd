// Hostile peers of the torrent paths against the real server: download links whose answers are huge, malformed or
// redirect to other schemes, indexers that accept a connection and never answer, and Torznab feeds that are XML
// bombs or name a local file as an entity. Every answer is a clear one within a bounded time, no local file is
// read, and the server's memory, threads, descriptors and children come back to their level.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/unique_fd.h"
#include "support/api_call.h"
#include "support/checks.h"
#include "support/fake_http.h"
#include "support/fake_transmission.h"
#include "support/resource_levels.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

using nlohmann::json;
using vidloom::testing::api_call;
using vidloom::testing::ApiAnswer;
using vidloom::testing::FakeHttpService;
using vidloom::testing::FakeTransmission;
using vidloom::testing::levels_of;
using vidloom::testing::levels_return;
using vidloom::testing::MiB;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;
using HostileClock = std::chrono::steady_clock;

const char* const LOCAL_SECRET_TEXT = "secret-words-from-a-local-file";

// A loopback port that accepts connections and never reads or answers; it counts the connections it holds.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 16) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length))
            throw std::runtime_error("no silent listener");
        port_ = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The connections made to it so far (taken from the kernel's queue and held open, unread).
    size_t connections() {
        for (int fd; (fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            held_.emplace_back(fd);
        return held_.size();
    }

private:
    core::UniqueFd fd_;
    uint16_t port_ = 0;
    std::vector<core::UniqueFd> held_;
};

// One request that may wait up to a minute for its answer (api_call gives up after ten seconds).
ApiAnswer patient_call(uint16_t port, const std::string& method, const std::string& target,
                       const std::optional<json>& body = {}) {
    vidloom::testing::RawConnection connection(port, std::chrono::seconds(60));
    std::vector<std::string> headers;
    if (body) headers.push_back("Content-Type: application/json");
    ApiAnswer answer;
    if (!connection.send(vidloom::testing::make_request(method, target, headers, body ? body->dump() : "")))
        return answer;
    if (auto raw = connection.read_response()) {
        answer.status = raw->status;
        answer.body = json::parse(raw->body, nullptr, false);
        answer.raw = std::move(*raw);
    }
    return answer;
}

http::Response link_redirect(const std::string& location) {
    http::Response r = http::Response::text(302, "");
    r.headers.set("Location", location);
    return r;
}

class HostileTorrents : public ::testing::Test {
protected:
    HostileTorrents() {
        std::ofstream(secrets / "secret.txt") << LOCAL_SECRET_TEXT;
        const std::string secret_url = "file://" + (secrets / "secret.txt").string();
        peer.on("GET", "/huge.torrent", [](const http::Request& request) {
            return vidloom::testing::pattern_answer(request, static_cast<uint64_t>(80 * MiB),
                                                    vidloom::testing::RangeSupport::Ignore);
        });
        peer.on("GET", "/huge-chunked.torrent", [](const http::Request& request) {
            return vidloom::testing::pattern_answer(request, static_cast<uint64_t>(80 * MiB),
                                                    vidloom::testing::RangeSupport::Ignore, nullptr,
                                                    vidloom::testing::Length::Chunked);
        });
        peer.on("GET", "/garbage.torrent", [](const http::Request&) {
            static constexpr char garbage[] = "<html>\xff\xfe\x00 not a torrent";
            return http::Response::text(200, std::string(garbage, sizeof garbage - 1), "text/html");
        });
        peer.on("GET", "/huge-magnet", [](const http::Request&) {
            return http::Response::text(200, "magnet:?xt=urn:btih:cafe&dn=" + std::string(3 * MiB, 'a'));
        });
        peer.on("GET", "/to-file", [secret_url](const http::Request&) { return link_redirect(secret_url); });
        peer.on("GET", "/to-ftp", [](const http::Request&) { return link_redirect("ftp://127.0.0.1:1/a.torrent"); });
        peer.on("GET", "/to-gopher", [](const http::Request&) { return link_redirect("gopher://127.0.0.1:1/1"); });
        peer.on("GET", "/to-nothing", [](const http::Request&) { return link_redirect(""); });
        peer.on("GET", "/loop", [](const http::Request&) { return link_redirect("/loop"); });
        peer.on("GET", "/to-line", [](const http::Request&) { return link_redirect("/a\r\nX-Injected: 1"); });
    }

    ApiAnswer call(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
        std::vector<std::string> headers;
        if (body) headers.push_back("Content-Type: application/json");
        return api_call(server.port(), method, target, body, headers);
    }

    // Everything the daemon was told, as one text.
    std::string told_the_daemon() const {
        std::string out;
        for (const json& call : daemon.calls()) {
            out += call.dump();
            const auto metainfo = call["arguments"].find("metainfo");
            if (metainfo != call["arguments"].end() && metainfo->is_string())
                out += base64::decode(metainfo->get<std::string>()).value_or("");
        }
        return out;
    }

    // The server keeps its connection to the daemon open between calls, a request's and the library sync's alike:
    // both have talked to the daemon before the levels are read, so that connection is part of them. The sync runs
    // on the requests themselves here (no background worker), so it is over once they have answered.
    void warm_up_daemon() {
        EXPECT_EQ(call("GET", "/api/torrents").status, 200);  // lists, then syncs the library
        EXPECT_EQ(call("GET", "/api/library/movies").status, 200);
        EXPECT_GE(daemon.calls().size(), 2u);
    }

    size_t adds() const {
        size_t count = 0;
        for (const json& call : daemon.calls()) count += call["method"] == "torrent-add";
        return count;
    }

    TempDir secrets;
    FakeHttpService peer;  // download links and indexers
    std::mutex mutex;
    FakeTransmission daemon{[](const std::string& method, const json& arguments) -> json {
        if (method == "torrent-add") {
            // As the real daemon does, only bencoded metainfo is accepted.
            const auto metainfo = arguments.find("metainfo");
            if (metainfo != arguments.end() &&
                !base64::decode(metainfo->get<std::string>()).value_or("").starts_with("d"))
                throw http::Error(400, "invalid or corrupt torrent file");
            return {{"torrent-added", {{"id", 1}, {"name", "Film"}, {"hashString", "cafe"}}}};
        }
        return {{"torrents", json::array()}};
    }};
    ServerProcess server{{{"TRANSMISSION_URL", daemon.url()},
                          {"VIDLOOM_ARCHIVE_BASE", peer.base_url()},
                          {"VIDLOOM_SYNC_ON_LISTING", "1"}}};
};

TEST_F(HostileTorrents, DownloadLinksThatAreHugeMalformedOrLeadElsewhere) {
    struct Case {
        std::string link;
        int status;
    };
    const Case cases[] = {
        {peer.base_url() + "/huge.torrent", 502},
        {peer.base_url() + "/huge-chunked.torrent", 502},
        {peer.base_url() + "/garbage.torrent", 502},
        {peer.base_url() + "/huge-magnet", 502},
        {peer.base_url() + "/to-file", 502},
        {peer.base_url() + "/to-ftp", 502},
        {peer.base_url() + "/to-gopher", 502},
        {peer.base_url() + "/to-nothing", 502},
        {peer.base_url() + "/loop", 502},
        {peer.base_url() + "/to-line", 502},
        {"file://" + (secrets / "secret.txt").string(), 400},
        {"ftp://127.0.0.1:1/a.torrent", 400},
        {"gopher://127.0.0.1:1/1", 400},
        {"javascript:alert(1)", 400},
        {"-oProxyCommand=x", 400},
        {"\nhttp://127.0.0.1:1/", 502},  // blanks around a link are trimmed, and nobody listens there
    };
    // A first add brings the server's pools to their working size.
    EXPECT_EQ(call("POST", "/api/torrents", json{{"magnet", "magnet:?xt=urn:btih:cafe"}}).status, 200);
    const size_t first_adds = adds();
    const auto before = levels_of(server.pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const auto started = HostileClock::now();
        const auto r = call("POST", "/api/torrents", json{{"magnet", c.link}});
        EXPECT_EQ(r.status, c.status) << r.raw.body;
        EXPECT_TRUE(r.body["detail"].is_string()) << r.raw.body;
        EXPECT_LT(HostileClock::now() - started, std::chrono::seconds(20));
    }
    // Only the garbage reached the daemon (which refused it); no local file was read on anyone's behalf.
    EXPECT_EQ(adds(), first_adds + 1);
    EXPECT_EQ(told_the_daemon().find(LOCAL_SECRET_TEXT), std::string::npos);
    // Each request the server sent bore its loop mark, the same every time.
    const auto fetched = peer.requests();
    ASSERT_FALSE(fetched.empty());
    const std::string via = fetched.front().header("Via").value_or("");
    EXPECT_TRUE(via.starts_with("1.1 vidloom-")) << via;
    for (const auto& request : fetched) EXPECT_EQ(request.header("Via"), via);
    EXPECT_TRUE(levels_return(server.pid(), before));
    EXPECT_EQ(call("GET", "/api/health").status, 200);
}

// Feeds that try entity expansion: a billion laughs, and external entities that name a local file.
std::string hostile_feed(const std::string& secret_path, const std::string& kind) {
    std::string doctype = "<!DOCTYPE rss [\n<!ENTITY lol \"lol\">\n";
    std::string previous = "lol";
    for (int level = 1; level <= 9; ++level) {
        const std::string name = "lol" + std::to_string(level);
        doctype += "<!ENTITY " + name + " \"";
        for (int i = 0; i < 10; ++i) doctype += "&" + previous + ";";
        doctype += "\">\n";
        previous = name;
    }
    doctype += "<!ENTITY xxe SYSTEM \"file://" + secret_path + "\">\n";
    doctype += "<!ENTITY % remote SYSTEM \"file://" + secret_path + "\">\n%remote;\n]>\n";
    const std::string use = kind == "bomb" ? "&lol9;" : "&xxe;";
    return "<?xml version=\"1.0\"?>\n" + doctype +
           "<rss xmlns:torznab=\"http://torznab.com/schemas/2015/feed\"><channel><item><title>Film " + use +
           "</title><torznab:attr name=\"seeders\" value=\"3\"/><torznab:attr name=\"magneturl\" "
           "value=\"magnet:?xt=urn:btih:cafe&amp;dn=" +
           (kind == "bomb" ? use : "") + "\"/></item></channel></rss>";
}

TEST_F(HostileTorrents, IndexerFeedsThatAreXmlBombsOrNameLocalFiles) {
    const std::string secret_path = (secrets / "secret.txt").string();
    for (const char* kind : {"bomb", "entity"}) {
        const std::string path = std::string("/") + kind + "/api";
        const std::string feed = hostile_feed(secret_path, kind);
        peer.on("GET", path,
                [feed](const http::Request&) { return http::Response::text(200, feed, "application/rss+xml"); });
        const auto made =
            call("POST", "/api/indexers", json{{"name", kind}, {"kind", "torznab"}, {"url", peer.base_url() + path}});
        ASSERT_EQ(made.status, 200) << made.raw.body;
    }
    call("PATCH", "/api/indexers/1", json{{"enabled", false}});
    EXPECT_EQ(call("GET", "/api/torrents/search?q=film").status, 200);  // brings the pools to their size
    const auto before = levels_of(server.pid());
    for (int round = 0; round < 3; ++round) {
        const auto started = HostileClock::now();
        const auto r = call("GET", "/api/torrents/search?q=film");
        EXPECT_LT(HostileClock::now() - started, std::chrono::seconds(10));
        ASSERT_EQ(r.status, 200) << r.raw.body;
        // Whatever a feed yields, no entity was expanded into it and no file was read for it.
        EXPECT_EQ(r.raw.body.find(LOCAL_SECRET_TEXT), std::string::npos) << r.raw.body;
        EXPECT_EQ(r.raw.body.find("lollol"), std::string::npos) << r.raw.body.substr(0, 300);
        EXPECT_LT(r.raw.body.size(), 4096u);
        // Neither feed is read: a feed that declares entities is refused before any is expanded or fetched, and
        // every indexer failing is an empty list.
        EXPECT_EQ(r.body, json::array());
    }
    for (const auto& [id, reason] : std::vector<std::pair<int, std::string>>{
             {2, "Detected an entity reference loop"}, {3, "entity declarations are not accepted"}}) {
        const auto tested = call("POST", "/api/indexers/" + std::to_string(id) + "/test");
        EXPECT_EQ(tested.body,
                  json({{"ok", false}, {"error", "Torznab feed is not readable XML: invalid XML: " + reason}}));
    }
    EXPECT_TRUE(levels_return(server.pid(), before));
    EXPECT_EQ(call("GET", "/api/health").status, 200);
}

TEST_F(HostileTorrents, PeersThatNeverAnswerAreWaitedForABoundedTime) {
    SilentListener silent;
    const auto made =
        call("POST", "/api/indexers", json{{"name", "Silent"}, {"kind", "torznab"}, {"url", silent.url()}});
    ASSERT_EQ(made.status, 200);
    call("PATCH", "/api/indexers/1", json{{"enabled", false}});
    warm_up_daemon();
    const auto before = levels_of(server.pid());

    // The three waits run side by side; each ends at its own time-out with a clear answer.
    const auto started = HostileClock::now();
    const uint16_t port = server.port();
    auto search =
        std::async(std::launch::async, [&] { return patient_call(port, "GET", "/api/torrents/search?q=film"); });
    auto test = std::async(std::launch::async, [&] { return patient_call(port, "POST", "/api/indexers/2/test"); });
    auto add = std::async(std::launch::async, [&] {
        return patient_call(port, "POST", "/api/torrents", json{{"magnet", silent.url() + "/a.torrent"}});
    });
    // Meanwhile, with all three held by the silent peer, the server answers others at once.
    ASSERT_TRUE(vidloom::testing::eventually([&] { return silent.connections() >= 3; }));
    const auto quick = HostileClock::now();
    EXPECT_EQ(call("GET", "/api/health").status, 200);
    EXPECT_EQ(call("GET", "/api/sources").status, 200);
    EXPECT_LT(HostileClock::now() - quick, std::chrono::seconds(2));

    // Every indexer failing is an empty list; the connectivity test reports the failure; the link is the
    // daemon side's trouble, 502.
    const ApiAnswer searched = search.get();
    EXPECT_EQ(searched.status, 200);
    EXPECT_EQ(searched.body, json::array());
    const ApiAnswer tested = test.get();
    EXPECT_EQ(tested.status, 200);
    EXPECT_EQ(tested.body["ok"], false) << tested.raw.body;
    const ApiAnswer added = add.get();
    EXPECT_EQ(added.status, 502) << added.raw.body;
    EXPECT_TRUE(added.body["detail"].is_string());
    EXPECT_LT(HostileClock::now() - started, std::chrono::seconds(50));
    EXPECT_TRUE(levels_return(server.pid(), before));
}

}  // namespace
}  // namespace vidloom::api
