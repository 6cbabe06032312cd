#include "api/media_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "api/records.h"
#include "catalogue/db.h"
#include "core/config.h"
#include "support/checks.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

using catalogue::MediaItem;
using nlohmann::ordered_json;

std::string single_record(const MediaItem& row) {
    return media_out(row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using vidloom::testing::keys;

// The list holds the very records the single-record builder gives: the same fields in the same order and the same
// values (objects inside the stored cast lists compare by content; the list keeps their stored key order).
void expect_same_records(const std::vector<MediaItem>& rows) {
    const std::string text = media_list_json(rows);
    const auto listed = ordered_json::parse(text);
    const auto listed_values = nlohmann::json::parse(text);
    ASSERT_EQ(listed.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string expected = single_record(rows[i]);
        SCOPED_TRACE(expected);
        EXPECT_EQ(keys(listed[i]), keys(ordered_json::parse(expected)));
        EXPECT_EQ(listed_values[i], nlohmann::json::parse(expected));
    }
}

MediaItem full_row() {
    MediaItem m;
    m.id = 42;
    m.source_id = 7;
    m.rel_path = "Films/Amélie (2001)/Amélie.2001.mkv";
    m.container = "mkv";
    m.media_type = "movie";
    m.parsed_title = "Amélie";
    m.year = 2001;
    m.title = "Le Fabuleux Destin d'Amélie Poulain";
    m.overview = "Quotes \" and \\ backslashes,\ttabs,\nnew lines, \x01 control, 東京 and 🎬.";
    m.poster_path = "/p.jpg";
    m.backdrop_path = "/b.jpg";
    m.rating = 7.9;
    m.release_date = "2001-04-25";
    m.runtime = 122;
    m.genres = R"(["Comedy","Romance"])";
    m.cast = R"([{"name":"Audrey Tautou","character":"Amélie","profile_path":null}])";
    m.matched = true;
    m.torrent_hash = "cafe";
    m.downloading = true;
    m.position_seconds = 91.9;
    m.duration_seconds = 7320.0;
    m.watched = true;
    return m;
}

// The list must be the very document the single-record builder gives, row for row.
TEST(MediaList, SameDocumentAsTheSingleRecordBuilder) {
    MediaItem bare;
    bare.id = 1;
    bare.media_type = "episode";
    bare.parsed_title = "";
    bare.season = 0;
    bare.episode = -1;

    MediaItem odd_numbers = full_row();
    odd_numbers.rating = 1e20;
    odd_numbers.position_seconds = 0.1 + 0.2;
    odd_numbers.duration_seconds = 1e-7;

    MediaItem not_utf8 = full_row();
    not_utf8.title = "bad \xC3 byte \xFF and \xED\xA0\x80 surrogate";
    not_utf8.rel_path = "x/\xE9t\xE9.mkv";

    MediaItem broken_columns = full_row();
    broken_columns.genres = "[\"Drama\"";
    broken_columns.cast = "not json";

    MediaItem other_json = full_row();
    other_json.genres = "\"Drama\"";
    other_json.cast = "{}";

    MediaItem not_finite = full_row();
    not_finite.rating = std::nan("");
    not_finite.position_seconds = INFINITY;

    for (const MediaItem& row : {full_row(), bare, odd_numbers, not_utf8, broken_columns, other_json, not_finite}) {
        expect_same_records({row});
    }
    // Text that needs no escaping or replacement comes out exactly as the single record prints it.
    EXPECT_EQ(media_list_json({bare}), "[" + single_record(bare) + "]");
    EXPECT_EQ(media_list_json({}), "[]");
    expect_same_records({bare, full_row(), not_utf8});
}

TEST(MediaList, StoredJsonTextIsCopiedAsItIs) {
    // Another writer may have stored the lists with spaces and its own key order; the document means the same.
    MediaItem spaced = full_row();
    spaced.genres = R"([ "Comedy", "Romance" ])";
    spaced.cast = "[{\"name\": \"Audrey Tautou\", \"character\": \"Am\\u00e9lie\", \"profile_path\": null}]\n";
    expect_same_records({spaced});
    EXPECT_NE(media_list_json({spaced}).find(R"("genres":[ "Comedy", "Romance" ],)"), std::string::npos);
}

// The stored lists are checked by a scanner of our own; it must agree with the JSON library on what is JSON.
TEST(MediaList, StoredTextIsShownWhenTheJsonLibraryWouldReadIt) {
    const char* texts[] = {
        "[]",
        "{}",
        " [ ] ",
        "\n{\"a\" : [1, -2.5e+3, 0, true, false, null, \"x\"]}\t",
        "\"text\"",
        "0",
        "-0.0E-7",
        "[[[[[[[[[[]]]]]]]]]]",
        R"({"a":{"b":{"c":[{"d":"\u00e9\n\"\\\/\b\f\r\t"}]}}})",
        "[\"\xC3\xA9\xF0\x9F\x8E\xAC\"]",
        R"(["\ud83c\udfac"])",
        // Not JSON.
        "",
        " ",
        "[",
        "]",
        "{",
        "[1,]",
        "[,1]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{a:1}",
        "[1 2]",
        "01",
        "1.",
        ".5",
        "-",
        "1e",
        "+1",
        "tru",
        "nul",
        "True",
        "[1]]",
        "[1][2]",
        "\"open",
        "\"bad \\x escape\"",
        "\"\\u12\"",
        "\"\x01\"",
        "[\"\xC3\"]",
        "[\"\xED\xA0\x80\"]",
        R"(["\ud83c"])",
        R"(["\udfac"])",
        R"(["\ud83c\u0041"])",
        "[NaN]",
        "[Infinity]",
        "'single'",
        "[1,2,3]x",
        "{\"a\":1}{",
        "nulll",
        // Numbers beyond what a double holds are no value the library reads back; tiny ones are zero.
        "[1e999]",
        "[-1E+400]",
        "[1"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "]",
        "[1e-999]",
        "[12345678901234567890]",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        MediaItem row;
        row.cast = text;
        const auto listed = nlohmann::json::parse(media_list_json({row}));
        EXPECT_EQ(listed[0]["cast"].is_null(), !nlohmann::json::accept(text) || std::string(text) == "null");
    }
    std::string deep(100000, '[');
    MediaItem row;
    row.cast = deep + std::string(100000, ']');
    EXPECT_FALSE(nlohmann::json::parse(media_list_json({row}))[0]["cast"].is_null());
    row.cast = deep;
    EXPECT_TRUE(nlohmann::json::parse(media_list_json({row}))[0]["cast"].is_null());
}

TEST(MediaList, ReadInPiecesOfAnySizeGivesTheSameText) {
    std::vector<MediaItem> rows;
    std::vector<std::string> records;
    for (int i = 0; i < 300; ++i) {
        MediaItem row = full_row();
        row.id = i;
        rows.push_back(row);
        records.push_back(media_record_json(row));
    }
    const std::string whole = media_list_json(rows);
    EXPECT_EQ(nlohmann::json::parse(whole).size(), 300u);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        for (const auto& list : {records, std::vector<std::string>{}, std::vector<std::string>{"1"}}) {
            JsonArrayBody body(list);
            std::string out, buffer(piece, '\0');
            while (const size_t n = body.read(buffer)) {
                ASSERT_LE(n, piece);
                out.append(buffer.data(), n);
            }
            EXPECT_EQ(body.read(buffer), 0u);  // an ended body stays ended
            if (list.size() == 300) {
                EXPECT_EQ(out, whole);
            } else {
                EXPECT_EQ(out, list.empty() ? "[]" : "[1]");
            }
        }
    }
}

TEST(MediaList, CatalogueRowsStreamedInTheGivenOrder) {
    vidloom::testing::TempDir dir;
    const auto catalogue = catalogue::Catalogue::open(dir / "vidloom.db");
    catalogue::Session db = catalogue->session();
    std::vector<int64_t> ids;
    for (int i = 0; i < 120; ++i) {
        MediaItem row = full_row();
        row.id = 0;
        row.rel_path = "film-" + std::to_string(i) + ".mkv";
        row.overview = std::string(1000 + i, 'o');  // several batches
        db.add(row);
    }
    for (int64_t id : db.commit()) ids.push_back(id);
    // Another order, and an id that names no row (deleted since the order was settled).
    std::vector<int64_t> order(ids.rbegin(), ids.rend());
    order.insert(order.begin() + 5, 999999);
    std::vector<MediaItem> expected;
    for (int64_t id : order)
        if (auto row = db.item(id)) expected.push_back(*row);

    for (size_t piece : {size_t{3}, size_t{256} * 1024}) {
        SCOPED_TRACE(piece);
        ItemListBody body(catalogue, order);
        std::string out, buffer(piece, '\0');
        while (const size_t n = body.read(buffer)) out.append(buffer.data(), n);
        EXPECT_EQ(out, media_list_json(expected));
    }
    std::string out, buffer(64, '\0');
    ItemListBody empty(catalogue, {999999});
    while (const size_t n = empty.read(buffer)) out.append(buffer.data(), n);
    EXPECT_EQ(out, "[]");

    // A slow client holds nothing open between pieces: a row deleted while the answer is on its way is left out
    // of what is still to come.
    ItemListBody slow(catalogue, ids);
    std::string start(3, '\0');
    ASSERT_EQ(slow.read(start), 3u);
    {
        catalogue::Session writer = catalogue->session();
        writer.delete_item(ids.back());
        writer.commit();
    }
    std::string rest = start;
    for (size_t n; (n = slow.read(buffer)) > 0;) rest.append(buffer.data(), n);
    expected.clear();
    for (int64_t id : ids)
        if (auto row = db.item(id)) expected.push_back(*row);
    EXPECT_EQ(expected.size(), ids.size() - 1);
    EXPECT_EQ(rest, media_list_json(expected));
}

}  // namespace
}  // namespace vidloom::api
