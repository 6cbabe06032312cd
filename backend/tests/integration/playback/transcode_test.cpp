// Transcode sessions against the real ffmpeg on a small MKV with two AC-3 tracks, and against stand-ins for ffmpeg
// where a child must misbehave (ignore SIGTERM, hang, shout on stderr).
#include "playback/transcode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "sources/local.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidloom::playback {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::no_children_left;
using testing::read_file;
using testing::TempDir;

fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto file = dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A source whose files have no path on this machine, like a share or a remote server: it can only be read.
class RemoteOnly : public sources::LocalSource {
public:
    using LocalSource::LocalSource;
    std::optional<std::string> local_path(const std::string&) override { return std::nullopt; }
    std::unique_ptr<sources::ByteStream> open(const std::string& rel_path) override {
        ++opened;
        return LocalSource::open(rel_path);
    }
    std::atomic<int> opened{0};
};

class Transcodes : public ::testing::Test {
protected:
    Transcodes() {
        fs::copy_file(media_fixtures().mkv_two_audio, media_ / "film.mkv");
        media_.write("broken.mkv", "this is not a video at all, only words");
        // The real ffmpeg, each run noted with its arguments.
        options_.ffmpeg = script(tools_, "ffmpeg", "echo \"$*\" >>" + runs_file().string() + "\nexec ffmpeg \"$@\"");
        options_.preset = "ultrafast";
        options_.poll_interval = std::chrono::milliseconds(50);
    }
    ~Transcodes() override {
        table_.reset();
        EXPECT_TRUE(no_children_left());
    }

    TranscodeSessions& table() {
        if (!table_) table_ = std::make_unique<TranscodeSessions>(data_ / "transcode", options_);
        return *table_;
    }
    catalogue::MediaItem item(int64_t id, const std::string& rel_path = "film.mkv") {
        catalogue::MediaItem m;
        m.id = id;
        m.rel_path = rel_path;
        return m;
    }
    std::shared_ptr<TranscodeSession> ensure(int64_t id, int64_t audio, int64_t offset,
                                             const std::string& rel_path = "film.mkv",
                                             std::shared_ptr<sources::FileSource> source = nullptr) {
        return table().ensure_session(item(id, rel_path), source ? source : local_, audio, offset);
    }
    fs::path runs_file() const { return tools_ / "runs"; }
    std::vector<std::string> runs() const { return lines_of(read_file(runs_file())); }
    std::vector<std::string> session_dirs() const { return entries(data_ / "transcode"); }

    TempDir data_, media_, tools_;
    std::shared_ptr<sources::LocalSource> local_ = std::make_shared<sources::LocalSource>(media_.path().string());
    TranscodeOptions options_;
    std::unique_ptr<TranscodeSessions> table_;
};

TEST_F(Transcodes, OneSessionPerItemTrackAndOffset) {
    const auto first = ensure(7, 0, 0);
    EXPECT_EQ(ensure(7, 0, 0), first);
    EXPECT_EQ(runs().size(), 1u);  // the second request found the first session
    EXPECT_EQ(table().get_session({7, 0, 0}), first);
    EXPECT_EQ(table().get_session({7, 0, 4}), nullptr);  // looking never starts anything
    EXPECT_EQ(runs().size(), 1u);

    const auto later = ensure(7, 0, 4);
    EXPECT_NE(later, first);
    EXPECT_EQ(session_dirs(), (std::vector<std::string>{"7_a0_o0", "7_a0_o4"}));
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_NE(runs()[1].find("-ss 4 -i " + (media_ / "film.mkv").string()), std::string::npos) << runs()[1];

    // Keyframes are forced every segment length, so the first segment is 4 s, not the whole 10 s file.
    const auto playlist = lines_of(read_file(first->playlist()));
    const auto extinf = std::find_if(playlist.begin(), playlist.end(),
                                     [](const std::string& l) { return l.rfind("#EXTINF:", 0) == 0; });
    ASSERT_NE(extinf, playlist.end()) << read_file(first->playlist());
    EXPECT_NEAR(std::stod(extinf->substr(8)), 4.0, 0.05) << *extinf;
    EXPECT_NE(std::find(playlist.begin(), playlist.end(), "seg00000.ts"), playlist.end());
}

TEST_F(Transcodes, AnAudioIndexBeyondTheFileGivesPictureOnly) {
    const auto session = ensure(7, 5, 0);
    EXPECT_TRUE(fs::exists(session->dir() / "seg00000.ts"));
    const auto probe = process::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                     (session->dir() / "seg00000.ts").string()});
    EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.out;
    EXPECT_EQ(probe.out.find("audio"), std::string::npos) << probe.out;
    const auto second = ensure(8, 1, 0);
    const auto both = process::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                    (second->dir() / "seg00000.ts").string()});
    EXPECT_NE(both.out.find("audio"), std::string::npos) << both.out;
}

TEST_F(Transcodes, TheCapStopsTheLeastRecentlyUsed) {
    const auto a = ensure(1, 0, 0);
    const auto b = ensure(2, 0, 0);
    const auto c = ensure(3, 0, 0);
    ASSERT_TRUE(table().get_session({1, 0, 0}));  // 1 used again: 2 is now the least recently used
    const auto d = ensure(4, 0, 0);
    EXPECT_EQ(table().size(), 3u);
    EXPECT_EQ(table().get_session({2, 0, 0}), nullptr);
    EXPECT_TRUE(b->stopped());
    EXPECT_EQ(session_dirs(), (std::vector<std::string>{"1_a0_o0", "3_a0_o0", "4_a0_o0"}));
    EXPECT_EQ(table().get_session({1, 0, 0}), a);
}

TEST_F(Transcodes, FfmpegsOwnTextTellsTheFailure) {
    try {
        ensure(9, 0, 0, "broken.mkv");
        FAIL() << "a file that is no video transcoded";
    } catch (const TranscodeError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("ffmpeg failed: ", 0), 0u) << message;
        EXPECT_NE(message.find("Invalid data found when processing input"), std::string::npos) << message;
    }
    // The failed session stays until it is replaced, and counts toward the cap: it is replaced without stopping a
    // working session of another key.
    EXPECT_EQ(table().size(), 1u);
    ensure(1, 0, 0);
    ensure(2, 0, 0);
    EXPECT_THROW(ensure(9, 0, 0, "broken.mkv"), TranscodeError);
    EXPECT_EQ(runs().size(), 4u);
    EXPECT_TRUE(table().get_session({1, 0, 0}));
    EXPECT_TRUE(table().get_session({2, 0, 0}));
}

TEST_F(Transcodes, AChattyChildNeverBlocksAndItsLastCharactersAreKept) {
    // About 300 KB of error output, far more than a pipe holds, then 600 two-byte characters.
    options_.ffmpeg = script(tools_, "noisy", R"(i=0
while [ $i -lt 20000 ]; do echo "noise line $i" >&2; i=$((i+1)); done
j=0
while [ $j -lt 600 ]; do printf '\303\251' >&2; j=$((j+1)); done
exit 1)");
    try {
        ensure(1, 0, 0);
        FAIL() << "a failing child gave a session";
    } catch (const TranscodeError& e) {
        std::string expected = "ffmpeg failed: ";
        for (int i = 0; i < 500; ++i) expected += "\xC3\xA9";
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

TEST_F(Transcodes, ARemoteFileIsFedThroughStdin) {
    auto remote = std::make_shared<RemoteOnly>(media_.path().string());
    const auto session = ensure(5, 1, 4, "film.mkv", remote);
    EXPECT_TRUE(session->has_output());
    EXPECT_EQ(remote->opened.load(), 1);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_NE(runs()[0].find("-ss 4 -i pipe:0 -map 0:v:0 -map 0:a:1?"), std::string::npos) << runs()[0];
    // The whole file went in: the transcode of the remaining 6 s ends normally.
    for (int i = 0; i < 400 && session->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(session->exit_status());
    EXPECT_TRUE(session->exit_status()->ok());
    EXPECT_NE(read_file(session->playlist()).find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(Transcodes, StopAllEndsEveryChildEvenOneThatIgnoresTerm) {
    // Writes a playlist and a segment, then sleeps through SIGTERM.
    options_.ffmpeg = script(tools_, "stubborn", R"(trap '' TERM
for last; do :; done
dir=$(dirname "$last")
: >"$dir/seg00000.ts"
echo '#EXTM3U' >"$last"
exec sleep 60)");
    options_.stop_grace = std::chrono::milliseconds(200);
    auto remote = std::make_shared<RemoteOnly>(media_.path().string());
    const auto local = ensure(1, 0, 0);
    const auto fed = ensure(2, 0, 0, "film.mkv", remote);
    EXPECT_TRUE(local->is_alive());
    EXPECT_TRUE(fed->is_alive());
    table().stop_all();
    EXPECT_EQ(table().size(), 0u);
    EXPECT_TRUE(session_dirs().empty());
    EXPECT_TRUE(no_children_left());
    // Shutting down: nothing new starts.
    EXPECT_THROW(ensure(3, 0, 0), TranscodeError);
    EXPECT_TRUE(no_children_left());
}

TEST_F(Transcodes, NoOutputInTimeLeavesTheChildWorking) {
    options_.ffmpeg = script(tools_, "slow", "exec sleep 60");
    options_.stop_grace = std::chrono::milliseconds(200);
    try {
        table().ensure_session(item(1), local_, 0, 0, std::chrono::milliseconds(300));
        FAIL() << "no output, yet a session";
    } catch (const TranscodeError& e) {
        EXPECT_EQ(std::string(e.what()), "transcode did not produce output in time");
        EXPECT_EQ(e.reason(), TranscodeError::Reason::TimedOut);
    }
    const auto session = table().get_session({1, 0, 0});
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->is_alive());
}

TEST_F(Transcodes, TheReaperRemovesIdleSessions) {
    options_.ffmpeg = script(tools_, "stubborn", R"(for last; do :; done
: >"$(dirname "$last")/seg00000.ts"
echo '#EXTM3U' >"$last"
exec sleep 60)");
    options_.idle_limit = std::chrono::milliseconds(300);
    options_.reaper_period = std::chrono::milliseconds(50);
    const auto session = ensure(1, 0, 0);
    EXPECT_TRUE(session->is_alive());
    for (int i = 0; i < 400 && table().size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(table().size(), 0u);
    EXPECT_TRUE(session->stopped());
    EXPECT_TRUE(session_dirs().empty());
    EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vidloom::playback
