/*
 * Unit tests for the search helpers: search_words folds text into lowercase words without accents,
 * SearchQuery::parse splits an optional season/episode code from the title words, rank_title
 * grades a title against a parsed query, and search_limit bounds the result count. Each table case
 * runs under SCOPED_TRACE so that a failure names its input.
 */
#include "api/search.h"

#include <gtest/gtest.h>

namespace vidloom::api {
namespace {

// Straight and curly apostrophes are dropped and join the letters around them, while hyphens,
// colons, slashes, em dashes and curly quotes split words. Letters of non-Latin scripts are kept,
// with case and accents folded where the script has them, so Αθήνα becomes αθηνα. Text made only
// of separators gives no words.
TEST(SearchWords, FoldAndCutTitlesIntoWords) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"case and accents", "Amélie", {"amelie"}},
        {"punctuation separates", "Spider-Man: No Way Home", {"spider", "man", "no", "way", "home"}},
        {"apostrophes join", "Schindler's List / Don’t Look Up", {"schindlers", "list", "dont", "look", "up"}},
        {"dashes and quotes beyond ASCII separate", "Été—85 “Deluxe”", {"ete", "85", "deluxe"}},
        {"other scripts are letters", "東京 Αθήνα", {"東京", "αθηνα"}},
        {"nothing but separators", " - ! ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(search_words(c.text), c.words);
    }
}

// Both the S01E02 and 1x02 forms give a season and an episode, and a bare s3 gives a season with
// no episode. Only the first code is taken out. Anything incomplete, such as s01e, 1x or x2, or a
// season with six digits, stays in title_key as ordinary words.
TEST(SearchQuery, TakesOneEpisodeCodeApartFromTheTitleWords) {
    struct Case {
        const char* text;
        std::optional<int64_t> season;  // no code when absent
        std::optional<int64_t> episode;
        std::string title_key;
    };
    const Case cases[] = {
        {"Breaking Bad S01E02", 1, 2, "breaking bad"},
        {"breaking bad 1x02", 1, 2, "breaking bad"},
        {"bad s3", 3, std::nullopt, "bad"},
        {"s1 s2", 1, std::nullopt, "s2"},  // the first code counts; a second is a word
        {"seven samurai", std::nullopt, std::nullopt, "seven samurai"},
        {"s01e", std::nullopt, std::nullopt, "s01e"},
        {"x2 1x", std::nullopt, std::nullopt, "x2 1x"},
        {"s123456", std::nullopt, std::nullopt, "s123456"},  // no season has that many digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto query = SearchQuery::parse(c.text);
        EXPECT_EQ(query.code.has_value(), c.season.has_value());
        if (query.code && c.season) {
            EXPECT_EQ(query.code->season, *c.season);
            EXPECT_EQ(query.code->episode, c.episode);
        }
        EXPECT_EQ(query.title_key, c.title_key);
    }
}

// Exact means the key equals the whole title, and Prefix means the title starts with the key.
// Words means every query word begins some title word, in any order. A fragment inside a word such
// as atrix, a query word with no match or an empty title gives no rank.
TEST(RankTitle, ExactThenPrefixThenEveryWordBeginningAWord) {
    struct Case {
        const char* title;
        const char* query;
        std::optional<SearchRank> rank;
    };
    const Case cases[] = {
        {"amelie", "amelie", SearchRank::Exact},
        {"amelie returns", "amelie", SearchRank::Prefix},
        {"the matrix", "the mat", SearchRank::Prefix},
        {"the fabulous destiny of amelie poulain", "poulain amelie", SearchRank::Words},
        {"the matrix", "mat", SearchRank::Words},
        {"the matrix", "atrix", std::nullopt},
        {"the matrix", "matrix reloaded", std::nullopt},
        {"", "anything", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " / " + c.query);
        const auto query = SearchQuery::parse(c.query);
        EXPECT_EQ(rank_title(c.title, query.words, query.key), c.rank);
    }
}

// An absent parameter gives 50. Values above 200, and also -1, come back as 200, while 0 is kept
// as 0. Non-numeric text throws.
TEST(SearchLimit, IsBoundedAndRefusesWhatIsNoNumber) {
    EXPECT_EQ(search_limit(std::nullopt), 50u);
    EXPECT_EQ(search_limit("7"), 7u);
    EXPECT_EQ(search_limit("0"), 0u);
    EXPECT_EQ(search_limit("100000"), 200u);
    EXPECT_EQ(search_limit("-1"), 200u);
    EXPECT_THROW(search_limit("ten"), http::ValidationError);
}

}  // namespace
}  // namespace vidloom::api
