/*
 * Checks TransmissionClient and resolve_link against fake servers on loopback. FakeDaemon plays
 * the RPC endpoint and keeps the calls it accepted, while a plain FakeHttpService serves scripted
 * statuses, redirects and .torrent bytes. The tests follow the session-id handshake (a refused
 * request, then one retry with the id the refusal carried), the exact argument lists sent, and how
 * HTTP, JSON and daemon-side failures become TransmissionError messages. They also cover how raw
 * torrent records are summarised and how magnets, .torrent files and redirecting links are added.
 * Each test builds its own fakes, so recorded requests and calls never carry over between tests.
 */
#include "torrents/transmission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "core/base64.h"
#include "support/fake_http.h"
#include "support/fake_transmission.h"
#include "support/ports.h"

using vidloom::testing::unused_loopback_port;

namespace vidloom::torrents {
namespace {

using vidloom::testing::FakeHttpService;
using FakeDaemon = vidloom::testing::FakeTransmission;

// Taken from the fake so the path and header name asserted here are the ones the fake serves and
// refuses on.
constexpr const char* RPC_PATH = FakeDaemon::RPC_PATH;
constexpr const char* SESSION = FakeDaemon::SESSION_HEADER;

// An error's message, or a failure when none came.
std::string error_of(const std::function<void()>& call) {
    // Only TransmissionError is caught; any other exception leaves the test as an error rather
    // than being turned into a message.
    try {
        call();
    } catch (const TransmissionError& e) {
        return e.what();
    }
    // Reached only when the call returned normally; the empty result then fails any message
    // comparison as well.
    ADD_FAILURE() << "no TransmissionError";
    return "";
}

// Five calls but only one refusal: the id learned on the first 409 must be kept and sent with
// every later request.
TEST(TransmissionClient, LearnsTheSessionIdOnceAndSendsExactFieldLists) {
    FakeDaemon daemon([](const std::string& method, const Json&) -> Json {
        // The daemon's "download-dir" must come back as "download_dir", and after "version", so
        // key order is part of the expectation.
        if (method == "session-get") return {{"version", "3.00"}, {"download-dir", "/data"}};
        return {{"torrents", Json::array()}};
    });
    TransmissionClient client(daemon.url());
    EXPECT_EQ(client.ping().dump(), R"({"version":"3.00","download_dir":"/data"})");
    EXPECT_EQ(client.list_torrents(), OrderedJson::array());
    EXPECT_EQ(client.detail(Json::array({"deadbeef"})), Json::array());
    // detail() with no ids must send no "ids" argument at all, which the check on calls[3] below
    // relies on.
    client.detail();

    const auto requests = daemon.service.requests_to(RPC_PATH);
    // requests_to() counts the raw POSTs including refused ones, while calls() below holds only
    // the four the daemon accepted.
    ASSERT_EQ(requests.size(), 5u);  // one refusal, then every call passes at once
    // The first request carries the header but with an empty value; the fake answers it with a
    // refusal and the id "abc123".
    EXPECT_EQ(requests[0].header(SESSION), "");
    EXPECT_EQ(requests[1].header(SESSION), "abc123");
    EXPECT_EQ(client.session_id(), "abc123");

    const auto calls = daemon.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The dump puts "arguments" first because Json sorts keys; the empty object shows ping() sends
    // no arguments.
    EXPECT_EQ(calls[0].dump(), R"({"arguments":{},"method":"session-get"})");
    // The list asks for rateUpload even though the summaries tested below carry no upload field.
    EXPECT_EQ(calls[1]["arguments"].dump(),
              R"({"fields":["id","name","percentDone","status","rateDownload","rateUpload","totalSize",)"
              R"("downloadDir","eta","peersSendingToUs","files","errorString"]})");
    EXPECT_EQ(calls[2]["arguments"].dump(),
              R"({"fields":["id","name","hashString","percentDone","status","pieceCount","pieceSize","pieces",)"
              R"("files","downloadDir","sequential_download","totalSize","rateDownload","eta","peersSendingToUs",)"
              R"("errorString"],"ids":["deadbeef"]})");
    EXPECT_FALSE(calls[3]["arguments"].contains("ids"));

    // The daemon restarted with a new id: the next call is refused once and retried with the fresh id.
    daemon.set_session_id("fresh");
    // Against the new id, set_sequential() gets one refusal and one retry; remove() then goes
    // through at once, hence eight requests against six calls.
    client.set_sequential(4);
    client.remove(4, true);
    const auto after = daemon.calls();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(daemon.service.requests_to(RPC_PATH).size(), 8u);  // one more refusal
    EXPECT_EQ(client.session_id(), "fresh");
    // set_sequential() takes a bare id and sends it as a one-element "ids" list with
    // sequential_download true.
    EXPECT_EQ(after[4].dump(), R"({"arguments":{"ids":[4],"sequential_download":true},"method":"torrent-set"})");
    EXPECT_EQ(after[5].dump(), R"({"arguments":{"delete-local-data":true,"ids":[4]},"method":"torrent-remove"})");
}

// Every case gives ping() a service that fails in one way and compares the whole TransmissionError
// message; the last block uses a port nobody listens on.
TEST(TransmissionClient, FailuresBecomeTransmissionErrors) {
    struct Case {
        const char* what;
        std::function<http::Response(const http::Request&)> answer;
        std::string message;
    };
    // Each answer keeps its status and body by value, so the handler stays valid after the lambda
    // that made it has returned.
    auto with_status = [](int status, std::string body = "{}") {
        return [status, body](const http::Request&) { return http::Response::text(status, body, "application/json"); };
    };
    // Counts the attempts in the last case; it is atomic because the handler runs on the fake's
    // worker threads while the test thread reads it.
    std::atomic<int> attempts{0};
    const Case cases[] = {
        {"409 twice", with_status(409), "Transmission RPC HTTP 409"},
        {"login demanded", with_status(401), "Transmission RPC HTTP 401"},
        {"server error", with_status(500), "Transmission RPC HTTP 500"},
        {"not JSON", with_status(200, "<html>"), "Transmission answered with malformed JSON"},
        {"JSON but not an object", with_status(200, "[1]"), "Transmission answered with malformed JSON"},
        {"arguments not an object", with_status(200, R"({"result":"success","arguments":[]})"),
         "Transmission answered with malformed JSON"},
        {"daemon-side failure", with_status(200, R"({"result":"invalid or corrupt torrent file"})"),
         "Transmission: invalid or corrupt torrent file"},
        {"no result", with_status(200, R"({"arguments":{}})"), "Transmission: null"},
        // 409 without the header: the second attempt goes out with an empty id, and is refused again.
        {"409 without a session header",
         [&attempts](const http::Request& request) {
             // Two attempts in total: the client retries a 409 once, even when no session id came
             // with it, and then gives up.
             ++attempts;
             EXPECT_EQ(request.headers.get(SESSION), std::optional<std::string>(""));
             return http::Response::text(409, "");
         },
         "Transmission RPC HTTP 409"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHttpService fake;
        fake.on("POST", RPC_PATH, c.answer);
        // The client is given the full RPC URL, so the fake only has to serve the one route
        // registered above.
        TransmissionClient client(fake.base_url() + RPC_PATH);
        EXPECT_EQ(error_of([&] { client.ping(); }), c.message);
        // At most one retry per call, whatever the failure; only a 409 is expected to cause the
        // second request.
        EXPECT_LE(fake.requests().size(), 2u);
    }
    // Exactly two, proving the 409 case retried once and did not loop on an empty id.
    EXPECT_EQ(attempts.load(), 2);

    const std::string url = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + RPC_PATH;
    TransmissionClient down(url);
    const std::string message = error_of([&] { down.list_torrents(); });
    // Only the prefix is fixed; the text after ": " comes from the transport failure and varies.
    EXPECT_TRUE(message.starts_with("Transmission unreachable at " + url + ": ")) << message;
}

// The first record is complete, the second has only an id, a status and an error, and the third
// has an id and no files, so defaults and the choice of main file are both covered.
TEST(TransmissionClient, SummariesOfTorrents) {
    FakeDaemon daemon([](const std::string&, const Json&) -> Json {
        return {{"torrents",
                 {{{"id", 1},
                   {"name", "Film"},
                   {"percentDone", 0.0025},
                   {"status", 4},
                   {"rateDownload", 1500},
                   {"peersSendingToUs", 2},
                   {"totalSize", 900},
                   {"eta", 60},
                   {"downloadDir", "/dl"},
                   {"files",
                    {{{"name", "Film/a.srt"}, {"length", 10}},
                     {{"name", "Film/a.mkv"}, {"length", 800}},
                     {{"name", "Film/b.mkv"}, {"length", 800}}}},
                   {"errorString", ""}},
                  {{"id", 2}, {"status", 7}, {"errorString", "tracker gone"}},
                  {{"id", 3}, {"files", Json::array()}}}}};
    });
    TransmissionClient client(daemon.url());
    const OrderedJson list = client.list_torrents();
    ASSERT_EQ(list.size(), 3u);
    // percentDone 0.0025 comes out as progress 0.2, a percentage kept to one decimal. Of the two
    // 800-byte files the earlier, Film/a.mkv, is the main file, and an empty errorString becomes
    // null.
    EXPECT_EQ(list[0].dump(),
              R"({"id":1,"name":"Film","progress":0.2,"status":"downloading","rate_down":1500,"peers":2,"size":900,)"
              R"("eta":60,"download_dir":"/dl","main_file":"Film/a.mkv","error":null})");
    // Absent fields fall back to null for text, 0 for numbers and -1 for eta. Status code 7 has no
    // name of its own and reads "unknown".
    EXPECT_EQ(list[1].dump(),
              R"({"id":2,"name":null,"progress":0.0,"status":"unknown","rate_down":0,"peers":0,"size":0,"eta":-1,)"
              R"("download_dir":null,"main_file":null,"error":"tracker gone"})");
    EXPECT_EQ(list[2]["status"], "unknown");
    EXPECT_TRUE(list[2]["main_file"].is_null());

    const char* const names[] = {"stopped",     "check-wait", "checking", "download-wait",
                                 "downloading", "seed-wait",  "seeding",  "unknown"};
    // Codes 0 to 6 have names; index 7 of the table holds "unknown", so 7 is checked as unnamed
    // too.
    for (int code = 0; code <= 7; ++code) EXPECT_EQ(status_name(code), names[code]);
    EXPECT_EQ(status_name(-1), "unknown");
    // A status that is not an integer (a string here, or null) is "unknown" rather than an error.
    EXPECT_EQ(status_name("4"), "unknown");
    EXPECT_EQ(status_name(nullptr), "unknown");
}

// A daemon that adds whatever it is given; `added` decides the "torrent-add" answer.
struct AddingDaemon {
    // Declared before `daemon` so both fields exist before the handler that reads them is built.
    // The handler captures `this`, so an AddingDaemon must stay where it was made.
    Json added = {{"torrent-added", {{"id", 7}, {"name", "Film"}, {"hashString", "ab12"}}}};
    bool refuse_set = false;
    FakeDaemon daemon{[this](const std::string& method, const Json&) -> Json {
        // Lets a test make the sequential-download switch fail with HTTP 500, to show that such a
        // failure does not undo a successful add.
        if (method == "torrent-set" && refuse_set) throw http::Error(500, "no");
        return method == "torrent-add" ? added : Json::object();
    }};
};

// add_magnet() must first send torrent-add and then torrent-set for the new id, and report only
// id, name and hash.
TEST(TransmissionClient, AddsMagnetsAndTorrentFilesAndTurnsSequentialDownloadOn) {
    AddingDaemon d;
    TransmissionClient client(d.daemon.url());
    // The query string, tracker included, must be passed through untouched as "filename".
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=http://127.0.0.1:1/a";
    EXPECT_EQ(client.add_magnet(magnet).dump(), R"({"id":7,"name":"Film","hash":"ab12"})");
    auto calls = d.daemon.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], "torrent-add");
    EXPECT_EQ(calls[0]["arguments"].dump(), Json({{"filename", magnet}}).dump());
    EXPECT_EQ(calls[1]["arguments"].dump(), R"({"ids":[7],"sequential_download":true})");

    // A .torrent URL: the bytes go as metainfo, with the download directory when one is given.
    const std::string bytes(
        "d8:announce\0\xff"
        "e",
        15);
    // Served by the daemon's own fake under another path, so one server handles both the file and
    // the RPC calls.
    d.daemon.service.on("GET", "/files/film.torrent", [&](const http::Request&) {
        return http::Response::text(200, bytes, "application/x-bittorrent");
    });
    // A duplicate is reported like a new torrent, and a refused sequential switch does not fail the add.
    d.added = {{"torrent-duplicate", {{"id", 3}, {"hashString", "cd34"}}}};
    d.refuse_set = true;
    // A URL that is not a magnet is fetched first and its bytes are sent to the daemon; the
    // duplicate's missing name is reported as null.
    EXPECT_EQ(client.add_magnet(d.daemon.service.base_url() + "/files/film.torrent", "/media/dl").dump(),
              R"({"id":3,"name":null,"hash":"cd34"})");
    calls = d.daemon.calls();
    // Only the lower bound is asserted, because the refused torrent-set may or may not count among
    // the recorded calls.
    ASSERT_GE(calls.size(), 3u);
    // The metainfo is base64 of all fifteen bytes, the NUL included, which is why the string was
    // built with an explicit length.
    EXPECT_EQ(calls[2]["arguments"].dump(),
              Json({{"download-dir", "/media/dl"}, {"metainfo", base64::encode(bytes)}}).dump());

    // An add answer whose torrent has no id counts as a failure, with its own message.
    d.added = {{"torrent-added", Json::object()}};
    EXPECT_EQ(error_of([&] { client.add_magnet(magnet); }),
              "Transmission accepted the request but returned no torrent");
}

// resolve_link() must follow redirects itself, resolving each Location against the current URL,
// and sort the end result into a magnet or a torrent.
TEST(ResolveLink, FollowsRedirectsByHand) {
    FakeHttpService fake;
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    auto redirect = [](int status, std::string location) {
        return [status, location](const http::Request&) {
            http::Response r = http::Response::text(status, "moved");
            // An empty location leaves the header out, which is how the "/no-location" route below
            // answers a redirect with none.
            if (!location.empty()) r.headers.set("Location", location);
            return r;
        };
    };
    fake.on("GET", "/to-magnet", redirect(302, magnet));
    // Resolved against "/dl/relative", "../files/a.torrent" drops "dl/" and gives
    // "/files/a.torrent", which the count after the loop confirms was fetched once.
    fake.on("GET", "/dl/relative", redirect(301, "../files/a.torrent"));
    fake.on("GET", "/files/a.torrent", [](const http::Request&) { return http::Response::text(200, "d4:infoe"); });
    fake.on("GET", "/magnet-body",
            [&](const http::Request&) { return http::Response::text(200, "  \n" + magnet + "\n"); });
    // Each answer points one step further, so the chain never ends and only the redirect limit
    // stops it.
    fake.on("GET", "/loop/{n:int}", [](const http::Request& r) {
        http::Response out = http::Response::text(307, "");
        out.headers.set("Location", "/loop/" + std::to_string(r.int_param("n") + 1));
        return out;
    });
    fake.on("GET", "/no-location", redirect(303, ""));
    fake.on("GET", "/gone", [](const http::Request&) { return http::Response::text(404, "no"); });

    const std::string base = fake.base_url();
    // A magnet link needs no request at all.
    auto direct = resolve_link(magnet);
    EXPECT_EQ(direct.kind, ResolvedLink::Kind::Magnet);
    EXPECT_EQ(direct.data, magnet);
    // No request was recorded, so a magnet is recognised from its text alone.
    EXPECT_TRUE(fake.requests().empty());

    struct Case {
        const char* path;
        ResolvedLink::Kind kind;
        std::string data;
    };
    // The three ways to reach a result: a redirect whose Location is itself a magnet, a relative
    // redirect to a file, and a body holding a magnet with whitespace around it.
    for (const Case& c : {Case{"/to-magnet", ResolvedLink::Kind::Magnet, magnet},
                          Case{"/dl/relative", ResolvedLink::Kind::Torrent, "d4:infoe"},
                          Case{"/magnet-body", ResolvedLink::Kind::Magnet, magnet}}) {
        SCOPED_TRACE(c.path);
        const auto resolved = resolve_link(base + c.path);
        EXPECT_EQ(resolved.kind, c.kind);
        EXPECT_EQ(resolved.data, c.data);
    }
    EXPECT_EQ(fake.requests_to("/files/a.torrent").size(), 1u);

    // Clears the requests made so far, so the count below covers only the redirect loop.
    fake.clear();
    EXPECT_EQ(error_of([&] { resolve_link(base + "/loop/0"); }), "too many redirects resolving download link");
    // Six requests: the first one and five redirects followed before resolve_link() gives up.
    EXPECT_EQ(fake.requests().size(), 6u);
    EXPECT_EQ(error_of([&] { resolve_link(base + "/no-location"); }), "download link redirect had no location");
    EXPECT_EQ(error_of([&] { resolve_link(base + "/gone"); }), "download link answered HTTP 404");
    const std::string refused =
        error_of([&] { resolve_link("http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/a.torrent"); });
    EXPECT_TRUE(refused.starts_with("download link could not be fetched: ")) << refused;

    // Through the client: a failed fetch is a TransmissionError and the daemon is never asked.
    AddingDaemon d;
    TransmissionClient client(d.daemon.url());
    // resolve_link() errors pass out of add_magnet() unchanged, and the check below shows nothing
    // was sent to the daemon.
    EXPECT_EQ(error_of([&] { client.add_magnet(base + "/gone"); }), "download link answered HTTP 404");
    EXPECT_TRUE(d.daemon.service.requests().empty());
}

}  // namespace
}  // namespace vidloom::torrents
