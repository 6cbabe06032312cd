/*
 * Tests the four answer readers and the merge step for torrent indexers: Prowlarr JSON releases,
 * Torznab RSS feeds, Internet Archive search answers, `merge_results` across several indexers, and
 * `bounded_limit`. Each reader test feeds a small answer and checks which entries survive, how
 * missing or text-typed fields default, the order by seeders (ties keep input order), and the cut
 * to the limit. Unreadable or foreign answers must throw `IndexerError`, for Torznab with a
 * message naming the cause.
 */
#include "torrents/indexers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vidloom::torrents {
namespace {

using nlohmann::json;

// Builds a result with only the fields the merge test checks; `indexer` stays empty unless given,
// so the merge can fill in the outcome's name.
SearchResult result(std::string title, int64_t seeders, std::string link,
                    std::optional<std::string> indexer = std::nullopt) {
    SearchResult r;
    r.title = std::move(title);
    r.seeders = seeders;
    r.link = std::move(link);
    r.indexer = std::move(indexer);
    return r;
}

// Reduces results to their titles so a whole order can be compared in one assertion.
std::vector<std::string> titles(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.title);
    return out;
}

// Five releases give four results: "No link" has neither `magnetUrl` nor `downloadUrl` and is
// dropped. By seeders that is 12, 9, 3, 3, and the two at 3 keep document order, so "Both" comes
// before the untitled one, which is shown as "?".
TEST(ProwlarrAnswer, LinksFieldsDefaultsOrderAndCut) {
    const json releases = json::parse(R"([
        {"title": "Both", "magnetUrl": "magnet:?xt=urn:btih:aa", "downloadUrl": "http://p/dl/1", "seeders": 3,
         "leechers": 7, "size": 1000, "indexer": "Tracker A"},
        {"title": "Download only", "magnetUrl": "", "downloadUrl": "http://p/dl/2", "seeders": 9},
        {"title": "No link", "seeders": 50},
        {"downloadUrl": "http://p/dl/3", "seeders": 3, "size": null},
        {"title": "Text counts", "magnetUrl": "magnet:?xt=urn:btih:bb", "seeders": "12", "size": 2.0e9}
    ])");
    const auto results = parse_prowlarr(releases, 30);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(titles(results), (std::vector<std::string>{"Text counts", "Download only", "Both", "?"}));
    // The size 2.0e9 arrives as a JSON float and is read as the whole number 2000000000.
    EXPECT_EQ(results[0].size, 2000000000);
    // An empty `magnetUrl` counts as absent, so the download URL is the link.
    EXPECT_EQ(results[1].link, "http://p/dl/2");
    EXPECT_FALSE(results[1].indexer.has_value());
    EXPECT_EQ(results[2].link, "magnet:?xt=urn:btih:aa");  // the magnet wins over the download URL
    EXPECT_EQ(results[2].peers, 7);
    EXPECT_EQ(results[2].size, 1000);
    EXPECT_EQ(results[2].indexer, std::optional<std::string>("Tracker A"));
    // A `size` of null reads as 0, the same as a missing size.
    EXPECT_EQ(results[3].size, 0);
    EXPECT_EQ(results[3].link, "http://p/dl/3");

    // The limit cuts after sorting, so the two best-seeded entries remain.
    EXPECT_EQ(titles(parse_prowlarr(releases, 2)), (std::vector<std::string>{"Text counts", "Download only"}));
}

// A JSON object instead of an array, seeders text that is not a number, and a size that is an
// array must each fail as a whole rather than skip the entry.
TEST(ProwlarrAnswer, UnreadableAnswersFail) {
    for (const char* text : {R"({"error": "unauthorized"})", R"([{"title": "x", "magnetUrl": "magnet:?a",
                              "seeders": "many"}])",
                             R"([{"magnetUrl": "magnet:?a", "size": [1]}])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_prowlarr(json::parse(text), 30), IndexerError);
    }
}

// Five items: a magnet in both the link and a magnet attribute, an HTTP-only item with the most
// seeders, a magnet only in the enclosure, an item with empty fields and a padded link, and a
// plain magnet.
constexpr const char* FEED = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed" xmlns:other="urn:other">
  <channel>
    <title>Feed</title>
    <item>
      <title>Attribute magnet</title>
      <size>123</size>
      <link>magnet:?xt=urn:btih:from-link</link>
      <torznab:attr name="seeders" value="5"/>
      <torznab:attr name="peers" value="8"/>
      <torznab:attr name="magneturl" value="magnet:?xt=urn:btih:from-attr"/>
    </item>
    <item>
      <title>HTTP only</title>
      <link>http://feed/dl/2?apikey=k</link>
      <enclosure url="http://feed/dl/2?apikey=k" length="1" type="application/x-bittorrent"/>
      <torznab:attr name="seeders" value="100"/>
    </item>
    <item>
      <title>Enclosure magnet</title>
      <link>http://feed/details/3</link>
      <enclosure url="magnet:?xt=urn:btih:from-enclosure"/>
      <torznab:attr name="seeders" value="5"/>
      <other:attr name="seeders" value="999"/>
    </item>
    <item>
      <title></title>
      <size></size>
      <link> magnet:?xt=urn:btih:untitled </link>
      <torznab:attr name="seeders" value=""/>
    </item>
    <item>
      <title>Most seeded</title>
      <link>magnet:?xt=urn:btih:top</link>
      <torznab:attr name="seeders" value="40"/>
    </item>
  </channel>
</rss>)";

// Only magnet links are kept. A magnet attribute wins over the link, a magnet enclosure is used
// when the link is HTTP, and empty title, size or seeders become "?", 0 and 0.
TEST(TorznabFeed, MagnetsOnlyAttributesAndStableOrder) {
    const auto results = parse_torznab(FEED);
    // Equal seeders (5, 5) keep document order; the HTTP-only item is dropped.
    EXPECT_EQ(titles(results), (std::vector<std::string>{"Most seeded", "Attribute magnet", "Enclosure magnet", "?"}));
    // Four of five items remain: the HTTP-only item is dropped even though its 100 seeders would
    // have put it first.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].link, "magnet:?xt=urn:btih:from-attr");
    EXPECT_EQ(results[1].size, 123);
    EXPECT_EQ(results[1].peers, 8);
    EXPECT_FALSE(results[1].indexer.has_value());
    EXPECT_EQ(results[2].link, "magnet:?xt=urn:btih:from-enclosure");
    EXPECT_EQ(results[2].seeders, 5);  // the attribute of another namespace does not count
    // The spaces around the link text are trimmed.
    EXPECT_EQ(results[3].link, "magnet:?xt=urn:btih:untitled");
    EXPECT_EQ(results[3].size, 0);
    EXPECT_EQ(results[3].seeders, 0);
}

// Each case pairs an answer with a part of the expected error message, so the test also checks why
// the answer was refused.
TEST(TorznabFeed, AnswersThatAreNoFeedFail) {
    struct Case {
        const char* name;
        std::string text;
        std::string message_part;
    };
    const Case cases[] = {
        {"html page", "<!DOCTYPE html><html><head><title>Login</title></head><body><p>Sign in<br></body></html>",
         "not readable XML"},
        {"well-formed html", "<html><body><item><link>magnet:?xt=urn:btih:x</link></item></body></html>",
         "not a Torznab feed"},
        {"torznab error", R"(<?xml version="1.0"?><error code="100" description="Incorrect user credentials"/>)",
         "Torznab feed error 100: Incorrect user credentials"},
        {"entity expansion",
         R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
         R"(<rss><channel><item><title>&b;</title><link>magnet:?x</link></item></channel></rss>)",
         "not readable XML"},
        {"external entity",
         R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY f SYSTEM "file:///etc/passwd">]>)"
         R"(<rss><channel><item><title>&f;</title><link>magnet:?x</link></item></channel></rss>)",
         "not readable XML"},
        {"bad seeders",
         R"(<rss xmlns:t="http://torznab.com/schemas/2015/feed"><channel><item><link>magnet:?x</link>)"
         R"(<t:attr name="seeders" value="lots"/></item></channel></rss>)",
         "seeders"},
        {"bad size", R"(<rss><channel><item><size>1.5 GB</size><link>magnet:?x</link></item></channel></rss>)", "size"},
    };
    // A reader that returns normally triggers ADD_FAILURE. An exception of any other type leaves
    // the loop and fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_torznab(c.text);
            ADD_FAILURE() << "no failure";
        } catch (const IndexerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// Five docs give four results: the doc without an identifier is dropped. The first title of an
// array is used, a year given as text or as a number is appended in parentheses, downloads stand
// in for seeders, and an empty title or year falls back to the identifier alone.
TEST(ArchiveAnswer, TitlesYearsCountsAndLinks) {
    const json answer = json::parse(R"({"response": {"numFound": 4, "docs": [
        {"identifier": "night_of_the_living_dead", "title": ["Night of the Living Dead", "Alt"], "year": "1968",
         "item_size": 734003200, "downloads": 250000},
        {"identifier": "bare_item"},
        {"title": "No identifier", "downloads": 99999},
        {"identifier": "numbers", "title": "", "year": 1950, "downloads": "17", "item_size": ""},
        {"identifier": "odd/id?x", "title": [], "year": ""}
    ]}})");
    // The base URL ends in a slash, yet the links below carry a single slash before "download".
    const auto results = parse_archive(answer, "http://127.0.0.1:1/");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].title, "Night of the Living Dead (1968)");
    EXPECT_EQ(results[0].size, 734003200);
    EXPECT_EQ(results[0].seeders, 250000);
    EXPECT_EQ(results[0].peers, 0);
    EXPECT_EQ(results[0].indexer, std::optional<std::string>("Internet Archive"));
    EXPECT_EQ(results[0].link,
              "http://127.0.0.1:1/download/night_of_the_living_dead/night_of_the_living_dead_archive.torrent");
    EXPECT_EQ(results[1].title, "bare_item");
    EXPECT_EQ(results[1].seeders, 0);
    // Downloads given as the text "17" are read as 17, and an empty `item_size` as 0.
    EXPECT_EQ(results[2].title, "numbers (1950)");
    EXPECT_EQ(results[2].seeders, 17);
    EXPECT_EQ(results[2].size, 0);
    // An identifier stays one path segment of the archive's download folder.
    EXPECT_EQ(results[3].title, "odd/id?x");
    // '/' and '?' are percent-encoded in both the folder and the file name.
    EXPECT_EQ(results[3].link, "http://127.0.0.1:1/download/odd%2Fid%3Fx/odd%2Fid%3Fx_archive.torrent");

    // An answer without `response`, or with a `response` but no `docs`, gives no results. Only a
    // non-object answer is an error.
    EXPECT_TRUE(parse_archive(json::object(), "http://a").empty());
    EXPECT_TRUE(parse_archive(json::parse(R"({"response": {}})"), "http://a").empty());
    EXPECT_THROW(parse_archive(json::array(), "http://a"), IndexerError);
}

// Merging drops releases with an empty link and those whose link was already seen. The first one
// seen wins even with fewer seeders: "shared again" (50) loses to "a" (5).
TEST(MergedResults, DuplicatesNamesOrderAndLimit) {
    // Only the name in the second field is checked below, as the fallback indexer of each result.
    catalogue::Indexer first{1, "First", "prowlarr", "http://p", std::nullopt, true, {}};
    catalogue::Indexer second{2, "Second", "torznab", "http://t", std::nullopt, true, {}};
    std::vector<IndexerOutcome> outcomes(2);
    outcomes[0].indexer = &first;
    outcomes[0].results = {result("a", 5, "magnet:?shared", "Upstream"), result("b", 1, "magnet:?b"),
                           result("empty link", 100, "")};
    outcomes[1].indexer = &second;
    outcomes[1].results = {result("shared again", 50, "magnet:?shared"), result("c", 5, "magnet:?c"),
                           result("d", 7, "magnet:?d")};

    const auto merged = merge_results(outcomes, 30);
    // Seeders 7, 5, 5, 1. "a" comes before "c" at 5 because the first outcome's results come first
    // and ties keep that order.
    EXPECT_EQ(titles(merged), (std::vector<std::string>{"d", "a", "c", "b"}));
    EXPECT_EQ(merged[0].indexer, std::optional<std::string>("Second"));
    EXPECT_EQ(merged[1].indexer, std::optional<std::string>("Upstream"));  // a release's own indexer stays
    EXPECT_EQ(merged[3].indexer, std::optional<std::string>("First"));

    EXPECT_EQ(titles(merge_results(outcomes, 1)), (std::vector<std::string>{"d"}));
    // A failed indexer contributes nothing.
    outcomes[1].results.clear();
    outcomes[1].error = "down";
    EXPECT_EQ(titles(merge_results(outcomes, 30)), (std::vector<std::string>{"a", "b"}));
}

// Asked limits are clamped to 1 to 100: -5 and 0 become 1, and 10000 becomes 100.
TEST(SearchLimit, BoundedToASensibleRange) {
    const std::pair<int64_t, int> cases[] = {{-5, 1}, {0, 1}, {1, 1}, {30, 30}, {100, 100}, {10000, 100}};
    for (const auto& [asked, used] : cases) EXPECT_EQ(bounded_limit(asked), used) << asked;
}

}  // namespace
}  // namespace vidloom::torrents
