/*
 * Runs the Jellyfin/Emby and Plex library sources against FakeHttpService routes and checks how
 * server JSON becomes LibraryItem fields. JellyfinFake serves a paged item list whose StartIndex,
 * Limit and TotalRecordCount behaviour can be switched, and it records each page asked for. The
 * Plex fixture serves a section list, one listing per section and a server identity at "/". The
 * tests cover paging, resolving the user, the text returned by test(), URL and header encoding of
 * tokens, and which bad answers must fail a walk rather than cut it short. items_of gathers
 * whatever a walk delivers, in order.
 */
#include "sources/media_servers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "support/checks.h"
#include "support/fake_http.h"

namespace vidloom::sources {
namespace {

using Json = nlohmann::ordered_json;
using vidloom::testing::FakeHttpService;

// Collects the items handed to the iter_items callback, in the order they arrive.
std::vector<LibraryItem> items_of(LibrarySource& source) {
    std::vector<LibraryItem> out;
    source.iter_items([&](const LibraryItem& item) { out.push_back(item); });
    return out;
}

using vidloom::testing::error_of;

// ---- Jellyfin and Emby ----

// A Jellyfin server holding `items`, answering pages as the real one does: StartIndex and Limit cut the list,
// TotalRecordCount tells the whole (left out when `send_total` is false). A limit of 0 means no limit, as for a
// server that ignores it.
class JellyfinFake {
public:
    explicit JellyfinFake(Json items) : items_(std::move(items)) {
        fake.on("GET", "/Users/Me", [](const http::Request&) { return http::Response::json(Json{{"Id", "me-user"}}); });
        // Serves the slice of items from StartIndex, with at most Limit entries. Both default to
        // 0, and a limit of 0 means no cap: with 450 items, start 400 and limit 200 give the last
        // 50.
        fake.on("GET", "/Users/{uid}/Items", [this](const http::Request& request) {
            const int64_t start = std::stoll(request.query_value("StartIndex").value_or("0"));
            // When honour_limit is false the Limit parameter is ignored, so one answer holds
            // everything from StartIndex on.
            int64_t limit = honour_limit ? std::stoll(request.query_value("Limit").value_or("0")) : 0;
            Json page = Json::array();
            for (int64_t i = start; i < static_cast<int64_t>(items_.size()) && (limit == 0 || i < start + limit); ++i)
                page.push_back(items_[static_cast<size_t>(i)]);
            Json answer{{"Items", page}};
            if (send_total) answer["TotalRecordCount"] = items_.size();
            return http::Response::json(answer);
        });
    }
    std::string url() const { return fake.base_url(); }
    // Returns the StartIndex of every Items request in order; at(0) throws if a request carried no
    // StartIndex.
    std::vector<std::string> start_indexes() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            if (r.path.ends_with("/Items")) out.push_back(r.query_values("StartIndex").at(0));
        return out;
    }

    FakeHttpService fake;
    bool send_total = true;
    bool honour_limit = true;

private:
    Json items_;
};

// The ids run id0 … id{count−1}, so the last id shows whether every page was fetched in order.
Json numbered_items(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i)
        items.push_back({{"Id", "id" + std::to_string(i)}, {"Name", "Film " + std::to_string(i)}});
    return items;
}

TEST(Jellyfin, ItemsAreMappedFieldByFieldAndMissingFieldsReadAsEmpty) {
    JellyfinFake server(Json::array({
        {{"Id", "ep1"},
         {"Name", "Pilot"},
         {"Type", "Episode"},
         {"MediaSources", Json::array({{{"Container", "MKV"}, {"Size", 123456789}}})},
         {"ProductionYear", 2008},
         {"ParentIndexNumber", 1},
         {"IndexNumber", 2},
         {"SeriesName", "Breaking Bad"},
         {"Overview", "A teacher."},
         {"RunTimeTicks", 27000000000LL}},
        {{"Name", "no id, not imported"}, {"Type", "Movie"}},
        {{"Id", ""}, {"Name", "empty id, not imported"}},
        {{"Id", "bare"}},
        {{"Id", "odd"},
         {"Type", "Movie"},
         {"Name", 42},
         {"MediaSources", Json::array({{{"Size", -5}}})},
         {"ProductionYear", "2001"},
         {"RunTimeTicks", -100}},
        {{"Id", "a/b?c"}, {"Type", "Movie"}, {"MediaSources", Json::array()}},
    }));
    JellyfinSource source(server.url(), "tok123", "u1");
    const auto items = items_of(source);
    // Of six entries, the one with no Id and the one with an empty Id are dropped, leaving four.
    ASSERT_EQ(items.size(), 4u);

    const auto& ep = items[0];
    EXPECT_EQ(ep.external_id, "ep1");
    EXPECT_EQ(ep.title, "Pilot");
    EXPECT_EQ(ep.media_type, "episode");
    // Stream and poster URLs are built from the server URL with the token as api_key; Static=true
    // asks for the file as stored.
    EXPECT_EQ(ep.stream_url, server.url() + "/Videos/ep1/stream?Static=true&api_key=tok123");
    EXPECT_EQ(ep.poster_url, server.url() + "/Items/ep1/Images/Primary?api_key=tok123");
    // The container is lower-cased.
    EXPECT_EQ(ep.container, "mkv");
    EXPECT_EQ(ep.size, 123456789);
    EXPECT_EQ(ep.year, 2008);
    EXPECT_EQ(ep.season, 1);
    EXPECT_EQ(ep.episode, 2);
    EXPECT_EQ(ep.show_title, "Breaking Bad");
    EXPECT_EQ(ep.overview, "A teacher.");
    // 27,000,000,000 ticks become 2700 s, at ten million ticks per second.
    EXPECT_DOUBLE_EQ(ep.duration, 2700.0);

    const auto& bare = items[1];
    EXPECT_EQ(bare.external_id, "bare");
    EXPECT_EQ(bare.title, "");
    // An item with no Type still reads as a movie.
    EXPECT_EQ(bare.media_type, "movie");
    EXPECT_EQ(bare.container, "");
    EXPECT_EQ(bare.size, 0);
    EXPECT_EQ(bare.year, std::nullopt);
    EXPECT_EQ(bare.season, std::nullopt);
    EXPECT_EQ(bare.episode, std::nullopt);
    EXPECT_EQ(bare.show_title, "");
    EXPECT_DOUBLE_EQ(bare.duration, 0.0);

    // A number where text is expected reads as its digits; a year as text, a negative size and negative ticks
    // are not taken at their word.
    const auto& odd = items[2];
    EXPECT_EQ(odd.title, "42");
    EXPECT_EQ(odd.size, 0);
    EXPECT_EQ(odd.year, std::nullopt);
    EXPECT_DOUBLE_EQ(odd.duration, 0.0);

    // An id that is not a plain word stays inside its path segment.
    EXPECT_EQ(items[3].external_id, "a/b?c");
    // "/" and "?" in the id are percent-encoded (%2F, %3F), so the id cannot change the path or
    // start a query.
    EXPECT_EQ(items[3].stream_url, server.url() + "/Videos/a%2Fb%3Fc/stream?Static=true&api_key=tok123");

    // A configured user is used as it is: no user look-up at all.
    EXPECT_TRUE(server.fake.requests_to("/Users/Me").empty());
    EXPECT_TRUE(server.fake.requests_to("/Users").empty());
    // The first Items page carries the token twice, as X-Emby-Token and inside a quoted
    // Authorization value, and asks for JSON.
    const auto page = server.fake.requests_to("/Users/u1/Items").at(0);
    EXPECT_EQ(page.header("X-Emby-Token"), "tok123");
    EXPECT_EQ(page.header("Authorization"), "MediaBrowser Token=\"tok123\"");
    EXPECT_EQ(page.header("Accept"), "application/json");
    // Movies and episodes are requested recursively with the extra fields the mapping reads, 200
    // items a page starting at 0; the commas are encoded as %2C.
    EXPECT_EQ(page.target,
              "/Users/u1/Items?Recursive=true&IncludeItemTypes=Movie%2CEpisode"
              "&Fields=Path%2CMediaSources%2COverview%2CProductionYear%2CRunTimeTicks&StartIndex=0&Limit=200");
}

TEST(Jellyfin, PagesFollowTotalRecordCount) {
    struct Case {
        const char* what;
        int items;
        bool send_total;
        bool honour_limit;
        size_t expected_items;
        std::vector<std::string> expected_starts;
    };
    // 450 items at 200 a page need starts 0, 200 and 400. Exactly 200 items reach the total after
    // one page. Without a total, paging stops after the first page. A server that ignores the
    // limit returns all 10,000 at once, reaching the total. An empty library costs one request.
    const Case cases[] = {
        {"three pages", 450, true, true, 450, {"0", "200", "400"}},
        {"exactly one page", 200, true, true, 200, {"0"}},
        {"no total: the first page only", 450, false, true, 200, {"0"}},
        {"a server that ignores the limit", 10000, true, false, 10000, {"0"}},
        {"an empty library", 0, true, true, 0, {"0"}},
    };
    for (const auto& c : cases) {
        JellyfinFake server(numbered_items(c.items));
        server.send_total = c.send_total;
        server.honour_limit = c.honour_limit;
        JellyfinSource source(server.url(), "t", "u");
        const auto items = items_of(source);
        EXPECT_EQ(items.size(), c.expected_items) << c.what;
        EXPECT_EQ(server.start_indexes(), c.expected_starts) << c.what;
        if (!items.empty()) {
            EXPECT_EQ(items.back().external_id, "id" + std::to_string(c.expected_items - 1)) << c.what;
        }
    }
}

// A source without a configured user looks one up once and keeps it for later walks.
TEST(Jellyfin, UserComesFromTheTokenElseTheFirstListedUserAndIsKept) {
    JellyfinFake server(numbered_items(1));
    // A token of its own user.
    {
        JellyfinSource source(server.url(), "t");
        EXPECT_EQ(source.resolve_user(), "me-user");
        items_of(source);
        items_of(source);
        // One /Users/Me call serves resolve_user and both walks; only the Items pages are fetched
        // again.
        EXPECT_EQ(server.fake.requests_to("/Users/Me").size(), 1u);
        EXPECT_EQ(server.fake.requests_to("/Users/me-user/Items").size(), 2u);
    }
    // A server-wide API key: /Users/Me answers 401, the first listed user is taken.
    server.fake.clear();
    server.fake.on("GET", "/Users/Me", [](const http::Request&) { return http::Response::json(401, Json::object()); });
    server.fake.on("GET", "/Users", [](const http::Request&) {
        return http::Response::json(Json::array({{{"Id", "first"}}, {{"Id", "second"}}}));
    });
    {
        JellyfinSource source(server.url(), "t");
        EXPECT_EQ(items_of(source).size(), 1u);
        EXPECT_EQ(server.fake.requests_to("/Users/first/Items").size(), 1u);
    }
    // /Users/Me answering without an id falls back too.
    server.fake.on("GET", "/Users/Me", [](const http::Request&) { return http::Response::json(Json{{"Name", "x"}}); });
    // Each check builds a new source, so no user resolved earlier is reused.
    EXPECT_EQ(JellyfinSource(server.url(), "t").resolve_user(), "first");

    // Nothing to go by.
    server.fake.on("GET", "/Users", [](const http::Request&) { return http::Response::json(Json::array()); });
    // An empty user list and a body that is not an array both give the same fixed error; a refused
    // listing instead reports its 403 status.
    EXPECT_EQ(error_of<IoError>([&] { JellyfinSource(server.url(), "t").resolve_user(); }),
              "could not determine a user id");
    server.fake.on("GET", "/Users", [](const http::Request&) { return http::Response::json(Json::object()); });
    EXPECT_EQ(error_of<IoError>([&] { JellyfinSource(server.url(), "t").resolve_user(); }),
              "could not determine a user id");
    server.fake.on("GET", "/Users", [](const http::Request&) { return http::Response::json(403, Json::object()); });
    EXPECT_NE(error_of<IoError>([&] { JellyfinSource(server.url(), "t").resolve_user(); }).find("403"),
              std::string::npos);
}

TEST(Jellyfin, BadAnswersFailTheWalk) {
    struct Case {
        const char* what;
        int status;
        const char* body;
        const char* content_type;
    };
    const Case cases[] = {
        {"an HTML error page", 200, "<html>login</html>", "text/html"},
        {"JSON cut short", 200, "{\"Items\": [", "application/json"},
        {"a server error", 500, "{}", "application/json"},
        {"an expired token", 401, "{}", "application/json"},
    };
    for (const auto& c : cases) {
        JellyfinFake server(numbered_items(300));
        // The first page is fine; the second is bad, after the first page's items were handed out.
        auto pages = std::make_shared<std::atomic<int>>(0);
        server.fake.on("GET", "/Users/{uid}/Items", [&, pages](const http::Request&) {
            if ((*pages)++ == 0) {
                // A total of 300 forces a second request at StartIndex 200, which is where each
                // case goes wrong.
                Json answer{{"Items", numbered_items(200)}, {"TotalRecordCount", 300}};
                return http::Response::json(answer);
            }
            return http::Response::text(c.status, c.body, c.content_type);
        });
        JellyfinSource source(server.url(), "secret-token", "u");
        size_t seen = 0;
        try {
            source.iter_items([&](const LibraryItem&) { ++seen; });
            ADD_FAILURE() << c.what << ": the walk ended without an error";
        } catch (const Error& e) {
            const std::string message = e.what();
            // No error text may contain the token, and a non-200 answer must name its status code.
            EXPECT_EQ(message.find("secret-token"), std::string::npos) << c.what << ": " << message;
            if (c.status != 200) {
                EXPECT_NE(message.find(std::to_string(c.status)), std::string::npos) << message;
            }
        }
        // All 200 items of the good page were already delivered before the failure was raised.
        EXPECT_EQ(seen, 200u) << c.what;
    }
}

TEST(Jellyfin, TestMessageNamesServerVersionAndAShortUserId) {
    struct Case {
        const char* flavour;
        Json info;
        const char* expected;
    };
    // The server name comes from ServerName, else from the flavour; the version follows, and an
    // empty one leaves two spaces. The user id is shortened to its first 8 characters and an
    // ellipsis: "0123abcdef456789" becomes "0123abcd…".
    const Case cases[] = {
        {"jellyfin", Json{{"ServerName", "Den"}, {"Version", "10.9.1"}}, "connected to Den 10.9.1 (user 0123abcd…)"},
        {"emby", Json{{"Version", "4.8"}}, "connected to emby 4.8 (user 0123abcd…)"},
        {"jellyfin", Json::object(), "connected to jellyfin  (user 0123abcd…)"},
    };
    for (const auto& c : cases) {
        FakeHttpService fake;
        fake.on("GET", "/System/Info/Public", [&](const http::Request&) { return http::Response::json(c.info); });
        fake.on("GET", "/Users/Me", [](const http::Request&) {
            return http::Response::json(Json{{"Id", "0123abcdef456789"}});
        });
        // A trailing slash on the base URL is accepted, and an empty user makes the source look
        // one up through /Users/Me.
        JellyfinSource source(fake.base_url() + "/", "t", "", c.flavour);
        EXPECT_EQ(source.test(), c.expected);
    }
    FakeHttpService down;
    down.on("GET", "/System/Info/Public", [](const http::Request&) { return http::Response::json(503, Json{}); });
    // A 503 from the system-info call is reported with its status.
    EXPECT_NE(error_of<IoError>([&] { JellyfinSource(down.base_url(), "t", "u").test(); }).find("503"),
              std::string::npos);
}

TEST(Jellyfin, TokensAreEncodedInUrlsAndRefusedWhenTheyCannotBeSent) {
    JellyfinFake server(numbered_items(1));
    JellyfinSource source(server.url(), "a&b=c#d", "u");
    const auto items = items_of(source);
    ASSERT_EQ(items.size(), 1u);
    // In the api_key query value, "&", "=" and "#" become %26, %3D and %23, so the token cannot
    // add parameters or a fragment.
    EXPECT_EQ(items[0].stream_url, server.url() + "/Videos/id0/stream?Static=true&api_key=a%26b%3Dc%23d");
    // Constructors reject tokens holding CR, LF or a double quote with SourceError, since such a
    // token would end a header line or the quoted Authorization value; Plex does the same for a
    // newline.
    EXPECT_THROW(JellyfinSource(server.url(), "tok\r\nX-Injected: 1"), SourceError);
    EXPECT_THROW(JellyfinSource(server.url(), "tok\"en"), SourceError);
    EXPECT_THROW(PlexSource(server.url(), "tok\nen"), SourceError);
}

// ---- Plex ----

Json plex_container(const char* key, Json entries) { return Json{{"MediaContainer", {{key, std::move(entries)}}}}; }

// Builds a Plex metadata entry: ratingKey, then the extra fields, then Media only when it is not
// null.
Json plex_entry(const char* rating_key, Json extra, Json media) {
    Json entry{{"ratingKey", rating_key}};
    for (auto& [k, v] : extra.items()) entry[k] = v;
    if (!media.is_null()) entry["Media"] = std::move(media);
    return entry;
}

class PlexTest : public ::testing::Test {
protected:
    // Five sections of which only the movie and show ones (1, 2, 4) should be listed. Section 4
    // has no title and answers its listing with 500.
    void SetUp() override {
        fake.on("GET", "/library/sections", [](const http::Request&) {
            return http::Response::json(
                plex_container("Directory", Json::array({
                                                {{"type", "movie"}, {"key", "1"}, {"title", "Films"}},
                                                {{"type", "show"}, {"key", "2"}, {"title", "Shows"}},
                                                {{"type", "artist"}, {"key", "3"}, {"title", "Music"}},
                                                {{"type", "movie"}, {"key", "4"}},
                                                {{"type", "photo"}, {"key", "5"}, {"title", "Photos"}},
                                            })));
        });
        // Of the seven entries only 101 and 106 have a ratingKey and a Part key starting with "/".
        // 102 lacks Media, 103 lacks a Part, 104 a key, 105's key does not start with "/", and one
        // entry lacks a ratingKey.
        fake.on("GET", "/library/sections/1/all", [](const http::Request&) {
            auto media = [](Json part) { return Json::array({{{"container", "MP4"}, {"Part", Json::array({part})}}}); };
            return http::Response::json(plex_container(
                "Metadata",
                Json::array({
                    plex_entry("101",
                               {{"title", "Heat"},
                                {"year", 1995},
                                {"summary", "Cops."},
                                {"duration", 10200000},
                                {"thumb", "/library/metadata/101/thumb/1"}},
                               media({{"key", "/library/parts/7/file.mp4"}, {"size", 4000000000LL}})),
                    plex_entry("102", {{"title", "No media"}}, nullptr),
                    plex_entry("103", {{"title", "No part"}}, Json::array({{{"container", "avi"}}})),
                    plex_entry("104", {{"title", "Part without key"}}, media({{"size", 5}})),
                    plex_entry("105", {{"title", "Foreign key"}}, media({{"key", "@elsewhere.test/x"}})),
                    Json{{"title", "No rating key"},
                         {"Media", Json::array({{{"Part", Json::array({{{"key", "/library/parts/9/f.mkv"}}})}}})}},
                    plex_entry("106", {{"title", "Negative"}},
                               media({{"key", "/library/parts/8/f.mp4"}, {"size", -1}})),
                })));
        });
        // The episode has an empty thumb, so its poster must come from parentThumb; it also has no
        // container or duration.
        fake.on("GET", "/library/sections/2/all", [](const http::Request&) {
            return http::Response::json(plex_container(
                "Metadata",
                Json::array({plex_entry(
                    "201",
                    {{"title", "Pilot"},
                     {"grandparentTitle", "Breaking Bad"},
                     {"parentIndex", 1},
                     {"index", 1},
                     {"thumb", ""},
                     {"parentThumb", "/library/metadata/200/thumb/9"}},
                    Json::array({{{"Part", Json::array({{{"key", "/library/parts/20/e.mkv"}, {"size", 12}}})}}}))})));
        });
        fake.on("GET", "/library/sections/4/all", [](const http::Request&) { return http::Response::json(500, {}); });
        // "/" gives the server's name and version, which test() reports.
        fake.on("GET", "/", [](const http::Request&) {
            return http::Response::json(Json{{"MediaContainer", {{"friendlyName", "Attic"}, {"version", "1.40.2"}}}});
        });
    }
    FakeHttpService fake;
};

TEST_F(PlexTest, MovieAndShowLibrariesAreImportedWithTheirParts) {
    PlexSource source(fake.base_url() + "/", "ptok");
    const auto items = items_of(source);
    // Heat and entry 106 from section 1, then the episode from section 2. Section 4's 500 does not
    // fail the walk.
    ASSERT_EQ(items.size(), 3u);
    const std::string base = fake.base_url();

    const auto& heat = items[0];
    EXPECT_EQ(heat.external_id, "101");
    EXPECT_EQ(heat.title, "Heat");
    EXPECT_EQ(heat.media_type, "movie");
    // The stream URL is the base, the part key and the token as X-Plex-Token.
    EXPECT_EQ(heat.stream_url, base + "/library/parts/7/file.mp4?X-Plex-Token=ptok");
    EXPECT_EQ(heat.poster_url, base + "/library/metadata/101/thumb/1?X-Plex-Token=ptok");
    EXPECT_EQ(heat.container, "mp4");
    EXPECT_EQ(heat.size, 4000000000LL);
    EXPECT_EQ(heat.year, 1995);
    EXPECT_EQ(heat.season, std::nullopt);
    EXPECT_EQ(heat.overview, "Cops.");
    // The size of 4,000,000,000 needs more than 32 bits; 10,200,000 ms of duration become 10,200
    // s.
    EXPECT_DOUBLE_EQ(heat.duration, 10200.0);

    EXPECT_EQ(items[1].external_id, "106");
    // A negative size reads as 0, and an entry with no thumb has no poster.
    EXPECT_EQ(items[1].size, 0);
    EXPECT_EQ(items[1].poster_url, "");

    const auto& pilot = items[2];
    EXPECT_EQ(pilot.media_type, "episode");
    EXPECT_EQ(pilot.show_title, "Breaking Bad");
    EXPECT_EQ(pilot.season, 1);
    EXPECT_EQ(pilot.episode, 1);
    EXPECT_EQ(pilot.container, "");
    EXPECT_EQ(pilot.poster_url, base + "/library/metadata/200/thumb/9?X-Plex-Token=ptok");
    EXPECT_DOUBLE_EQ(pilot.duration, 0.0);

    // Movie sections are listed with type=1 and show sections with type=4.
    EXPECT_EQ(fake.requests_to("/library/sections/1/all").at(0).query_values("type"), std::vector<std::string>{"1"});
    EXPECT_EQ(fake.requests_to("/library/sections/2/all").at(0).query_values("type"), std::vector<std::string>{"4"});
    // Artist and photo sections are never listed, and section 4 is asked once even though it
    // fails.
    EXPECT_TRUE(fake.requests_to("/library/sections/3/all").empty());
    EXPECT_TRUE(fake.requests_to("/library/sections/5/all").empty());
    EXPECT_EQ(fake.requests_to("/library/sections/4/all").size(), 1u);
    // Requests carry the token as a header and ask for JSON.
    const auto first = fake.requests().at(0);
    EXPECT_EQ(first.header("X-Plex-Token"), "ptok");
    EXPECT_EQ(first.header("Accept"), "application/json");
}

TEST_F(PlexTest, TestMessageCountsEveryLibraryAndNamesTheFirstFour) {
    // All five sections are counted, but only the first four are named; the untitled one shows as
    // "?" and Photos is left off.
    EXPECT_EQ(PlexSource(fake.base_url(), "t").test(),
              "connected to Attic 1.40.2 — 5 libraries: Films, Shows, Music, ?");
    fake.on("GET", "/", [](const http::Request&) {
        return http::Response::json(Json{{"MediaContainer", Json::object()}});
    });
    fake.on("GET", "/library/sections", [](const http::Request&) { return http::Response::json(Json::object()); });
    // With nothing in either answer the name falls back to "Plex", the version is empty and no
    // library is named.
    EXPECT_EQ(PlexSource(fake.base_url(), "t").test(), "connected to Plex  — 0 libraries: ");
}

TEST_F(PlexTest, BadSectionListsFailTheWalk) {
    fake.on("GET", "/library/sections", [](const http::Request&) {
        // A 200 answer in XML cannot be read as JSON and fails the walk with http::ClientError.
        return http::Response::text(200, "<MediaContainer size=\"1\"/>", "application/xml");
    });
    EXPECT_THROW(items_of(*std::make_unique<PlexSource>(fake.base_url(), "t")), http::ClientError);
    // A refused section list fails with an IoError that names its status.
    fake.on("GET", "/library/sections", [](const http::Request&) { return http::Response::json(401, Json{}); });
    EXPECT_NE(
        error_of<IoError>([&] { PlexSource(fake.base_url(), "t").iter_items([](const LibraryItem&) {}); }).find("401"),
        std::string::npos);
    // A library listing that is not JSON fails too: its items would otherwise look deleted.
    fake.on("GET", "/library/sections", [](const http::Request&) {
        return http::Response::json(plex_container("Directory", Json::array({{{"type", "movie"}, {"key", "1"}}})));
    });
    fake.on("GET", "/library/sections/1/all",
            [](const http::Request&) { return http::Response::text(200, "not json", "text/plain"); });
    // A 200 listing that is not JSON throws rather than counting as an empty library.
    EXPECT_THROW(PlexSource(fake.base_url(), "t").iter_items([](const LibraryItem&) {}), http::ClientError);
}

}  // namespace
}  // namespace vidloom::sources
