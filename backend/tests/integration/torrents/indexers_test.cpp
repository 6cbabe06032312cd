// The indexer search against local fakes of Prowlarr, a Torznab feed and the Internet Archive that answer in their
// real wire formats and record what they were asked.
#include "torrents/indexers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace vidloom::torrents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vidloom::testing::FakeHttpService;
using vidloom::testing::RecordedRequest;

// Runs the merged torrent search over catalogue indexer rows that point at three in-process fakes,
// and checks both the merged results and the exact requests each fake recorded. The fixture
// registers the fake handlers, empties the indexer table and aims the archive base at its fake.
// Tests then add rows with add() and call search(), which also captures what the search printed.
// Rows added earlier are merged first, a magnet two indexers share is kept once, and results are
// ordered by seeders. Each failing indexer prints one line and is skipped.
const char* const PROWLARR_RELEASES = R"([
    {"title": "Film.2010.1080p", "magnetUrl": "magnet:?xt=urn:btih:shared", "seeders": 5, "leechers": 2,
     "size": 5000, "indexer": "Upstream"},
    {"title": "Film.2010.720p", "downloadUrl": "PROWLARR/dl/2", "seeders": 20, "leechers": 1, "size": 3000},
    {"title": "Film.2010.sample", "seeders": 99}
])";

// The Remux item shares its magnet with Prowlarr's 1080p release, so it only survives when
// Prowlarr's answer lacks that release; the WEB item's peers attribute of 3 is what the search
// reports as peers.
const char* const TORZNAB_FEED = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed">
<channel>
  <item><title>Film 2010 Remux</title><size>9000</size><link>magnet:?xt=urn:btih:shared</link>
    <torznab:attr name="seeders" value="50"/><torznab:attr name="peers" value="4"/></item>
  <item><title>Film 2010 WEB</title><size>2000</size><link>magnet:?xt=urn:btih:web</link>
    <torznab:attr name="seeders" value="5"/><torznab:attr name="peers" value="3"/></item>
</channel>
</rss>)";

// The search turns this single doc into the result "Film (2010)": the first title plus the year,
// the size from item_size, and a link built from the identifier under the fake's /download path.
const char* const ARCHIVE_ANSWER = R"json({"responseHeader": {"status": 0}, "response": {"numFound": 1,
    "docs": [{"identifier": "film_2010", "title": ["Film", "Film (restored)"], "year": "2010",
              "item_size": 700000, "downloads": 5}]}})json";

// Every JSON answer from the fakes is a 200 with the application/json type.
http::Response json_answer(const std::string& text) { return http::Response::text(200, text, "application/json"); }

// Three fakes and a catalogue whose indexers point at them.
class IndexerSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string prowlarr_base = prowlarr.base_url();
        // Captures the URL string by value rather than the fake, since this lambda is stored
        // inside that same fake.
        prowlarr.on("GET", "/api/v1/search", [prowlarr_base](const http::Request&) {
            std::string body = PROWLARR_RELEASES;
            // Puts the fake's base URL where the eight letters PROWLARR stand in the 720p
            // downloadUrl, so that result's link is expected back as base_url() + "/dl/2".
            body.replace(body.find("PROWLARR"), 8, prowlarr_base);
            return json_answer(body);
        });
        torznab.on("GET", "/torznab/api",
                   [](const http::Request&) { return http::Response::text(200, TORZNAB_FEED, "application/rss+xml"); });
        archive.on("GET", "/advancedsearch.php", [](const http::Request&) { return json_answer(ARCHIVE_ANSWER); });
        // The database file lives in the per-test temporary directory, so each test starts from a
        // new catalogue.
        catalogue = catalogue::Catalogue::open(dir / "vidloom.db");
        // Start from an empty table: the seeded archive row would point at the real archive.
        auto db = catalogue->session();
        for (const auto& row : db.indexers()) db.delete_indexer(row.id);
        db.commit();
        // Archive rows carry an empty URL and are sent to options.archive_base, which here is the
        // fake.
        options.archive_base = archive.base_url();
    }

    // Commits one indexer row and returns the id the commit assigned; rows added earlier get lower
    // ids, and their results come first in the merge.
    int64_t add(const std::string& name, const std::string& kind, const std::string& url,
                std::optional<std::string> key = std::nullopt, bool enabled = true) {
        auto db = catalogue->session();
        db.add(catalogue::Indexer{0, name, kind, url, std::move(key), enabled, {}});
        return db.commit().at(0);
    }

    void add_all_three() {
        // The trailing slash still yields the target /api/v1/search, and the feed URL carries its
        // own cat=2000 query that must survive.
        add("My Prowlarr", "prowlarr", prowlarr.base_url() + "/", "prowlarr-key");
        add("My Feed", "torznab", torznab.base_url() + "/torznab/api?cat=2000", "feed-key");
        add("Archive", "archive", "");
    }

    // Runs the merged search and returns what it wrote to standard output too.
    std::pair<std::vector<SearchResult>, std::string> search(const std::string& query, int limit = 30) {
        auto db = catalogue->session();
        ::testing::internal::CaptureStdout();
        std::vector<SearchResult> results;
        // If the search throws, the capture is ended before rethrowing, so no later code runs with
        // stdout still captured.
        try {
            results = search_torrents(db, query, limit, options);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return {results, ::testing::internal::GetCapturedStdout()};
    }

    // Declared before catalogue, so at destruction the database closes before the temporary
    // directory is removed.
    vidloom::testing::TempDir dir;
    FakeHttpService prowlarr, torznab, archive;
    std::shared_ptr<catalogue::Catalogue> catalogue;
    SearchOptions options;
};

// Keeps result order, which is what the merge-order checks compare.
std::vector<std::string> titles(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.title);
    return out;
}

TEST_F(IndexerSearchTest, ThreeIndexersMergedWithTheirRequests) {
    add_all_three();
    const auto [results, printed] = search("Film 2010", 30);
    // A fully successful search prints nothing; only failing indexers write lines.
    EXPECT_EQ(printed, "");
    // The shared magnet comes once, from Prowlarr (the lower id); equal seeders keep merge order.
    EXPECT_EQ(titles(results),
              (std::vector<std::string>{"Film.2010.720p", "Film.2010.1080p", "Film 2010 WEB", "Film (2010)"}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].indexer, std::optional<std::string>("My Prowlarr"));
    EXPECT_EQ(results[0].link, prowlarr.base_url() + "/dl/2");
    // The release's own indexer field replaces the row name, and its leechers of 2 become its
    // peers.
    EXPECT_EQ(results[1].indexer, std::optional<std::string>("Upstream"));
    EXPECT_EQ(results[1].peers, 2);
    EXPECT_EQ(results[2].indexer, std::optional<std::string>("My Feed"));
    EXPECT_EQ(results[2].peers, 3);
    EXPECT_EQ(results[3].indexer, std::optional<std::string>("Internet Archive"));
    EXPECT_EQ(results[3].link, archive.base_url() + "/download/film_2010/film_2010_archive.torrent");
    EXPECT_EQ(results[3].size, 700000);

    const auto p = prowlarr.requests_to("/api/v1/search");
    ASSERT_EQ(p.size(), 1u);
    // Prowlarr receives its key as a header, while the limit is passed in the query.
    EXPECT_EQ(p[0].header("X-Api-Key"), std::optional<std::string>("prowlarr-key"));
    EXPECT_EQ(p[0].target, "/api/v1/search?query=Film%202010&type=search&limit=30");

    const auto t = torznab.requests_to("/torznab/api");
    ASSERT_EQ(t.size(), 1u);
    // The feed's own parameter stays first; ours follow.
    EXPECT_EQ(t[0].target, "/torznab/api?cat=2000&t=search&q=Film%202010&limit=30&apikey=feed-key");
    // The feed key travels only in the query string, never as a header.
    EXPECT_FALSE(t[0].header("X-Api-Key").has_value());

    const auto a = archive.requests_to("/advancedsearch.php");
    ASSERT_EQ(a.size(), 1u);
    // The query wraps the user text in parentheses, ANDs it with the movies mediatype, requests
    // five fields, sorts by downloads and passes the limit as rows.
    EXPECT_EQ(a[0].target,
              "/advancedsearch.php?q=%28Film%202010%29%20AND%20mediatype%3A%28movies%29&fl%5B%5D=identifier"
              "&fl%5B%5D=title&fl%5B%5D=item_size&fl%5B%5D=downloads&fl%5B%5D=year&sort%5B%5D=downloads%20desc"
              "&rows=30&output=json");

    // Limit 1: one result although all three answered, and each indexer was asked for one. Prowlarr's single
    // result is now its 720p, so the feed's copy of the shared magnet is no duplicate and wins on seeders.
    prowlarr.clear();
    const auto [one, quiet] = search("Film 2010", 1);
    EXPECT_EQ(titles(one), (std::vector<std::string>{"Film 2010 Remux"}));
    EXPECT_EQ(prowlarr.requests().at(0).query_values("limit"), (std::vector<std::string>{"1"}));
}

TEST_F(IndexerSearchTest, FailingIndexersAreReportedAndSkipped) {
    // Prowlarr behind a redirect (its key must not follow), a feed that is an HTML page, an entity bomb, a
    // torznab row without URL, a closed port and a kind nobody knows.
    prowlarr.on("GET", "/api/v1/search", [](const http::Request&) {
        // The Location points at /login on the same fake, so any request there would show the
        // redirect was followed.
        http::Response r = http::Response::text(302, "");
        r.headers.set("Location", "/login");
        return r;
    });
    torznab.on("GET", "/html", [](const http::Request&) {
        return http::Response::text(200, "<!DOCTYPE html><html><body>Sign in<br></body></html>", "text/html");
    });
    torznab.on("GET", "/bomb", [](const http::Request&) {
        // Each entity repeats the previous one eight times, so &d; stands for 10·8·8·8 = 5120
        // characters; the search reports it with the same message as the HTML page.
        const std::string doc =
            R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">)"
            R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;">]>)"
            R"(<rss><channel><item><title>&d;</title><link>magnet:?xt=urn:btih:bomb</link></item></channel></rss>)";
        return http::Response::text(200, doc, "application/rss+xml");
    });
    add("Redirecting", "prowlarr", prowlarr.base_url(), "secret-key");
    add("Html", "torznab", torznab.base_url() + "/html");
    add("Bomb", "torznab", torznab.base_url() + "/bomb");
    // A URL made only of spaces counts as no URL.
    add("Blank", "torznab", "   ");
    // The text after the colon depends on the platform's connection error, so only the prefix is
    // checked.
    add("Closed", "torznab", "http://127.0.0.1:" + std::to_string(vidloom::testing::unused_loopback_port()) + "/api");
    add("Jackett", "jackett", "http://127.0.0.1:1/");
    add("Archive", "archive", "");

    // Only the archive row answers, so its single result is all that remains.
    const auto [results, printed] = search("Film", 30);
    EXPECT_EQ(titles(results), (std::vector<std::string>{"Film (2010)"}));
    const std::vector<std::string> expected_starts = {
        "[indexer] Redirecting search failed: Prowlarr answered HTTP 302",
        "[indexer] Html search failed: Torznab feed is not readable XML",
        "[indexer] Bomb search failed: Torznab feed is not readable XML",
        "[indexer] Blank search failed: torznab indexer has no URL",
        "[indexer] Closed search failed: ",
        "[indexer] Jackett search failed: unknown indexer kind: jackett",
    };
    // Each expected line must appear after the end of the previous one, which checks that the
    // lines come in indexer-id order.
    size_t at = 0;
    for (const auto& start : expected_starts) {
        SCOPED_TRACE(start);
        const size_t found = printed.find(start, at);
        ASSERT_NE(found, std::string::npos) << printed;
        at = found + start.size();
    }
    // Six newlines: one for each failing indexer and none for the archive that answered.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 6) << printed;
    // Nothing printed, failure lines included, may contain the Prowlarr key.
    EXPECT_EQ(printed.find("secret-key"), std::string::npos);
    // The redirect was not followed.
    EXPECT_TRUE(prowlarr.requests_to("/login").empty());

    // Every indexer failing is no error: the list is empty.
    archive.on("GET", "/advancedsearch.php", [](const http::Request&) { return http::Response::text(500, "down"); });
    const auto [none, lines] = search("Film", 30);
    EXPECT_TRUE(none.empty());
    // An archive failure names the HTTP status in the same form as Prowlarr's.
    EXPECT_NE(lines.find("[indexer] Archive search failed: Internet Archive answered HTTP 500"), std::string::npos);
}

// A fake handler that holds its answer until released (or for at most 20 s, so the fake can always stop).
class Gate {
public:
    // Counts this caller as arrived, wakes anyone waiting for arrivals, then blocks until open()
    // or 20 s; after that timeout it returns anyway.
    void wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [this] { return open_; });
    }
    // Waits until `count` requests are waiting (or 20 s passed); true when they all came.
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return arrived_ >= count; });
    }
    // Sets the flag under the lock so a waiter cannot miss it between its check and its sleep;
    // every current and later wait() then returns at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST_F(IndexerSearchTest, IndexersAreAskedAtTheSameTime) {
    // Neither Prowlarr nor the feed answers before the other has been asked: a search that asked them one after
    // the other would see the first one time out.
    auto both_asked = std::make_shared<Gate>();
    // Builds a handler that blocks on the gate before answering with the given body and type.
    auto held = [both_asked](const char* body, const char* type) {
        return [both_asked, body, type](const http::Request&) {
            both_asked->wait();
            return http::Response::text(200, body, type);
        };
    };
    prowlarr.on("GET", "/api/v1/search", held(PROWLARR_RELEASES, "application/json"));
    torznab.on("GET", "/torznab/api", held(TORZNAB_FEED, "application/rss+xml"));
    // Opens the gate once both fakes have been asked; if that never happens, it still opens after
    // 20 s and the search sees failures.
    std::thread opener([both_asked] {
        both_asked->wait_for_arrivals(2);
        both_asked->open();
    });
    // Both are 10 s, below the gate's 20 s, so a handler asked alone would outlast its client's
    // timeout.
    options.timeouts.prowlarr = 10s;
    options.timeouts.torznab = 10s;
    add("P", "prowlarr", prowlarr.base_url());
    add("T", "torznab", torznab.base_url() + "/torznab/api");
    const auto [results, printed] = search("Film", 30);
    // Joined before the checks so the thread never outlives the test.
    opener.join();
    EXPECT_EQ(printed, "");
    // The same merge as in the first test, minus the archive, which has no row here.
    EXPECT_EQ(titles(results), (std::vector<std::string>{"Film.2010.720p", "Film.2010.1080p", "Film 2010 WEB"}));
}

TEST_F(IndexerSearchTest, AHangingIndexerTimesOutWhileTheOthersAnswer) {
    // Never opened during the search, so the feed cannot answer within its 300 ms timeout.
    auto never = std::make_shared<Gate>();
    torznab.on("GET", "/hang", [never](const http::Request&) {
        never->wait();
        return http::Response::text(200, TORZNAB_FEED, "application/rss+xml");
    });
    options.timeouts.torznab = 300ms;
    add("P", "prowlarr", prowlarr.base_url());
    add("Hanging", "torznab", torznab.base_url() + "/hang");
    add("A", "archive", "");
    const auto [results, printed] = search("Film", 30);
    // Releases the blocked handler so the fake can stop without waiting the full 20 s.
    never->open();
    EXPECT_EQ(titles(results), (std::vector<std::string>{"Film.2010.720p", "Film.2010.1080p", "Film (2010)"}));
    // rfind from position 0 only matches at the start, so the Hanging line must be the first thing
    // printed.
    EXPECT_EQ(printed.rfind("[indexer] Hanging search failed: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("timed out"), std::string::npos) << printed;
}

TEST_F(IndexerSearchTest, NothingEnabled) {
    // The row exists but is disabled, so it counts neither for search_configured nor for the
    // search.
    add("Off", "archive", "", std::nullopt, false);
    auto db = catalogue->session();
    EXPECT_FALSE(search_configured(db));
    try {
        // With no enabled row the search throws, unlike the case where every enabled indexer fails
        // and the list is simply empty.
        search_torrents(db, "Film", 30, options);
        ADD_FAILURE() << "no failure";
    } catch (const IndexerError& e) {
        EXPECT_STREQ(e.what(), "no indexer enabled");
    }
    // The session opened before this add already sees the new row.
    add("On", "archive", "");
    EXPECT_TRUE(search_configured(db));
}

TEST_F(IndexerSearchTest, ConnectivityTest) {
    // The row is built in memory only; test_indexer takes it directly, without the catalogue.
    const catalogue::Indexer archive_row{1, "A", "archive", "", std::nullopt, true, {}};
    EXPECT_EQ(test_indexer(archive_row, options).dump(), R"({"ok":true,"message":"reachable"})");
    EXPECT_EQ(archive.requests().at(0).query_values("rows"), (std::vector<std::string>{"1"}));
    // query_values returns decoded values, so the check compares plain text.
    EXPECT_EQ(archive.requests().at(0).query_values("q"), (std::vector<std::string>{"(test) AND mediatype:(movies)"}));

    const catalogue::Indexer wrong_key{2, "P", "prowlarr", prowlarr.base_url(), "wrong", true, {}};
    prowlarr.on("GET", "/api/v1/search", [](const http::Request& request) {
        // Only the key "right" gets a 200; any other key gets a 401.
        if (request.headers.value("X-Api-Key") != "right") return http::Response::text(401, "");
        return json_answer("[]");
    });
    // A failed test gives ok false with the same message text the search prints on failure.
    EXPECT_EQ(test_indexer(wrong_key, options).dump(), R"({"ok":false,"error":"Prowlarr answered HTTP 401"})");
    const catalogue::Indexer right_key{2, "P", "prowlarr", prowlarr.base_url(), "right", true, {}};
    EXPECT_EQ(test_indexer(right_key, options)["ok"], true);
}

}  // namespace
}  // namespace vidloom::torrents
