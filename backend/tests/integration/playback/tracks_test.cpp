// Track, chapter and intro detection against files the real ffmpeg made, and against files it cannot read.
#include "playback/tracks.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vidloom::playback {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::no_children_left;
using testing::TempDir;

// The expected JSON numbers tracks within each kind from 0, so audio and subtitle indices both
// restart at 0 rather than following the container's stream order.
TEST(ProbeStreams, RealMultiTrackFile) {
    const auto p = probe_streams(MediaTools{}, media_fixtures().mkv_multi.string());
    std::vector<std::string> audio, subtitle;
    for (const auto& a : p.audio) audio.push_back(a.to_json().dump());
    for (const auto& s : p.subtitle) subtitle.push_back(s.to_json().dump());
    EXPECT_EQ(audio, (std::vector<std::string>{
                         R"({"index":0,"lang":"ja","label":"Japanese 5.1","channels":6,"default":true})",
                         R"({"index":1,"lang":"en","label":"Commentary 2.0","channels":2,"default":false})",
                     }));
    EXPECT_EQ(subtitle,
              (std::vector<std::string>{
                  R"({"index":0,"lang":"en","label":"English","codec":"subrip","text_based":true,"default":false})",
                  R"({"index":1,"lang":"fr","label":"French","codec":"ass","text_based":true,"default":false})",
                  R"({"index":2,"lang":"de","label":"German","codec":"subrip","text_based":true,"default":false})",
              }));
    EXPECT_NEAR(p.duration, 3.0, 0.2);
}

TEST(ProbeChapters, RealChaptersGiveTheNamedIntro) {
    const MediaTools tools;
    const auto chapters = probe_chapters(tools, media_fixtures().mkv_multi.string());
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].title, "Recap");
    // Chapter times come from the chapter table, not the streams: they reach 1400 s while the
    // probed duration is about 3 s.
    EXPECT_EQ(chapters[1].start, 62.0);
    EXPECT_EQ(chapters[2].end, 1400.0);

    // The third argument is false, yet the chapters still yield an intro; that flag only decides
    // the fallback, as the chapter-less file below shows.
    const auto intro = detect_intro(tools, media_fixtures().mkv_multi.string(), false);
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->to_json().dump(), R"({"start":0.0,"end":152.0,"source":"chapter"})");

    // No chapters: an episode falls back to the default, a movie has none.
    const auto plain = media_fixtures().mp4_h264_aac.string();
    // Without chapters, an episode gets a fixed heuristic span ending at 90 s.
    const auto episode = detect_intro(tools, plain, true);
    ASSERT_TRUE(episode);
    EXPECT_EQ(episode->source, "heuristic");
    EXPECT_EQ(episode->end, 90.0);
    EXPECT_FALSE(detect_intro(tools, plain, false));
}

TEST(ProbeStreams, UnreadableFilesGiveEmptyAnswers) {
    TempDir dir;
    // The first bytes only: the container's header is cut off before it names any stream.
    std::string head(48, '\0');
    std::ifstream(media_fixtures().mkv_multi, std::ios::binary).read(head.data(), 48);
    const std::pair<const char*, std::string> cases[] = {
        {"empty.mkv", ""},
        {"truncated.mkv", head},
        {"text.mkv", "this is not a video at all\n"},
    };
    const MediaTools tools;
    // Every unreadable input must give the same empty result: no tracks, zero duration, no
    // chapters and no intro when the file is not an episode.
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir.write(name, content).string();
        const auto p = probe_streams(tools, path);
        EXPECT_TRUE(p.audio.empty());
        EXPECT_TRUE(p.subtitle.empty());
        EXPECT_EQ(p.duration, 0.0);
        EXPECT_TRUE(probe_chapters(tools, path).empty());
        EXPECT_FALSE(detect_intro(tools, path, false));
    }
    // A path that does not exist is treated like an unreadable file and gives empty tracks.
    EXPECT_TRUE(probe_streams(tools, (dir / "absent.mkv").string()).audio.empty());
    // Failed probes must still have their child processes reaped.
    EXPECT_TRUE(no_children_left());
}

TEST(ProbeStreams, AHangingOrMissingToolIsCutOff) {
    TempDir dir;
    const auto script = dir.write("ffprobe", "#!/bin/sh\nexec sleep 30\n");
    // owner_all includes the execute bit, which is needed to run the script as the ffprobe
    // program.
    fs::permissions(script, fs::perms::owner_all);
    MediaTools tools;
    tools.ffprobe = script.string();
    tools.streams_limit = std::chrono::milliseconds(300);
    tools.chapters_limit = std::chrono::milliseconds(300);
    const std::string file = media_fixtures().mkv_multi.string();
    EXPECT_TRUE(probe_streams(tools, file).audio.empty());
    EXPECT_TRUE(probe_chapters(tools, file).empty());
    // With probing cut off, an episode still falls back to the heuristic intro.
    const auto intro = detect_intro(tools, file, true);
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->source, "heuristic");
    EXPECT_TRUE(no_children_left());

    // A program path that cannot be started gives empty answers, the same as a tool that hangs.
    tools.ffprobe = (dir / "no-such-ffprobe").string();
    EXPECT_TRUE(probe_streams(tools, file).subtitle.empty());
    EXPECT_TRUE(probe_chapters(tools, file).empty());
}

}  // namespace
}  // namespace vidloom::playback
