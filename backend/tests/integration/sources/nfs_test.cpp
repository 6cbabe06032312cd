// The NFS adapter with a stand-in mount tool first on PATH (this kernel cannot mount NFS): what it runs, when,
// and what it reads once the export is "mounted".
#include "sources/nfs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "sources/factory.h"
#include "support/fake_mount.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::ScopedEnv;
using vidloom::testing::TempDir;

class Nfs : public ::testing::Test {
protected:
    // Copies the fake mount tool's variables (PATH among them) into the process environment, then
    // clears the failure and delay switches so a value left in the outer environment cannot change
    // a test.
    void SetUp() override {
        for (const auto& [name, value] : fake.environment()) env.set(name, value);
        env.unset("FAKE_NFS_FAIL");
        env.unset("FAKE_NFS_DELAY");
        fake.exported().write("Film.MKV", "film bytes");
        fake.exported().write("notes.txt", "");
        fake.exported().write(".hidden/a.mp4", "a");
        fake.exported().write("node_modules/b.mp4", "b");
        fake.exported().write("tv/Show/e01.mkv", "episode one");
        fake.exported().write("tv/Show/e01.en.srt", "1\n");
        fake.exported().write("tv/Show/e02.mkv.part", "downloading");
    }

    std::vector<std::vector<std::string>> mounts() const { return fake.mounts(); }

    std::unique_ptr<NfsSource> source(const std::string& export_path, const std::string& root = "",
                                      const std::string& options = "") const {
        return std::make_unique<NfsSource>(NfsSettings{"nas", export_path, root, options}, data / "mounts", locks);
    }

    // Maps each relative path to its size; emplace keeps the first entry if a path is reported
    // twice.
    static std::map<std::string, int64_t> walk(FileSource& s) {
        std::map<std::string, int64_t> files;
        s.iter_files([&](const RemoteFile& f) { files.emplace(f.rel_path, f.size); });
        return files;
    }

    vidloom::testing::FakeNfsMount fake;
    TempDir data;
    // The server's mount locks, shared by every adapter it builds.
    std::shared_ptr<MountLocks> locks = std::make_shared<MountLocks>();
    ScopedEnv env;
};

TEST_F(Nfs, MountsOnFirstUseThenReadsTheMountLikeALocalFolder) {
    auto nfs = source("volume1/video/");
    // The mount point name is the host and the export joined by underscores, with each slash
    // replaced and the trailing slash dropped: "nas" + "volume1/video/" gives "nas_volume1_video".
    const fs::path point = data.path() / "mounts/nas_volume1_video";
    EXPECT_FALSE(nfs->is_mounted());

    // 10 and 11 are the byte lengths of "film bytes" and "episode one".
    EXPECT_EQ(walk(*nfs), (std::map<std::string, int64_t>{{"Film.MKV", 10}, {"tv/Show/e01.mkv", 11}}));
    ASSERT_EQ(mounts().size(), 1u);
    EXPECT_EQ(mounts()[0], (std::vector<std::string>{"mount", "-t", "nfs", "-o", "ro,soft,intr", "nas:/volume1/video",
                                                     point.string()}));
    EXPECT_TRUE(nfs->is_mounted());

    // Mounted, and remembered: reading files runs no process at all.
    const size_t listed = fake.listings();
    EXPECT_EQ(nfs->size("tv/Show/e01.mkv"), 11);
    EXPECT_EQ(nfs->open("Film.MKV")->read_all(), "film bytes");
    EXPECT_EQ(nfs->local_path("Film.MKV"), (point / "Film.MKV").string());
    EXPECT_EQ(nfs->size("tv/Show/e02.mkv"), 11);  // the ".part" stand-in of a download
    const auto names = nfs->siblings("tv/Show/e01.mkv");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"e01.mkv", "e01.en.srt", "e02.mkv.part"}));
    EXPECT_EQ(fake.listings(), listed);
    EXPECT_EQ(nfs->open("Film.MKV")->native_fd(), -1);  // pulled, never sent from an I/O thread
    EXPECT_EQ(nfs->test(), "mounted nas:/volume1/video — 2 files visible");
    // A path that climbs out of the mount point is refused with PermissionError, while a missing
    // file inside it is an IoError.
    EXPECT_THROW(nfs->open("../nas_other/x.mkv"), PermissionError);
    EXPECT_THROW(nfs->size("missing.mkv"), IoError);
    EXPECT_EQ(mounts().size(), 1u);

    // A new adapter for the same export (after a restart, say) finds the mount again.
    EXPECT_EQ(source("/volume1/video")->size("Film.MKV"), 10);
    EXPECT_EQ(mounts().size(), 1u);

    // Unmounted behind the adapter's back: the next read finds out and mounts again instead of failing.
    fs::remove(fake.table());
    fs::remove_all(point);
    EXPECT_EQ(nfs->size("Film.MKV"), 10);
    EXPECT_EQ(mounts().size(), 2u);
}

TEST_F(Nfs, MountNfsIsPreferredAndALongerMountedPathDoesNotCount) {
    fake.install_mount_nfs();
    // Another export's mount point begins with this one's path.
    fs::create_directories(data.path() / "mounts/nas_volume1_video_tv");
    std::ofstream(fake.table()) << "nas:/volume1/video/tv on " << (data.path() / "mounts/nas_volume1_video_tv").string()
                                << " type nfs (ro)\n";
    auto nfs = source("/volume1/video", "tv", "ro,vers=3");
    EXPECT_EQ(walk(*nfs), (std::map<std::string, int64_t>{{"Show/e01.mkv", 11}}));
    ASSERT_EQ(mounts().size(), 1u);
    // mount_nfs takes no "-t nfs". The options go through exactly as configured.
    EXPECT_EQ(mounts()[0], (std::vector<std::string>{"mount_nfs", "-o", "ro,vers=3", "nas:/volume1/video",
                                                     (data.path() / "mounts/nas_volume1_video").string()}));
    // local_path joins mount point, root folder and relative path, while walked paths are relative
    // to the root.
    EXPECT_EQ(nfs->local_path("Show/e01.mkv"), (data.path() / "mounts/nas_volume1_video/tv/Show/e01.mkv").string());
}

TEST_F(Nfs, ExportsAndOptionsWithShellCharactersAreOneArgumentEach) {
    const std::string odd = "/vol 1/$(touch PWNED); echo `id` > leak";
    // This adapter is built without a shared MountLocks.
    auto nfs = std::make_unique<NfsSource>(NfsSettings{"nas", odd, "", "ro; touch PWNED2"}, data / "mounts");
    EXPECT_EQ(walk(*nfs).size(), 2u);
    ASSERT_EQ(mounts().size(), 1u);
    const std::vector<std::string> argv = mounts()[0];
    // The seven arguments are mount, -t, nfs, -o, the options, the export and the point. No
    // argument was split at spaces or semicolons.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[4], "ro; touch PWNED2");
    EXPECT_EQ(argv[5], "nas:" + odd);
    // Only slashes are replaced in the mount point name. Spaces and shell characters stay as they
    // are.
    EXPECT_EQ(argv[6], (data.path() / "mounts" / ("nas_vol 1_$(touch PWNED); echo `id` > leak")).string());
    // Any file the embedded commands would have created is looked for in every folder a shell
    // might have run in.
    for (const fs::path& dir : {fs::current_path(), fake.table().parent_path(), fake.bin(), data.path()})
        for (const char* name : {"PWNED", "PWNED2", "leak"}) EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
}

TEST_F(Nfs, MountFailuresAreReportedWithTheToolsWords) {
    env.set("FAKE_NFS_FAIL", "  mount.nfs: Connection refused  ");
    auto nfs = source("/volume1/video");
    // The tool's message arrives with the padding at both ends trimmed.
    const std::string expected = "mounting nas:/volume1/video failed: mount.nfs: Connection refused";
    try {
        walk(*nfs);
        ADD_FAILURE() << "walk did not fail";
    } catch (const IoError& e) {
        EXPECT_EQ(e.what(), expected);
    }
    // Inside the file operations they are I/O errors, which streaming answers "file unavailable".
    EXPECT_THROW(nfs->size("Film.MKV"), IoError);
    EXPECT_THROW(nfs->open("Film.MKV"), IoError);
    EXPECT_THROW(nfs->local_path("Film.MKV"), IoError);
    EXPECT_THROW(nfs->test(), IoError);
    EXPECT_TRUE(fs::is_directory(nfs->mount_point()));  // made, and left in place
    // One attempt each for walk, size, open, local_path and test, since a failed mount is never
    // remembered.
    EXPECT_EQ(mounts().size(), 5u);                     // nothing mounted, so every operation tried again

    // A long reason is cut to its first 300 characters, not bytes.
    std::string long_reason;
    // Each "é!" is two characters but three UTF-8 bytes. Cutting at 300 characters keeps 150
    // pairs, which is 450 bytes.
    for (int i = 0; i < 200; ++i) long_reason += "é!";
    env.set("FAKE_NFS_FAIL", long_reason);
    try {
        nfs->size("Film.MKV");
        ADD_FAILURE() << "size did not fail";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "mounting nas:/volume1/video failed: " + long_reason.substr(0, 150 * 3));
    }
}

TEST_F(Nfs, NoMountToolAndAMissingSubFolder) {
    TempDir empty_bin;
    // A PATH holding no programs, so neither mount nor mount_nfs can be found.
    env.set("PATH", empty_bin.path().string());
    EXPECT_EQ(
        [&] {
            try {
                source("/volume1/video")->test();
            } catch (const IoError& e) {
                return std::string(e.what());
            }
            return std::string("(no error)");
        }(),
        "no mount command available");

    // Restores the fake tool's PATH so that this mount succeeds and only the root folder is
    // missing.
    env.set("PATH", fake.environment().at("PATH"));
    auto nfs = source("/volume1/video", "Nowhere");
    const std::string missing = "path does not exist: " + (nfs->mount_point() / "Nowhere").string();
    // Both the walk and the connection test must report the missing root with its full path.
    for (auto run : {std::function<void()>([&] { walk(*nfs); }), std::function<void()>([&] { nfs->test(); })}) {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const IoError& e) {
            EXPECT_EQ(e.what(), missing);
        }
    }
}

TEST_F(Nfs, ConcurrentFirstUsesMountOnce) {
    // Slows the fake mount so that all six first uses overlap while it runs.
    env.set("FAKE_NFS_DELAY", "0.3");
    // Two adapters of the same export (two sources, or an adapter rebuilt after an edit) and several requests.
    auto first = source("/volume1/video");
    // A differently spelled export that maps to the same mount point, so both adapters compete for
    // one mount.
    auto second = source("volume1/video/");
    std::vector<std::thread> threads;
    std::atomic<int> sizes_right{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            // Even-numbered threads use the first adapter and odd-numbered threads the second.
            if ((i % 2 == 0 ? first : second)->size("Film.MKV") == 10) ++sizes_right;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sizes_right, 6);
    // A single mount shows the shared locks made the other callers wait and then find the mount.
    EXPECT_EQ(mounts().size(), 1u);
}

TEST_F(Nfs, FactoryTakesTheExportFromConfigElseTheShareColumn) {
    catalogue::Source row;
    row.name = "NAS";
    row.kind = "nfs";
    row.host = "nas";
    // Config that is not JSON falls back to the share column for the export and to the default
    // options.
    row.config = "not json at all";
    row.smb_share = "/from/share/column";
    auto built = build_source(row, {.data_dir = data.path(), .mount_root = data / "mounts", .mount_locks = locks});
    auto* nfs = dynamic_cast<NfsSource*>(built.get());
    ASSERT_NE(nfs, nullptr);
    EXPECT_EQ(nfs->export_path(), "/from/share/column");
    EXPECT_EQ(nfs->options(), "ro,soft,intr");

    row.config = R"({"export": "volume1/video/", "options": "ro,vers=4"})";
    built = build_source(row, {.data_dir = data.path(), .mount_root = data / "mounts", .mount_locks = locks});
    nfs = dynamic_cast<NfsSource*>(built.get());
    ASSERT_NE(nfs, nullptr);
    EXPECT_EQ(nfs->export_path(), "/volume1/video");
    EXPECT_EQ(nfs->options(), "ro,vers=4");
    EXPECT_EQ(nfs->mount_point(), data.path() / "mounts/nas_volume1_video");
}

}  // namespace
}  // namespace vidloom::sources
