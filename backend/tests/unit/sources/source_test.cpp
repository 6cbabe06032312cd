// The folder walk the remote adapters share, over a tree in memory.
#include "sources/source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vidloom::sources
