#include "sources/local.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/unique_fd.h"
#include "support/checks.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::TempDir;

// Collects every file the walk reports, in callback order, and ignores the list of skipped
// folders.
std::vector<RemoteFile> walk(LocalSource& source) {
    std::vector<RemoteFile> out;
    source.iter_files([&](const RemoteFile& f) { out.push_back(f); });
    return out;
}

// A chain of folders under `top` whose full path is longer than the system allows, with a video at the
// bottom. Built and removed through descriptors, one level at a time, as no whole path would do.
class TooDeep {
public:
    // Each pass adds one NAME and a slash to the running length and stops once that passes
    // PATH_MAX. Each step creates and opens the next folder relative to the last, then closes the
    // parent, so no call needs the full path. With PATH_MAX at 4096 and a short temp path, this
    // makes about twenty levels.
    explicit TooDeep(const fs::path& top) : top_(top) {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (size_t length = top.string().size(); length <= PATH_MAX; length += NAME.size() + 1) {
            ::mkdirat(fd, NAME.c_str(), 0755);
            const int next = ::openat(fd, NAME.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            ++levels_;
        }
        ::close(::openat(fd, "Bottom.2001.mkv", O_WRONLY | O_CREAT, 0644));
        ::close(fd);
    }
    // Reopens the top folder and descends by descriptor, removing the video at the bottom and then
    // each folder on the way back up.
    ~TooDeep() { remove(::open(top_.c_str(), O_RDONLY | O_DIRECTORY), levels_); }

    // 200 characters keeps each name under the usual 255-byte limit for one name while making each
    // level long.
    static inline const std::string NAME = std::string(200, 'd');

private:
    // The child is opened and emptied by the recursive call before unlinkat removes it. levels
    // counts down to the folder that holds the video.
    static void remove(int fd, int levels) {
        if (levels == 0) {
            ::unlinkat(fd, "Bottom.2001.mkv", 0);
        } else {
            remove(::openat(fd, NAME.c_str(), O_RDONLY | O_DIRECTORY), levels - 1);
            ::unlinkat(fd, NAME.c_str(), AT_REMOVEDIR);
        }
        ::close(fd);
    }
    fs::path top_;
    int levels_ = 0;
};

std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel_path);
    return out;
}

using vidloom::testing::error_of;

// Kept: video extensions in any case, hidden files, and a symlink to a file, whose size is the
// target's 5 bytes. Skipped: non-video names, hidden folders and node_modules. A symlinked folder
// is skipped, but the folder it points to is still found under its own name.
TEST(LocalSource, WalkKeepsVideosAndSkipsIgnoredAndHiddenFolders) {
    TempDir dir;
    dir.write("Film.MKV", "12345");
    dir.write("notes.txt");
    dir.write(".hidden/a.mp4");
    dir.write("node_modules/b.mp4");
    dir.write("sub/c.m2ts", "abc");
    dir.write("sub/d.part");
    dir.write(".mkv");              // no extension: the dot is the first character
    dir.write("trailing.");         // no extension: the dot is the last character
    dir.write(".secret.mp4", "x");  // hidden files are kept
    dir.write("Library/e.mkv");     // an ignored name, case-sensitive
    dir.write("library/f.mkv");
    fs::create_directories(dir / "outside");
    dir.write("outside/g.mkv");
    fs::create_directory_symlink(dir / "outside", dir / "sub" / "linked");  // not followed
    fs::create_symlink(dir / "Film.MKV", dir / "sub" / "alias.mp4");        // followed for the size

    LocalSource source(dir.path().string());
    auto files = walk(source);
    auto names = paths(files);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{".secret.mp4", "Film.MKV", "library/f.mkv", "outside/g.mkv",
                                                "sub/alias.mp4", "sub/c.m2ts"}));
    // Top-down: the root's own files come before anything in a folder.
    const auto first_nested =
        std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.find('/') != std::string::npos; });
    EXPECT_TRUE(
        std::all_of(first_nested, names.end(), [](const std::string& n) { return n.find('/') != std::string::npos; }));
    for (const auto& f : files) {
        if (f.rel_path == "Film.MKV" || f.rel_path == "sub/alias.mp4") {
            EXPECT_EQ(f.size, 5);
        } else if (f.rel_path == "sub/c.m2ts") {
            EXPECT_EQ(f.size, 3);
        }
    }
}

// A folder that cannot be opened and one whose path is too long both land in the returned skipped
// list with the system's error text. Nothing beneath them is walked, so C.2003 inside Locked is
// missing too.
TEST(LocalSource, FoldersThatCannotBeListedAreReportedNotPassedOver) {
    TempDir dir;
    dir.write("Films/A.2001.mkv");
    dir.write("Locked/B.2002.mkv");
    dir.write("Locked/Inner/C.2003.mkv");
    dir.write("Open/D.2004.mkv");
    fs::create_directories(dir / "Deep");
    TooDeep deep(dir / "Deep");

    LocalSource source(dir.path().string());
    const vidloom::testing::UnreadableFolder locked(dir / "Locked");
    const vidloom::testing::WithoutFileAccessOverride as_an_ordinary_user;
    std::vector<RemoteFile> files;
    const auto skipped = source.iter_files([&](const RemoteFile& f) { files.push_back(f); });

    auto names = paths(files);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Films/A.2001.mkv", "Open/D.2004.mkv"}));
    ASSERT_EQ(skipped.size(), 2u);
    // Finds the skipped entry whose path starts with the prefix. The deep folder is reported at
    // whichever level first fails, so its exact name is not fixed.
    const auto find = [&](const std::string& prefix) {
        return std::find_if(skipped.begin(), skipped.end(),
                            [&](const SkippedFolder& s) { return s.rel_path.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(find("Locked"), skipped.end());
    EXPECT_EQ(find("Locked")->rel_path, "Locked");
    EXPECT_EQ(find("Locked")->reason, "Permission denied");
    ASSERT_NE(find("Deep/" + TooDeep::NAME), skipped.end());
    EXPECT_EQ(find("Deep/")->reason, "File name too long");
    // The reported folder's full path is at least PATH_MAX long, so the walk stopped where the
    // path no longer fits.
    EXPECT_GE((dir / find("Deep/")->rel_path).string().size(), size_t{PATH_MAX});
}

// A source at "/" meets /proc and /sys: the kernel's own trees are told apart from ordinary folders and not
// walked, instead of thousands of their folders being reported unreadable.
TEST(LocalSource, TheKernelsOwnTreesAreNotWalked) {
    TempDir dir;
    struct Case {
        std::string path;
        bool pseudo;
    };
    // /proc and /sys are recognised from an open descriptor and the temp folder is not. A source
    // rooted at /proc then yields neither files nor skipped folders.
    for (const Case& c : {Case{"/proc", true}, Case{"/sys", true}, Case{dir.path().string(), false}}) {
        SCOPED_TRACE(c.path);
        core::UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(is_pseudo_filesystem(fd.get()), c.pseudo);
    }
    LocalSource proc("/proc");
    size_t files = 0;
    const auto skipped = proc.iter_files([&](const RemoteFile&) { ++files; });
    EXPECT_EQ(files, 0u);
    EXPECT_TRUE(skipped.empty());
}

// A root that is a file or is missing fails both the walk and test() with the path in the message.
// The missing root fails before any callback runs, and a good root's test() reports OK with the
// path.
TEST(LocalSource, RootThatIsAFileOrMissingFails) {
    TempDir dir;
    const fs::path file = dir.write("plain.mkv");
    LocalSource on_file(file.string());
    EXPECT_EQ(error_of([&] { walk(on_file); }), "not a directory: " + file.string());
    EXPECT_EQ(error_of([&] { on_file.test(); }), "not a directory: " + file.string());

    LocalSource missing((dir / "gone").string());
    int visited = 0;
    EXPECT_EQ(error_of([&] { missing.iter_files([&](const RemoteFile&) { ++visited; }); }),
              "path does not exist: " + (dir / "gone").string());
    EXPECT_EQ(visited, 0);
    EXPECT_THROW(missing.test(), IoError);

    LocalSource good(dir.path().string());
    EXPECT_EQ(good.test(), "OK — " + dir.path().string());
}

// The root is made weakly canonical at construction: ".." and "." are resolved, and "~" becomes
// the HOME folder.
TEST(LocalSource, RootIsCanonicalAndHomeExpanded) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    LocalSource dotted((dir / "a" / "b" / ".." / ".").string());
    EXPECT_EQ(dotted.root(), dir / "a");
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(LocalSource("~").root(), fs::weakly_canonical(home));
}

// The rules a folder meets before it becomes a source: an absolute path ("~" counts) of a folder that is there.
TEST(LocalFolderProblem, AsksForAnAbsolutePathToAFolderThatIsThere) {
    TempDir dir;
    dir.write("film.mkv", "x");
    vidloom::testing::ScopedEnv env;
    env.set("HOME", dir.path().string());
    fs::create_directory(dir / "sub");
    struct Case {
        std::string path;
        std::optional<std::string> problem;
    };
    // "~" counts as absolute only for the current user's home, here pointed at the temp folder,
    // while "~nobody" is rejected as relative. An empty path gets its own message. A path running
    // through a file is reported as not existing.
    const std::vector<Case> cases = {
        {dir.path().string(), std::nullopt},
        {(dir / "sub" / "..").string(), std::nullopt},
        {"~", std::nullopt},
        {"~/sub", std::nullopt},
        {"~nobody/sub", "path must be absolute: ~nobody/sub"},
        {"sub", "path must be absolute: sub"},
        {"", "path is required: give the folder's absolute path"},
        {"~/gone", "path does not exist: ~/gone"},
        {(dir / "film.mkv").string(), "not a directory: " + (dir / "film.mkv").string()},
        {(dir / "film.mkv" / "x").string(), "path does not exist: " + (dir / "film.mkv" / "x").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(local_folder_problem(c.path), c.problem);
    }
}

// Escapes by "..", by an absolute path outside, by a symlink pointing out, or with an embedded NUL
// kept by an explicit 14-byte length are all refused. films2, next to films, catches a check that
// compares only string prefixes.
TEST(LocalSource, ResolveNeverLeavesTheRoot) {
    TempDir dir;
    const fs::path root = dir / "films";
    fs::create_directories(root / "sub");
    fs::create_directories(dir / "films2");
    dir.write("films2/x.mp4");
    dir.write("outside.mp4");
    fs::create_symlink(dir / "outside.mp4", root / "link.mp4");
    LocalSource source(root.string());

    for (const std::string& escape :
         std::vector<std::string>{"../outside.mp4", "../films2/x.mp4", "/etc/passwd", "sub/../../outside.mp4",
                                  "link.mp4", std::string("a.mkv\0/../../x", 14), "sub/../../films2/x.mp4"}) {
        SCOPED_TRACE(escape);
        EXPECT_EQ(error_of([&] { source.resolve(escape); }), "path escapes source root");
        EXPECT_THROW(source.open(escape), PermissionError);
    }
    // A path that stays inside after normalisation is allowed, an empty path is the root itself,
    // and an absolute path inside the root is accepted.
    EXPECT_EQ(source.resolve("sub/../a.mkv"), root / "a.mkv");
    EXPECT_EQ(source.resolve(""), root);
    EXPECT_EQ(source.resolve((root / "sub").string()), root / "sub");  // absolute but inside
}

// While only name.part exists, size and local_path use it in place of name, and once the real file
// appears it wins. local_path for a file with neither gives the plain path without failing. size
// and open throw IoError there, and open throws IoError on a folder too.
TEST(LocalSource, PartFileStandsInWhileDownloading) {
    TempDir dir;
    dir.write("show/e01.mkv.part", std::string(1234, 'p'));
    LocalSource source(dir.path().string());
    EXPECT_EQ(source.size("show/e01.mkv"), 1234);
    EXPECT_EQ(source.local_path("show/e01.mkv"), (dir / "show" / "e01.mkv.part").string());
    dir.write("show/e01.mkv", "done");
    EXPECT_EQ(source.size("show/e01.mkv"), 4);
    EXPECT_EQ(source.local_path("missing.mkv"), (dir / "missing.mkv").string());

    // A ".part" stand-in that links out of the root is refused like any escape.
    TempDir outside;
    const auto secret = outside.write("secret.txt", "private");
    fs::create_symlink(secret, dir / "show" / "e02.mkv.part");
    EXPECT_THROW(source.open("show/e02.mkv"), PermissionError);
    EXPECT_THROW(source.size("show/e02.mkv"), PermissionError);
    EXPECT_THROW(source.local_path("show/e02.mkv"), PermissionError);
    EXPECT_THROW(source.size("missing.mkv"), IoError);
    EXPECT_THROW(source.open("missing.mkv"), IoError);
    EXPECT_THROW(source.open("show"), IoError);
}

// siblings lists the files in the given file's folder by bare name, including symlinks to files
// but not subfolders. A missing folder gives an empty list, and an escaping path still throws.
TEST(LocalSource, SiblingsAreRegularFilesOfTheFolder) {
    TempDir dir;
    dir.write("movie.mkv");
    dir.write("movie.en.srt");
    dir.write("sub/inner.srt");
    fs::create_symlink(dir / "movie.en.srt", dir / "linked.srt");
    LocalSource source(dir.path().string());
    auto names = source.siblings("movie.mkv");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"linked.srt", "movie.en.srt", "movie.mkv"}));
    EXPECT_EQ(source.siblings("sub/inner.srt"), (std::vector<std::string>{"inner.srt"}));
    EXPECT_TRUE(source.siblings("nowhere/x.mkv").empty());
    EXPECT_THROW(source.siblings("../x.mkv"), PermissionError);
}

// Traced positions: seeking to 4 and reading 3 leaves 7; 2 before the end is 8; reading at the end
// returns empty. From 10, moving back 9 gives 1. After close, native_fd is -1 and a read throws.
TEST(LocalSource, StreamReadsSeeksAndCloses) {
    TempDir dir;
    dir.write("f.mp4", "0123456789");
    LocalSource source(dir.path().string());
    auto stream = source.open("f.mp4");
    EXPECT_GE(stream->native_fd(), 0);
    EXPECT_EQ(stream->seek(4), 4);
    EXPECT_EQ(stream->read(3), "456");
    EXPECT_EQ(stream->tell(), 7);
    EXPECT_EQ(stream->seek(-2, ByteStream::Origin::End), 8);
    EXPECT_EQ(stream->read_all(), "89");
    EXPECT_EQ(stream->read(10), "");
    EXPECT_EQ(stream->seek(-9, ByteStream::Origin::Current), 1);
    EXPECT_EQ(stream->read(2), "12");
    stream->close();
    EXPECT_EQ(stream->native_fd(), -1);
    EXPECT_THROW(stream->read(1), IoError);
}

// The extension is lowercased and taken from the last dot. A dot that is the first or last
// character gives none.
TEST(VideoExtension, FollowsTheDotRule) {
    const std::pair<const char*, const char*> cases[] = {{"Film.MKV", ".mkv"}, {".mkv", ""},  {"name.", ""},
                                                         {"a.b.Mp4", ".mp4"},  {"noext", ""}, {".x.avi", ".avi"}};
    for (const auto& [name, ext] : cases) EXPECT_EQ(video_extension(name), ext) << name;
}

}  // namespace
}  // namespace vidloom::sources
