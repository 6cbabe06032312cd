/*
 * Tests the NFS helpers that turn settings into names: nfs_export normalises an export path,
 * nfs_mount_name derives a mount folder name from host and export, and NfsSource combines both
 * under the mounts folder it is given. The tests also check which settings the constructor refuses
 * and how mount_listing_has reads the text of a mount listing.
 */
#include "sources/nfs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

TEST(NfsNames, ExportsAndMountPoints) {
    // Each pair is an input and its expected form: one leading slash, no trailing or doubled
    // slashes, and "/" for an empty export; spaces and shell characters are kept as they are.
    const std::pair<const char*, const char*> exports[] = {
        {"volume1/video/", "/volume1/video"},
        {"/volume1/video", "/volume1/video"},
        {"//srv//", "/srv"},
        {"", "/"},
        {"/", "/"},
        {"a b/$(x)", "/a b/$(x)"},
    };
    for (const auto& [given, normalised] : exports) EXPECT_EQ(nfs_export(given), normalised) << given;

    // The export's slashes become underscores after the host, so "/" leaves a lone trailing
    // underscore, as in "nas_".
    EXPECT_EQ(nfs_mount_name("nas", "/volume1/video"), "nas_volume1_video");
    EXPECT_EQ(nfs_mount_name("nas", "/"), "nas_");
    EXPECT_EQ(nfs_mount_name("10.0.0.2", "/a/b/c"), "10.0.0.2_a_b_c");

    vidloom::testing::TempDir data;
    // The fields are host, export, sub-folder and options; the sub-folder plays no part in the
    // mount point, and empty options fall back to "ro,soft,intr".
    NfsSource source({"nas", "volume1/video/", "/Films/", ""}, data / "mounts");
    EXPECT_EQ(source.mount_point(), data / "mounts/nas_volume1_video");
    EXPECT_EQ(source.export_path(), "/volume1/video");
    EXPECT_EQ(source.options(), "ro,soft,intr");
    EXPECT_EQ(NfsSource({"nas", "", "", "rw,hard"}, data / "mounts").mount_point(), data / "mounts/nas_");
    EXPECT_EQ(NfsSource({"nas", "", "", "rw,hard"}, data / "mounts").options(), "rw,hard");
}

TEST(NfsNames, SettingsThatWouldLeaveTheirPlaceAreRefused) {
    vidloom::testing::TempDir data;
    // A host that begins with a dash or holds a path, and an empty mounts folder, are
    // SourceErrors; a sub-folder that climbs out is a PermissionError.
    EXPECT_THROW(NfsSource({"-oexec", "/x", "", ""}, data.path()), SourceError);
    EXPECT_THROW(NfsSource({"../../etc", "/x", "", ""}, data.path()), SourceError);
    EXPECT_THROW(NfsSource({"nas", "/x", "a/../../..", ""}, data.path()), PermissionError);
    EXPECT_THROW(NfsSource({"nas", "/x", "", ""}, ""), SourceError);
}

// What `mount` prints on the systems the server runs on.
TEST(NfsMountListing, ExactMountPointsOnly) {
    const std::string linux_listing =
        "/dev/vda on / type ext4 (rw,relatime)\n"
        "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)\n"
        "nas:/volume1/video/tv on /data/mounts/nas_volume1_video_tv type nfs4 (ro,relatime,vers=4.2,soft)\n"
        "/dev/vda on /data/mounts/with space type ext4 (rw,relatime)\n"
        "nas:/music on /data/mounts/nas_music type nfs (ro,soft,intr)";
    const std::string mac_listing =
        "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
        "nas:/volume1/video on /Users/me/data/mounts/nas_volume1_video (nfs, nodev, nosuid, read-only)\n";
    struct Case {
        const std::string* listing;
        const char* mount_point;
        bool mounted;
    };
    // A mount point counts only when it is the whole path after "on": a prefix of a mounted path,
    // a longer mounted path and the export on the left all miss.
    const Case cases[] = {
        {&linux_listing, "/data/mounts/nas_volume1_video_tv", true},
        {&linux_listing, "/data/mounts/nas_volume1_video", false},  // only a longer path is mounted
        {&linux_listing, "/data/mounts/nas_music", true},           // last line, no newline after it
        {&linux_listing, "/data/mounts/with space", true},
        {&linux_listing, "/data/mounts/with", false},
        {&linux_listing, "/volume1/video/tv", false},  // the export, not a mount point
        {&linux_listing, "/", true},
        {&mac_listing, "/Users/me/data/mounts/nas_volume1_video", true},
        {&mac_listing, "/Users/me/data/mounts/nas_volume1", false},
        {&mac_listing, "/Users/me/data", false},
    };
    for (const Case& c : cases) EXPECT_EQ(mount_listing_has(*c.listing, c.mount_point), c.mounted) << c.mount_point;
    EXPECT_FALSE(mount_listing_has("", "/data/mounts/x"));
}

}  // namespace
}  // namespace vidloom::sources
