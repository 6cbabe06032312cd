// Transcode sessions against the real ffmpeg on a small MKV with two AC-3 tracks, and against stand-ins for ffmpeg
// where a child must misbehave (ignore SIGTERM, hang, shout on stderr).
#include "playback/transcode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "sources/local.h"
#include "support/checks.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidloom::playback {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::no_children_left;
using testing::read_file;
using testing::TempDir;

using vidloom::testing::script;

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
    // Out of the table at once; stopped and cleaned up on the reaper thread right after, outside the table's lock.
    for (int i = 0; i < 400 && !(session->stopped() && session_dirs().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(session->stopped());
    EXPECT_TRUE(session_dirs().empty());
    EXPECT_TRUE(no_children_left());
}

// Clearing frees what no running ffmpeg needs: the files of sessions whose child ended, and folders no session owns;
// a running session keeps its files and goes on.
TEST_F(Transcodes, ClearingKeepsRunningSessionsAndRemovesTheRest) {
    // Writes a playlist and a segment of 1000 bytes in all; item 1's child ends there, the others' go on.
    options_.ffmpeg = script(tools_, "fake", R"sh(for last; do :; done
dir=$(dirname "$last")
head -c 987 /dev/zero >"$dir/seg00000.ts"
printf '#EXTM3U\n#EXT\n' >"$last"
case "$(basename "$dir")" in 1_*) exit 0;; esac
exec sleep 60)sh");
    options_.stop_grace = std::chrono::milliseconds(200);
    options_.clear_spares_recent = std::chrono::milliseconds(0);
    const auto finished = ensure(1, 0, 0);
    const auto running = ensure(2, 0, 0);
    for (int i = 0; i < 400 && !finished->exit_status(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(finished->exit_status());
    ASSERT_TRUE(running->is_alive());
    const fs::path left = data_ / "transcode" / "9_a0_o0";
    fs::create_directories(left / "deeper");
    std::ofstream(left / "deeper" / "seg00003.ts") << std::string(500, 'x');

    EXPECT_EQ(table().clear_finished(), 1000u + 500u);
    EXPECT_EQ(session_dirs(), std::vector<std::string>{"2_a0_o0"});
    EXPECT_EQ(table().size(), 1u);
    EXPECT_EQ(table().get_session({2, 0, 0}), running);
    EXPECT_TRUE(running->is_alive());
    EXPECT_TRUE(finished->stopped());
    // Nothing left to free.
    EXPECT_EQ(table().clear_finished(), 0u);
    EXPECT_TRUE(running->is_alive());
}

TEST_F(Transcodes, ClearingSparesAFinishedTranscodeThatIsStillBeingRead) {
    options_.ffmpeg = script(tools_, "fake", R"sh(for last; do :; done
head -c 100 /dev/zero >"$(dirname "$last")/seg00000.ts"
printf '#EXTM3U\n#EXT\n' >"$last")sh");
    options_.clear_spares_recent = std::chrono::minutes(5);
    const auto finished = ensure(1, 0, 0);
    for (int i = 0; i < 400 && !finished->exit_status(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(finished->exit_status());

    EXPECT_EQ(table().clear_finished(), 0u);
    EXPECT_EQ(session_dirs(), std::vector<std::string>{"1_a0_o0"});
    EXPECT_EQ(table().get_session({1, 0, 0}), finished);
}

// The MD5 of every decoded picture of a file's first video stream, in order.
std::vector<std::string> picture_hashes(const fs::path& file) {
    const auto run = process::run(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
    std::vector<std::string> out;
    for (const auto& line : lines_of(run.out)) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// The state letter of a process ("S" sleeping, "T" stopped, ...), or "" when it is gone.
std::string process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// This process's children whose command line mentions `needle`.
std::vector<pid_t> children_mentioning(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid() || state == "Z") continue;
        const std::string cmdline = read_file(entry.path() / "cmdline");
        if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

class Remuxing : public Transcodes {
protected:
    Remuxing() {
        fs::copy_file(media_fixtures().mkv_keyframes, media_ / "keys.mkv");
        options_.remux = true;
    }
};

TEST_F(Remuxing, AnH264PictureIsCopiedFromTheKeyframeBeforeTheOffset) {
    const auto source = picture_hashes(media_ / "keys.mkv");
    ASSERT_EQ(source.size(), 200u);
    struct Case {
        int64_t offset;
        double start;  // the keyframe at or before the offset: one every 2.5 s
    };
    for (const Case c : {Case{0, 0.0}, Case{7, 5.0}, Case{12, 10.0}}) {
        SCOPED_TRACE(c.offset);
        const auto session = ensure(1, 0, c.offset, "keys.mkv");
        EXPECT_TRUE(session->copies_video());
        EXPECT_NEAR(session->start_seconds(), c.start, 0.02);
        // Wait for the whole (short) copy, then compare pictures: a copy decodes to the source's very pictures,
        // from the keyframe on; an encoder would have changed every one of them.
        for (int i = 0; i < 400 && session->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string playlist = read_file(session->playlist());
        ASSERT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
        std::vector<std::string> copied;
        for (const auto& line : lines_of(playlist)) {
            if (line.empty() || line[0] == '#') continue;
            const auto hashes = picture_hashes(session->dir() / line);
            copied.insert(copied.end(), hashes.begin(), hashes.end());
        }
        const auto first = static_cast<size_t>(c.start * 10 + 0.5);
        ASSERT_EQ(copied.size(), source.size() - first);
        EXPECT_TRUE(std::equal(copied.begin(), copied.end(), source.begin() + static_cast<long>(first)));
        // A valid playlist: segments end at keyframes, and none is longer than the target duration says.
        const auto target = playlist.find("#EXT-X-TARGETDURATION:");
        ASSERT_NE(target, std::string::npos);
        const double longest = std::stod(playlist.substr(target + 22));
        for (double d : segment_durations(playlist)) EXPECT_LE(std::lround(d), longest) << playlist;
    }
    const auto all = runs();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& run : all) {
        EXPECT_NE(run.find("-c:v copy"), std::string::npos) << run;
        EXPECT_EQ(run.find("libx264"), std::string::npos) << run;
        EXPECT_NE(run.find("-c:a aac -ac 2"), std::string::npos) << run;  // AC-3 is no browser's sound
    }
    EXPECT_NE(all[1].find("-ss 7 -i"), std::string::npos) << all[1];
}

TEST_F(Remuxing, OtherPicturesAreStillEncodedFromTheExactOffset) {
    if (!media_fixtures().mp4_hevc) GTEST_SKIP() << "ffmpeg has no libx265 to make the HEVC file";
    fs::copy_file(*media_fixtures().mp4_hevc, media_ / "hevc.mp4");
    const auto session = ensure(2, 0, 1, "hevc.mp4");
    EXPECT_FALSE(session->copies_video());
    EXPECT_DOUBLE_EQ(session->start_seconds(), 1.0);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_NE(runs()[0].find("-c:v libx264"), std::string::npos) << runs()[0];
    EXPECT_NE(runs()[0].find("-ss 1 -i"), std::string::npos) << runs()[0];

    // Turned off, even the H.264 file is encoded.
    options_.remux = false;
    table_.reset();
    const auto encoded = ensure(1, 0, 0, "keys.mkv");
    EXPECT_FALSE(encoded->copies_video());
    EXPECT_NE(runs().back().find("-c:v libx264"), std::string::npos) << runs().back();
}

TEST_F(Remuxing, AFedFileIsCopiedFromItsStartAndEncodedFromAnOffset) {
    auto remote = std::make_shared<RemoteOnly>(media_.path().string());
    EXPECT_TRUE(ensure(3, 0, 0, "keys.mkv", remote)->copies_video());
    const auto later = ensure(3, 0, 7, "keys.mkv", remote);
    EXPECT_FALSE(later->copies_video());  // no keyframe can be looked for in a pipe
    EXPECT_DOUBLE_EQ(later->start_seconds(), 7.0);
}

// The streams of a file are asked of ffprobe once: a later session of the item (a seek, a resume) starts its copy
// at once and looks up only its keyframe meanwhile, and a file that has changed is asked about again. When that
// keyframe cannot be found, the copy already running gives way to an encode from the exact offset.
TEST_F(Remuxing, AFilesStreamsAreProbedOnceUntilItChanges) {
    const fs::path probes_file = tools_ / "probes";
    // The real ffprobe, each run noted; once "fail-keyframes" exists, a look for keyframes fails.
    options_.ffprobe = script(tools_, "ffprobe",
                              "echo \"$*\" >>" + probes_file.string() + "\ncase \"$*\" in *read_intervals*) [ -e " +
                                  (tools_ / "fail-keyframes").string() + " ] && exit 1;; esac\nexec ffprobe \"$@\"");
    const auto probes = [&] { return lines_of(read_file(probes_file)); };

    EXPECT_TRUE(ensure(1, 0, 0, "keys.mkv")->copies_video());
    ASSERT_EQ(probes().size(), 1u);
    ASSERT_TRUE(table().remove({1, 0, 0}));
    EXPECT_TRUE(ensure(1, 0, 0, "keys.mkv")->copies_video());
    EXPECT_EQ(probes().size(), 1u);  // remembered

    const auto seek = ensure(1, 0, 12, "keys.mkv");
    EXPECT_TRUE(seek->copies_video());
    EXPECT_NEAR(seek->start_seconds(), 10.0, 0.02);
    ASSERT_EQ(probes().size(), 2u);
    EXPECT_NE(probes()[1].find("-read_intervals"), std::string::npos) << probes()[1];  // only the keyframes

    // The keyframe cannot be found: the copy started from the remembered streams is replaced by an encode.
    tools_.write("fail-keyframes");
    const auto no_keyframe = ensure(1, 0, 7, "keys.mkv");
    EXPECT_FALSE(no_keyframe->copies_video());
    EXPECT_DOUBLE_EQ(no_keyframe->start_seconds(), 7.0);
    const auto all = runs();
    ASSERT_GE(all.size(), 2u);
    EXPECT_NE(all[all.size() - 2].find("-c:v copy"), std::string::npos) << all[all.size() - 2];
    EXPECT_NE(all.back().find("-c:v libx264"), std::string::npos) << all.back();
    EXPECT_NE(all.back().find("-ss 7 -i"), std::string::npos) << all.back();
    fs::remove(tools_ / "fail-keyframes");

    // Another file under the same name: its streams are probed again.
    const auto before = probes().size();
    fs::copy_file(media_fixtures().mkv_two_audio, media_ / "keys.mkv", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(table().remove({1, 0, 0}));
    ensure(1, 0, 0, "keys.mkv");
    EXPECT_EQ(probes().size(), before + 1);
}

// A stand-in for ffmpeg that has written `segments` segments of 4 s and keeps running (as a shell, so its command
// line still names the session's folder).
std::string ahead_script(int segments) {
    return "for last; do :; done\ndir=$(dirname \"$last\")\n{ echo '#EXTM3U'; i=0; while [ $i -lt " +
           std::to_string(segments) +
           " ]; do echo '#EXTINF:4.000000,'; echo \"seg0000$i.ts\"; : >\"$dir/seg0000$i.ts\"; i=$((i+1)); done; } "
           ">\"$last\"\nwhile :; do sleep 0.05; done";
}

TEST_F(Transcodes, ASessionFarAheadIsPausedAndContinuesWhenPlaybackComesNear) {
    options_.ffmpeg = script(tools_, "ahead", ahead_script(6));  // 24 s made
    options_.pause_ahead_seconds = 10;
    options_.resume_within_seconds = 6;
    options_.pace_period = std::chrono::milliseconds(20);
    options_.stop_grace = std::chrono::milliseconds(500);
    const auto session = ensure(1, 0, 0);
    const auto children = children_mentioning(session->dir().string());
    ASSERT_EQ(children.size(), 1u);
    const pid_t child = children[0];
    for (int i = 0; i < 200 && !session->paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(session->paused());
    // A signal takes effect a moment after it is sent: the child's state is waited for, not read once.
    EXPECT_TRUE(testing::eventually([&] { return process_state(child) == "T"; })) << process_state(child);
    // Segment 2 asked for: 12 s beyond it, still more than 6 s. Segment 3: 8 s beyond, still paused; segment 4 leaves
    // 4 s, so the child continues at once, in the request.
    session->segment_requested(2);
    session->segment_requested(3);
    EXPECT_TRUE(session->paused());
    session->segment_requested(4);
    EXPECT_FALSE(session->paused());
    EXPECT_TRUE(testing::eventually([&] { return process_state(child) != "T"; }));
    // Paused again by nobody (it is near now), and stopped for good even when paused: reaping and the cap both end
    // a paused child.
    const auto other = ensure(2, 0, 0);
    for (int i = 0; i < 200 && !other->paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(other->paused());
    EXPECT_FALSE(session->paused());
    options_.max_sessions = 1;
    EXPECT_TRUE(table().remove({2, 0, 0}));
    EXPECT_TRUE(table().remove({1, 0, 0}));
    EXPECT_FALSE(table().remove({1, 0, 0}));
    EXPECT_TRUE(session_dirs().empty());
    EXPECT_TRUE(no_children_left());
}

TEST_F(Transcodes, ASlowStopDelaysNoOtherViewer) {
    // Writes its first segment, then ignores SIGTERM: stopping it takes the whole grace period.
    options_.ffmpeg = script(tools_, "stubborn", R"(trap '' TERM
for last; do :; done
: >"$(dirname "$last")/seg00000.ts"
echo '#EXTM3U' >"$last"
while :; do sleep 0.05; done)");
    options_.stop_grace = std::chrono::seconds(3);
    const auto slow = ensure(1, 0, 0);
    const auto other = ensure(2, 0, 0);
    std::atomic<bool> removed{false};
    std::thread releaser([&] {
        table().remove({1, 0, 0});
        removed.store(true);
    });
    while (!slow->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // While the first session's child is being stopped, the other viewer's segments and a third viewer's new
    // session are served.
    EXPECT_EQ(table().get_session({2, 0, 0}), other);
    EXPECT_EQ(table().get_session({1, 0, 0}), nullptr);
    EXPECT_TRUE(ensure(3, 0, 0)->has_output());
    EXPECT_FALSE(removed.load());
    releaser.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(session_dirs(), (std::vector<std::string>{"2_a0_o0", "3_a0_o0"}));
}

// A remote source whose reads never return until the test lets them, as a share that stops answering mid-file.
class StalledSource : public sources::LocalSource {
public:
    using LocalSource::LocalSource;
    std::optional<std::string> local_path(const std::string&) override { return std::nullopt; }
    std::unique_ptr<sources::ByteStream> open(const std::string&) override { return std::make_unique<Stream>(*this); }
    // Waits (with a deadline) until a reader is stuck in a read.
    bool reader_stuck() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reading_ > 0; });
    }
    bool still_stuck() {
        std::lock_guard lock(mutex_);
        return reading_ > 0;
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    class Stream : public sources::ByteStream {
    public:
        explicit Stream(StalledSource& source) : source_(source) {}
        size_t read(char*, size_t) override {
            std::unique_lock lock(source_.mutex_);
            ++source_.reading_;
            source_.changed_.notify_all();
            source_.changed_.wait(lock, [&] { return source_.released_; });
            --source_.reading_;
            return 0;
        }
        int64_t seek(int64_t, Origin) override { return 0; }
        int64_t tell() const override { return 0; }
        void close() override {}

    private:
        StalledSource& source_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int reading_ = 0;
    bool released_ = false;
};

TEST_F(Transcodes, AFeederStuckInARemoteReadDelaysNoOneWhenItsSessionStops) {
    options_.stop_grace = std::chrono::milliseconds(300);
    auto stalled = std::make_shared<StalledSource>(media_.path().string());
    const auto other = ensure(1, 0, 0);
    std::future<std::string> waiter;
    std::future<bool> removed, served;
    // Whatever fails, the read returns before the futures are waited for.
    const std::unique_ptr<StalledSource, void (*)(StalledSource*)> let_go(stalled.get(),
                                                                          [](StalledSource* s) { s->let_go(); });
    // A player waits for the first segment of a session whose ffmpeg waits for input that never comes: its feeder
    // is stuck in a read. Then the session is stopped.
    waiter = std::async(std::launch::async, [&]() -> std::string {
        try {
            table().ensure_session(item(2), stalled, 0, 0, std::chrono::seconds(60));
            return "a session";
        } catch (const TranscodeError& e) {
            return e.what();
        }
    });
    ASSERT_TRUE(stalled->reader_stuck());
    removed = std::async(std::launch::async, [&] { return table().remove({2, 0, 0}); });
    const auto in_time = [](auto& future) {
        return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    };
    ASSERT_TRUE(in_time(removed));
    EXPECT_TRUE(removed.get());
    ASSERT_TRUE(in_time(waiter));
    EXPECT_EQ(waiter.get(), "transcode was stopped");
    // The other viewer's segments are served, and a new playlist, of this very item too, starts.
    served = std::async(std::launch::async, [&] {
        const auto found = table().get_session({1, 0, 0});
        if (found) found->segment_requested(0);
        return found == other && ensure(2, 0, 0)->has_output() && ensure(3, 0, 0)->has_output();
    });
    ASSERT_TRUE(in_time(served));
    EXPECT_TRUE(served.get());
    // All of it while the read had not returned.
    EXPECT_TRUE(stalled->still_stuck());
}

TEST_F(Transcodes, TwoRequestsForOneKeyStartOneChild) {
    table();  // made before the requests, which share it
    std::vector<std::shared_ptr<TranscodeSession>> got(4);
    std::vector<std::thread> requests;
    for (size_t i = 0; i < got.size(); ++i) requests.emplace_back([&, i] { got[i] = ensure(4, 0, 0); });
    for (auto& t : requests) t.join();
    for (const auto& session : got) EXPECT_EQ(session, got[0]);
    EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
}  // namespace vidloom::playback
