/*
 * Unit tests for choosing a thumbnail input: own_stream_url builds the server's own stream address
 * for an item, and thumb_input prefers the item's stream_url, then the source's local path, then
 * that own stream URL. TempDir supplies a real directory for the LocalSource.
 */
#include "api/thumb.h"

#include <gtest/gtest.h>

#include "sources/local.h"
#include "support/temp_dir.h"

namespace vidloom::api {
namespace {

TEST(ThumbInput, OwnStreamUrlUsesTheConnectionsLocalEnd) {
    // IPv6 addresses are bracketed, and the % of a zone id is written as %25, so ::1%lo becomes
    // [::1%25lo].
    EXPECT_EQ(own_stream_url("127.0.0.1", 8789, 12), "http://127.0.0.1:8789/api/stream/12");
    EXPECT_EQ(own_stream_url("::1", 8789, 3), "http://[::1]:8789/api/stream/3");
    EXPECT_EQ(own_stream_url("::ffff:127.0.0.1", 9, 3), "http://[::ffff:127.0.0.1]:9/api/stream/3");
    EXPECT_EQ(own_stream_url("::1%lo", 9, 3), "http://[::1%25lo]:9/api/stream/3");
}

// Returns no local path for any file, so the source can be reached only through the stream.
class NoLocalPath : public sources::LocalSource {
public:
    using LocalSource::LocalSource;
    std::optional<std::string> local_path(const std::string&) override { return std::nullopt; }
};

TEST(ThumbInput, StreamUrlThenLocalPathThenOwnStream) {
    testing::TempDir media;
    sources::LocalSource local(media.path().string());
    NoLocalPath remote(media.path().string());
    catalogue::MediaItem item;
    item.id = 3;
    item.rel_path = "a/film.mkv";
    const std::string own = "http://127.0.0.1:1/api/stream/3";

    // A local source yields a file path with is_url false, while a source without a local path, or
    // no source at all, falls back to the own stream URL.
    auto input = thumb_input(item, &local, own);
    EXPECT_EQ(input.input, (media.path() / "a/film.mkv").string());
    EXPECT_FALSE(input.is_url);
    input = thumb_input(item, &remote, own);
    EXPECT_EQ(input.input, own);
    EXPECT_TRUE(input.is_url);
    input = thumb_input(item, nullptr, own);
    EXPECT_EQ(input.input, own);

    // A stored stream_url takes priority over a local file.
    item.stream_url = "http://127.0.0.1:8096/Videos/x/stream?static=true";
    input = thumb_input(item, &local, own);
    EXPECT_EQ(input.input, *item.stream_url);
    EXPECT_TRUE(input.is_url);

    // A path that leaves the source's root has no local path either.
    item.stream_url.reset();
    item.rel_path = "../../etc/passwd";
    input = thumb_input(item, &local, own);
    EXPECT_EQ(input.input, own);
}

}  // namespace
}  // namespace vidloom::api
