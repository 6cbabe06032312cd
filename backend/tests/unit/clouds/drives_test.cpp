/*
 * Tests the pure helpers behind cloud drives. They turn drive names into slugs, clean user-given
 * subfolders so they stay inside the drive, and build the addition payload. They also pair bridge
 * mounts with the WebDAV catalogue sources that point at them.
 */
#include "clouds/drives.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vidloom::clouds {
namespace {

using nlohmann::json;

// The slug lowercases ASCII letters and keeps digits. Every other run of characters, non-ASCII
// included, collapses to one '-', trimmed from both ends. "drive" is used when nothing remains.
// For example, "Été 2024" drops É and é, leaving "t-2024". The 10 KiB case shows no length cap.
TEST(Drives, SlugOfNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Google Drive!", "my-google-drive"},
        {"  Films  ", "films"},
        {"阿里云盘", "drive"},
        {"", "drive"},
        {"   ", "drive"},
        {"../../etc/passwd", "etc-passwd"},
        {"//..//", "drive"},
        {"Été 2024", "t-2024"},
        {"a__b--c", "a-b-c"},
        {"115 网盘", "115"},
        {std::string(10 * 1024, 'A'), std::string(10 * 1024, 'a')},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_EQ(slug(name), expected);
    }
}

// Empty strings and nulls are dropped, but 0 and false are kept. root_folder_id is present in
// every result, empty when not given.
TEST(Drives, AdditionDropsEmptyValuesAndAlwaysNamesTheRootFolder) {
    EXPECT_EQ(drive_addition(json::object()), json({{"root_folder_id", ""}}));
    EXPECT_EQ(
        drive_addition(json{{"refresh_token", "r"}, {"region", ""}, {"bucket", nullptr}, {"port", 0}, {"tls", false}}),
        json({{"refresh_token", "r"}, {"port", 0}, {"tls", false}, {"root_folder_id", ""}}));
    EXPECT_EQ(drive_addition(json{{"root_folder_id", "abc"}}), json({{"root_folder_id", "abc"}}));
    // An empty root folder given by the user is dropped and put back empty: the key is always sent.
    EXPECT_EQ(drive_addition(json{{"root_folder_id", ""}}), json({{"root_folder_id", ""}}));
}

// Leading, trailing and doubled slashes are removed. Any "." or ".." segment, backslash path, NUL
// or newline gives nullopt. Names that merely start or end with dots, like "..hidden", are kept.
TEST(Drives, SubfoldersStayInsideTheDrive) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"/", ""},
        {"/Movies/", "Movies"},
        {"Movies//HD", "Movies/HD"},
        {"Films 2024/Été", "Films 2024/Été"},
        {"..", std::nullopt},
        {"Movies/../../other-drive", std::nullopt},
        {"./Movies", std::nullopt},
        {"a\\..\\b", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"line\nbreak", std::nullopt},
        {"..hidden/x..", "..hidden/x.."},
    };
    for (const auto& [subfolder, expected] : cases) {
        SCOPED_TRACE(subfolder);
        EXPECT_EQ(clean_subfolder(subfolder), expected);
    }
    // The mount path loses its leading slash, and an empty subfolder adds nothing.
    EXPECT_EQ(drive_source_path("/my-drive", "Movies"), "my-drive/Movies");
    EXPECT_EQ(drive_source_path("/my-drive", ""), "my-drive");
}

// The default URL matches the bridge URL passed to pair_drives and sources_of_mount.
catalogue::Source webdav(int64_t id, std::string path, std::string url = "http://127.0.0.1:5244/dav") {
    catalogue::Source s;
    s.id = id;
    s.name = "source " + std::to_string(id);
    s.kind = "webdav";
    s.path = std::move(path);
    s.url = std::move(url);
    return s;
}

// One entry per mount, in mount order. A mount pairs with a WebDAV source on the bridge URL whose
// slash-trimmed path equals the mount path. A trailing slash on either URL does not matter. Among
// several such sources the highest id wins, so 7 beats 4. Subfolder sources, another server's
// source and local sources stay unpaired, and a mount without a status reports null.
TEST(Drives, MountsPairWithTheBridgeSourceOfTheSamePath) {
    const json mounts = json::array({
        {{"id", 1}, {"mount_path", "/my-drive"}, {"driver", "GoogleDrive"}, {"status", "work"}},
        {{"id", 2}, {"mount_path", "/other"}, {"driver", "S3"}, {"status", "failed: bad key"}},
        {{"id", 3}, {"mount_path", "/nas"}, {"driver", "WebDav"}},
    });
    catalogue::Source local = webdav(9, "my-drive");
    local.kind = "local";
    const std::vector<catalogue::Source> sources = {
        webdav(4, "/my-drive/"),
        webdav(7, "my-drive"),  // the newer of two on one path wins
        webdav(5, "my-drive/Movies"),
        webdav(6, "other/Movies"),                                 // a subfolder does not pair
        webdav(8, "nas", "http://127.0.0.1:8080/remote.php/dav"),  // another WebDAV server with the same path
        local,
    };
    const auto entries = pair_drives(mounts, sources, "http://127.0.0.1:5244/dav/");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].dump(),
              R"({"mount_id":1,"mount_path":"/my-drive","driver":"GoogleDrive","status":"work","source_id":7,)"
              R"("source_name":"source 7"})");
    EXPECT_EQ(entries[1]["source_id"], nullptr);
    EXPECT_EQ(entries[1]["status"], "failed: bad key");
    EXPECT_EQ(entries[2]["source_id"], nullptr);
    EXPECT_EQ(entries[2]["status"], nullptr);
}

// Returns the bridge WebDAV sources at the mount path or below it, ids 1 and 2. Names that only
// share a prefix ("my-drive-2", "my-drivers") are excluded, as are another server and local
// sources. An empty mount path matches nothing.
TEST(Drives, RemovingAMountTakesItsSourcesAndSubfoldersOnly) {
    catalogue::Source local = webdav(6, "my-drive");
    local.kind = "local";
    const std::vector<catalogue::Source> sources = {
        webdav(1, "my-drive"),
        webdav(2, "/my-drive/Movies/"),
        webdav(3, "my-drive-2"),
        webdav(4, "my-drivers"),
        webdav(5, "my-drive", "http://127.0.0.1:5245/dav"),
        local,
    };
    EXPECT_EQ(sources_of_mount("my-drive", sources, "http://127.0.0.1:5244/dav"), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(sources_of_mount("", sources, "http://127.0.0.1:5244/dav").empty());
}

}  // namespace
}  // namespace vidloom::clouds
