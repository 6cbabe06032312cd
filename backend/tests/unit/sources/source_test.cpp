// The folder walk the remote adapters share, over a tree in memory.
#include "sources/source.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sources/ftp.h"
#include "sources/nfs.h"
#include "sources/sftp.h"
#include "sources/smb.h"
#include "sources/webdav.h"
#include "support/checks.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

// Folder → its listing; a folder missing from the map cannot be listed.
using Tree = std::map<std::string, std::vector<ListedEntry>>;

struct Walked {
    std::vector<std::string> listed;  // folders in the order they were asked for
    std::vector<std::string> files;   // in the order they were visited
    std::vector<SkippedFolder> skipped;
};

// Fills `out` as the walk goes, so what happened before a failure is kept.
void walk(const Tree& tree, Walked& out) {
    out.skipped = walk_tree(
        [&](const std::string& dir) {
            out.listed.push_back(dir);
            const auto found = tree.find(dir);
            if (found == tree.end()) throw IoError("cannot list /" + dir);
            return found->second;
        },
        [&](const RemoteFile& file) { out.files.push_back(file.rel_path + ":" + std::to_string(file.size)); });
}

TEST(WalkTree, FilesComeBeforeSubFoldersAndAnUnlistableSubFolderIsReportedNotPassedOver) {
    const Tree tree = {
        {"", {{"A", true, 0}, {"top.mkv", false, 5}, {"B", true, 0}, {"Gone", true, 0}}},
        {"A", {{"A/a.mkv", false, 1}, {"A/Deep", true, 0}}},
        {"A/Deep", {{"A/Deep/d.mkv", false, 2}}},
        {"B", {}},
    };
    Walked walked;
    walk(tree, walked);
    // Depth first, the last listed sub-folder first.
    EXPECT_EQ(walked.listed, (std::vector<std::string>{"", "Gone", "B", "A", "A/Deep"}));
    EXPECT_EQ(walked.files, (std::vector<std::string>{"top.mkv:5", "A/a.mkv:1", "A/Deep/d.mkv:2"}));
    ASSERT_EQ(walked.skipped.size(), 1u);
    EXPECT_EQ(walked.skipped[0].rel_path, "Gone");
    EXPECT_EQ(walked.skipped[0].reason, "cannot list /Gone");
}

TEST(WalkTree, ARootThatCannotBeListedFailsTheWalk) {
    Walked walked;
    try {
        walk(Tree{{"A", {{"A/a.mkv", false, 1}}}}, walked);
        ADD_FAILURE() << "the walk did not fail";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "cannot list /");
    }
    // Nothing below an unlistable root is tried: the walk is not an empty source.
    EXPECT_EQ(walked.listed, std::vector<std::string>{""});
    EXPECT_TRUE(walked.files.empty());
}

TEST(JoinBelowRoot, OuterSlashesGoAndWaysOutAreAPermissionError) {
    EXPECT_EQ(join_below_root("media", "/a//./b.mkv/"), "media/a/b.mkv");
    EXPECT_EQ(join_below_root("", "/"), "");
    for (const std::string& path :
         std::vector<std::string>{"/../x", "a/../b", "..\\x", "\\\\server\\share", std::string("a\0b", 3)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(vidloom::testing::error_of<PermissionError>([&] { join_below_root("media", path); }),
                  "path escapes source root");
    }
}

// The remote adapters and the NFS sub-folder read paths by the one rule: they join what it accepts alike and refuse
// what it refuses with the same message.
TEST(JoinBelowRoot, EveryRemoteAdapterFollowsTheOneRule) {
    vidloom::testing::TempDir data;
    FtpSource ftp({.host = "127.0.0.1", .root = "media"});
    SftpOptions sftp_options;
    sftp_options.host = "127.0.0.1";
    sftp_options.root = "/srv/media";
    SftpSource sftp(sftp_options);
    WebDavSource webdav({.base_url = "http://127.0.0.1/dav", .root = "media"});

    const std::string given = "/a//./b c.mkv/";
    EXPECT_EQ(ftp.abs(given), "/media/a/b c.mkv");
    EXPECT_EQ(sftp.abs(given), "/srv/media/a/b c.mkv");
    EXPECT_EQ(webdav.url(given), "http://127.0.0.1/dav/media/a/b%20c.mkv");
    EXPECT_EQ(smb_unc("nas", "share", "media", given), "\\\\nas\\share\\media\\a\\b c.mkv");

    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> adapters = {
        {"ftp", [&](const std::string& path) { ftp.abs(path); }},
        {"sftp", [&](const std::string& path) { sftp.abs(path); }},
        {"webdav", [&](const std::string& path) { webdav.url(path); }},
        {"smb", [](const std::string& path) { smb_unc("nas", "share", "media", path); }},
        {"nfs sub-folder",
         [&](const std::string& path) {
             NfsSource({"nas", "/x", path, ""}, data / "mounts");
         }},
    };
    for (const char* path :
         {"..", "../x.mkv", "a/../b.mkv", "a/..", "/../x", "..\\x", "a\\..\\..\\x", "\\\\server\\share\\x", "\\x"}) {
        for (const auto& [name, use] : adapters) {
            SCOPED_TRACE(std::string(name) + ": " + path);
            EXPECT_EQ(vidloom::testing::error_of<PermissionError>([&] { use(path); }), "path escapes source root");
        }
    }
}

}  // namespace
}  // namespace vidloom::sources
