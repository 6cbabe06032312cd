// A show's own poster with the real ffmpeg: a frame of its first episode through the thumbnail cache, the title
// card when no frame can be had, and the answers for shows that are not there.
#include "api/artwork.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/xml.h"
#include "support/checks.h"
#include "support/in_process_app.h"
#include "support/media.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using testing::is_jpeg;
using testing::media_fixtures;

class ShowPoster : public ::testing::Test, protected testing::InProcessApp {
protected:
    ShowPoster() { fs::copy_file(media_fixtures().mkv_two_audio, media / "episode.mkv"); }

    int64_t add_episode(const std::string& show, std::optional<int64_t> season, std::optional<int64_t> episode,
                        const std::string& rel_path, std::optional<int64_t> show_tmdb_id = std::nullopt) {
        catalogue::MediaItem item;
        item.media_type = "episode";
        item.parsed_title = show;
        item.season = season;
        item.episode = episode;
        item.rel_path = rel_path;
        item.show_tmdb_id = show_tmdb_id;
        return add_item(std::move(item));
    }

    static std::string title_of_card(const testing::InProcessAnswer& answer) {
        const auto document = xml::Document::parse(answer.body);  // throws when not well-formed
        const auto title = document.root().child("title");
        return title ? title->text() : std::string();
    }
};

TEST_F(ShowPoster, IsAFrameOfTheFirstEpisodeByPosition) {
    for (const char* name : {"s02e01.mkv", "s01e02.mkv", "s01e01.mkv", "s00e01.mkv", "extra.mkv"})
        fs::copy_file(media / "episode.mkv", media / name);
    // Added out of order: the poster follows season and episode numbers, not the order of the catalogue, and a
    // special or an episode of unknown place comes after the regular ones.
    const int64_t special = add_episode("Test Show", 0, 1, "s00e01.mkv");
    const int64_t unplaced = add_episode("Test Show", std::nullopt, std::nullopt, "extra.mkv");
    const int64_t later = add_episode("Test Show", 2, 1, "s02e01.mkv");
    const int64_t second = add_episode("Test Show", 1, 2, "s01e02.mkv");
    const int64_t first = add_episode("Test Show", 1, 1, "s01e01.mkv");
    const auto a = get("/api/library/shows/name:Test Show/poster", {{"w", "160"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "image/jpeg");
    EXPECT_EQ(a.cache_control, "public, max-age=86400");
    EXPECT_TRUE(is_jpeg(a.body));
    // The frame is the first episode's, kept in the thumbnail cache with the others (its length unknown: 30 s is past
    // its end, so its first frame).
    EXPECT_TRUE(fs::exists(data / "thumbs" / std::to_string(first) / "0_160.jpg"));
    EXPECT_FALSE(fs::exists(data / "thumbs" / std::to_string(second)));
    for (const int64_t other : {later, special, unplaced})
        EXPECT_FALSE(fs::exists(data / "thumbs" / std::to_string(other)));
    // A show named by its TMDB id, at the default width.
    const int64_t numbered = add_episode("Other", 1, 1, "episode.mkv", 4242);
    const auto b = get("/api/library/shows/4242/poster");
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_TRUE(is_jpeg(b.body));
    EXPECT_TRUE(fs::exists(data / "thumbs" / std::to_string(numbered) / "0_480.jpg"));
}

TEST_F(ShowPoster, IsATitleCardWhenNoFrameCanBeHad) {
    const std::string title = "Tom & Jerry <\"Classics\">";
    struct Case {
        const char* name;
        std::string show;
        std::string rel_path;
        std::optional<std::string> stream_url;
    };
    const Case cases[] = {
        {"the file is missing", title, "missing.mkv", std::nullopt},
        {"the file is no video", "Notes", "notes.mkv", std::nullopt},
        // Not even tried: the stored URL would fail, but a card is what a media-server item gets.
        {"a media-server item", "Remote", "remote", "http://127.0.0.1:9/stream"},
    };
    std::ofstream(media / "notes.mkv") << "not a video";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue::MediaItem item;
        item.media_type = "episode";
        item.parsed_title = c.show;
        item.season = item.episode = 1;
        item.rel_path = c.rel_path;
        item.stream_url = c.stream_url;
        const int64_t id = add_item(std::move(item));
        const auto a = get("/api/library/shows/name:" + c.show + "/poster");
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.content_type, "image/svg+xml");
        EXPECT_EQ(a.cache_control, "public, max-age=3600");
        EXPECT_EQ(a.headers.value("Content-Security-Policy"), "default-src 'none'");
        EXPECT_EQ(title_of_card(a), c.show);
        EXPECT_FALSE(fs::exists(data / "thumbs" / std::to_string(id) / "0_480.jpg"));
    }
}

TEST_F(ShowPoster, WithoutFfmpegIsACardThatIsAskedForAgain) {
    settings.ffmpeg_bin = (data / "no-ffmpeg").string();
    add_episode("Test Show", 1, 1, "episode.mkv");
    const auto a = get("/api/library/shows/name:test show/poster");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "image/svg+xml");
    // Once ffmpeg is there, the frame comes in place of the card.
    EXPECT_EQ(a.cache_control, "no-cache");
    EXPECT_EQ(title_of_card(a), "Test Show");
}

TEST_F(ShowPoster, ShowsThatAreNotThere) {
    add_episode("Test Show", 1, 1, "episode.mkv", 7);
    struct Case {
        std::string path;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"/api/library/shows/name:no such show/poster", 404, "show not found"},
        {"/api/library/shows/8/poster", 404, "show not found"},
        {"/api/library/shows/99999999999999999999/poster", 404, "show not found"},
        {"/api/library/shows/7x/poster", 400, "invalid show key"},
        {"/api/library/shows/7/posters", 404, "Not Found"},
        {"/api/library/shows/poster", 404, "Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = get(c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.json()["detail"], c.detail);
    }
    EXPECT_EQ(get("/api/library/shows/7/poster", {{"w", "641"}}).status, 422);
}

}  // namespace
}  // namespace vidloom::api
