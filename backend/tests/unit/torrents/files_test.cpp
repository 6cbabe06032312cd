#include "torrents/files.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/checks.h"

namespace vidloom::torrents {
namespace {

using Json = nlohmann::json;

using vidloom::testing::MiB;

Json file(const std::string& name, int64_t length, int64_t done = 0) {
    return {{"name", name}, {"length", length}, {"bytesCompleted", done}};
}

// A torrent of the given files whose have-bitfield is `bits` (one char per piece, '1' present), packed the way the
// daemon packs it: piece 0 in the high bit of the first byte.
Json torrent(Json files, int64_t piece_size, const std::string& bits) {
    std::string packed((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') packed[i / 8] = static_cast<char>(packed[i / 8] | (0x80 >> (i % 8)));
    }
    return {{"files", std::move(files)}, {"pieceSize", piece_size}, {"pieces", base64::encode(packed)}};
}

std::string all(char c, size_t n) { return std::string(n, c); }

TEST(PieceMap, WorkedExample) {
    // 250 bytes of earlier files, a 500-byte file on pieces 2..7; byte 0x3A holds pieces 2, 3, 4 and 6.
    Json t = {{"files", {file("a.nfo", 250), file("film.mkv", 500, 300)}},
              {"pieceSize", 100},
              {"pieces", base64::encode(std::string("\x3A"))}};
    const auto info = file_stream_info(t, 1);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->to_json().dump(),
              R"({"size":500,"downloaded":300,"progress":60.0,"streamable_bytes":250,"streamable_fraction":0.5,)"
              R"("complete":false,"buckets":[1,1,1,0,1,0]})");
}

TEST(PieceMap, EdgeCases) {
    struct Case {
        const char* what;
        Json torrent;
        size_t index;
        int64_t streamable;
        double fraction;
        bool complete;
        std::vector<double> buckets;
    };
    const Case cases[] = {
        {"every piece present", torrent({file("f.mkv", 1000)}, 100, all('1', 10)), 0, 1000, 1.0, true,
         std::vector<double>(10, 1.0)},
        {"first piece absent, later ones present",
         torrent({file("f.mkv", 1000)}, 100, "0111111111"),
         0,
         0,
         0.0,
         false,
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        // b starts at byte 150, inside piece 1; pieces 1 and 2 present give b's bytes 0..149 only.
        {"first piece shared with the previous file",
         torrent({file("a.mkv", 150), file("b.mkv", 300)}, 100, "01100"),
         1,
         150,
         0.5,
         false,
         {1, 1, 0, 0}},
        {"last counted piece reaches past the end",
         torrent({file("a.mkv", 250), file("b.txt", 50)}, 100, "111"),
         0,
         250,
         1.0,
         true,
         {1, 1, 1}},
        {"zero-length file on a piece border",
         torrent({file("a.mkv", 200), file("e.mkv", 0), file("c.mkv", 100)}, 100, "000"),
         1,
         0,
         0.0,
         true,
         {}},
        {"bitfield shorter than the piece count",
         torrent({file("f.mkv", 1000)}, 100, "11"),
         0,
         200,
         0.2,
         false,
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        // 100 of 3200 bytes is 0.03125 exactly: the tie goes to the even digit.
        {"fraction rounds half to even", torrent({file("f.mkv", 3200)}, 100, "1"), 0, 100, 0.0312, false,
         [] {
             std::vector<double> b(32, 0.0);
             b[0] = 1;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info = file_stream_info(c.torrent, c.index);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->streamable_bytes, c.streamable);
        EXPECT_EQ(info->streamable_fraction, c.fraction);
        EXPECT_EQ(info->complete, c.complete);
        EXPECT_TRUE(info->buckets_per_piece);
        EXPECT_EQ(info->buckets, c.buckets);
    }
}

TEST(PieceMap, ProgressRoundsHalfToEven) {
    struct Case {
        int64_t done, size;
        double progress;
    };
    // 0.25 % and 0.75 % are exact ties; a file of size 0 has no progress at all.
    for (const Case& c :
         {Case{1, 400, 0.2}, Case{3, 400, 0.8}, Case{1, 3, 33.3}, Case{400, 400, 100.0}, Case{0, 0, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.size));
        const auto info = file_stream_info(torrent({file("f.mkv", c.size, c.done)}, 100, ""), 0);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->progress, c.progress);
    }
}

TEST(PieceMap, SummaryHasAtMostTheAskedNumberOfBuckets) {
    // 120 pieces: one integer entry per piece.
    auto info = file_stream_info(torrent({file("f.mkv", 120 * 10)}, 10, all('1', 60) + all('0', 60)), 0);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->buckets.size(), 120u);
    EXPECT_TRUE(info->buckets_per_piece);
    EXPECT_EQ(info->to_json()["buckets"][0].dump(), "1");

    // 121 pieces: 120 fractional entries.
    info = file_stream_info(torrent({file("f.mkv", 121 * 10)}, 10, all('1', 121)), 0);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->buckets.size(), 120u);
    EXPECT_FALSE(info->buckets_per_piece);
    EXPECT_EQ(info->to_json()["buckets"][0].dump(), "1.0");

    // 300 pieces, every other one present: buckets cover 2, 3, 2, 3, ... pieces.
    std::string alternate;
    for (int i = 0; i < 300; ++i) alternate.push_back(i % 2 == 0 ? '1' : '0');
    info = file_stream_info(torrent({file("f.mkv", 300 * 10)}, 10, alternate), 0);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->buckets.size(), 120u);
    EXPECT_EQ(std::vector<double>(info->buckets.begin(), info->buckets.begin() + 4),
              (std::vector<double>{0.5, 0.667, 0.5, 0.333}));
    EXPECT_EQ(info->streamable_bytes, 10);
}

TEST(PieceMap, MalformedTorrentsReadAsAbsent) {
    struct Case {
        const char* what;
        Json torrent;
    };
    const Case cases[] = {
        {"pieces not base64", {{"files", {file("f.mkv", 1000)}}, {"pieceSize", 100}, {"pieces", "!!not*base64"}}},
        {"pieces missing", {{"files", {file("f.mkv", 1000)}}, {"pieceSize", 100}}},
        {"pieces not text", {{"files", {file("f.mkv", 1000)}}, {"pieceSize", 100}, {"pieces", 42}}},
        {"zero piece size", {{"files", {file("f.mkv", 1000)}}, {"pieceSize", 0}, {"pieces", "/w=="}}},
        {"negative piece size", {{"files", {file("f.mkv", 1000)}}, {"pieceSize", -100}, {"pieces", "/w=="}}},
        {"piece size not a number", {{"files", {file("f.mkv", 1000)}}, {"pieceSize", "100"}, {"pieces", "/w=="}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info = file_stream_info(c.torrent, 0);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->size, 1000);
        EXPECT_EQ(info->streamable_bytes, 0);
        EXPECT_FALSE(info->complete);
        for (double b : info->buckets) EXPECT_EQ(b, 0.0);
    }
    // No such file, or no usable file list: there is no piece map to give.
    EXPECT_FALSE(file_stream_info(torrent({file("f.mkv", 10)}, 10, "1"), 1).has_value());
    EXPECT_FALSE(file_stream_info(Json{{"pieceSize", 10}}, 0).has_value());
    EXPECT_FALSE(file_stream_info(Json{{"files", "f.mkv"}}, 0).has_value());
    EXPECT_FALSE(file_stream_info(Json::array(), 0).has_value());
}

TEST(HaveBitfield, PieceZeroIsTheHighBitOfTheFirstByte) {
    const std::string data("\x80\x40", 2);
    EXPECT_TRUE(bit(data, 0));
    EXPECT_FALSE(bit(data, 1));
    EXPECT_FALSE(bit(data, 8));
    EXPECT_TRUE(bit(data, 9));  // value 64 of the second byte
    EXPECT_FALSE(bit(data, 16));
    EXPECT_FALSE(bit(data, -1));
    EXPECT_FALSE(bit("", 0));
}

TEST(TorrentFiles, VideoFilesAndMainVideoFile) {
    const Json t = {
        {"files",
         {file("Pack/sample.mkv", 49 * MiB), file("Pack/S01E01.MKV", 60 * MiB), file("Pack/notes.txt", 900 * MiB),
          file("Pack/S01E02.mp4", 70 * MiB), file("Pack/S01E03.mp4", 70 * MiB)}}};
    std::vector<size_t> indexes;
    for (const auto& ref : video_files(t)) indexes.push_back(ref.index);
    EXPECT_EQ(indexes, (std::vector<size_t>{1, 3, 4}));  // upper-case extension counts, samples and text do not
    const auto main = main_video_file(t);
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->index, 3u);  // the first of the two longest videos

    // A 49 MiB clip is no library file, yet it is the main video of a torrent that has nothing longer.
    const Json sample_only = {{"files", {file("clip.mkv", 49 * MiB), file("info.nfo", 10)}}};
    EXPECT_TRUE(video_files(sample_only).empty());
    ASSERT_TRUE(main_video_file(sample_only).has_value());
    EXPECT_EQ(main_video_file(sample_only)->name(), "clip.mkv");

    for (const Json& bare : {Json::object(), Json{{"files", Json::array()}}, Json{{"files", 3}}, Json(nullptr)}) {
        SCOPED_TRACE(bare.dump());
        EXPECT_TRUE(video_files(bare).empty());
        EXPECT_FALSE(main_video_file(bare).has_value());
        EXPECT_FALSE(find_file_index(bare, "Film/Film.mkv").has_value());
    }
}

TEST(TorrentFiles, FileOfACatalogueRow) {
    const Json t = {{"files",
                     {file("Other/Extra.mkv", 60 * MiB), file("Film/Film.mkv", 900 * MiB),
                      file("Film/Subs/Film.srt", 1000), file("Film/Big.mkv", 1000 * MiB)}}};
    struct Case {
        const char* rel_path;
        std::optional<size_t> index;
    };
    const Case cases[] = {
        {"Film/Film.mkv", 1},            // equal to the name
        {"Film\\Film.mkv", 1},           // backslashes read as slashes
        {"Downloads/Film/Film.mkv", 1},  // longer than the name: found by the last segment
        {"Downloads\\Film\\Film.mkv", 1},
        {"m.mkv", 1},  // a plain suffix, not aligned to a "/"
        {"Elsewhere/Film.srt", 2},
        {"Unrelated/Thing.mkv", 3},  // no match: the main video file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel_path);
        const auto ref = find_file_index(t, c.rel_path);
        ASSERT_EQ(ref.has_value(), c.index.has_value());
        if (ref) {
            EXPECT_EQ(ref->index, *c.index);
        }
    }
    EXPECT_FALSE(find_file_index(Json{{"files", {file("readme.txt", 5)}}}, "x/film.mkv").has_value());
}

}  // namespace
}  // namespace vidloom::torrents
