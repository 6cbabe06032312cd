// The codec probe against files the real ffmpeg made: read by path, or piped from a source without one.
#include "playback/probe.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "sources/local.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidloom::playback {
namespace {

namespace fs = std::filesystem;
using testing::media_fixtures;
using testing::no_children_left;
using testing::TempDir;

// A source without local paths, as a network share is: files are only reachable through open().
class RemoteView : public sources::FileSource {
public:
    // Every call is handed to a LocalSource over root. The opened counter shows how many times the
    // piped probe had to open the file.
    explicit RemoteView(const fs::path& root) : local_(root.string()) {}
    std::vector<sources::SkippedFolder> iter_files(const sources::FileVisitor& visit) override {
        return local_.iter_files(visit);
    }
    std::unique_ptr<sources::ByteStream> open(const std::string& rel_path) override {
        ++opened;
        return local_.open(rel_path);
    }
    int64_t size(const std::string& rel_path) override { return local_.size(rel_path); }
    std::string test() override { return "ok"; }
    std::vector<std::string> siblings(const std::string& rel_path) override { return local_.siblings(rel_path); }
    // This is the number of open() calls; ByLocalPathAndThroughAPipe expects exactly one per piped
    // probe.
    int opened = 0;

private:
    sources::LocalSource local_;
};

// An endless file that counts what was read of it.
class EndlessSource : public sources::FileSource {
public:
    // The stream fills each read with 'x' bytes and never reaches an end. It adds the size of
    // every read to a counter shared with its source.
    class Stream : public sources::ByteStream {
    public:
        explicit Stream(std::atomic<int64_t>& counter) : counter_(counter) {}
        // read() always returns n, so a reader never sees end-of-file and stops only at its own
        // limit.
        size_t read(char* buffer, size_t n) override {
            std::memset(buffer, 'x', n);
            counter_ += static_cast<int64_t>(n);
            return n;
        }
        // Seeking is ignored and reports 0. tell() reports the bytes read through every stream
        // that shares the counter.
        int64_t seek(int64_t, Origin) override { return 0; }
        int64_t tell() const override { return counter_; }
        void close() override {}

    private:
        std::atomic<int64_t>& counter_;
    };
    std::vector<sources::SkippedFolder> iter_files(const sources::FileVisitor&) override { return {}; }
    // All streams share read, so the counter totals what every open delivered.
    std::unique_ptr<sources::ByteStream> open(const std::string&) override { return std::make_unique<Stream>(read); }
    // The reported size is 2^40 bytes, far more than any amount the probe pipes.
    int64_t size(const std::string&) override { return 1LL << 40; }
    std::string test() override { return "ok"; }
    std::atomic<int64_t> read{0};
};

// open() always throws an IoError, so a probe through this source gets no bytes at all.
class FailingSource : public EndlessSource {
public:
    std::unique_ptr<sources::ByteStream> open(const std::string&) override {
        throw sources::IoError("connection refused");
    }
};

// This writes a shell script named ffprobe with the given body and makes it runnable by its owner.
// Tests put the returned path into MediaTools::ffprobe.
fs::path tool_script(const TempDir& dir, const std::string& body) {
    const auto script = dir.write("ffprobe", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Each entry pairs a fixture with its expected to_json() output, written as compact JSON.
struct Expected {
    std::string name;
    fs::path file;
    const char* codecs;
};

// The hevc fixture is optional and is listed only when it exists.
std::vector<Expected> real_files() {
    const auto& m = media_fixtures();
    std::vector<Expected> out = {
        {"h264+aac mp4", m.mp4_h264_aac, R"({"video":"h264","audio":"aac"})"},
        {"h264+ac3 mp4", m.mp4_h264_ac3, R"({"video":"h264","audio":"ac3"})"},
        {"mp4 with a cover", m.mp4_with_cover, R"({"video":"h264","audio":"aac"})"},
        {"audio with a cover", m.mp4_audio_cover, R"({"video":null,"audio":"aac"})"},
        {"mkv", m.mkv_multi, R"({"video":"h264","audio":"flac"})"},
    };
    if (m.mp4_hevc) out.push_back({"hevc mp4", *m.mp4_hevc, R"({"video":"hevc","audio":"aac"})"});
    return out;
}

class ProbeCodecs : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to an ffprobe that has already exited gives a write error
    // instead of ending the test process.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // as the server does
    process::ExecutableLookup executables;
    // tools starts at its defaults in every test; tests change its ffprobe and time limits before
    // probing.
    MediaTools tools;
};

// Each fixture is probed twice, once by path through LocalSource and once piped through
// RemoteView. Both runs must give the same codecs.
TEST_F(ProbeCodecs, ByLocalPathAndThroughAPipe) {
    for (const auto& c : real_files()) {
        SCOPED_TRACE(c.name);
        sources::LocalSource local(c.file.parent_path().string());
        const auto by_path = probe_codecs(executables, tools, local, c.file.filename().string());
        ASSERT_TRUE(by_path);
        EXPECT_EQ(by_path->to_json().dump(), c.codecs);

        RemoteView remote(c.file.parent_path());
        const auto piped = probe_codecs(executables, tools, remote, c.file.filename().string());
        ASSERT_TRUE(piped);
        EXPECT_EQ(piped->to_json().dump(), c.codecs);
        EXPECT_EQ(remote.opened, 1);
    }
    EXPECT_TRUE(no_children_left());
}

TEST_F(ProbeCodecs, DecisionsForRealFiles) {
    const auto& m = media_fixtures();
    sources::LocalSource local(m.mp4_h264_aac.parent_path().string());
    // The helper probes a fixture and hands its codecs to decide_playback, turning each optional
    // string into an optional string_view. A failed probe is recorded by EXPECT_TRUE and gives an
    // empty reason.
    auto decide = [&](const fs::path& file, const char* container) {
        const auto c = probe_codecs(executables, tools, local, file.filename().string());
        EXPECT_TRUE(c);
        if (!c) return std::string();
        return decide_playback(container, c->video ? std::optional<std::string_view>(*c->video) : std::nullopt,
                               c->audio ? std::optional<std::string_view>(*c->audio) : std::nullopt)
            .reason;
    };
    EXPECT_EQ(decide(m.mkv_multi, "mkv"), "MKV container not supported by browsers");
    EXPECT_EQ(decide(m.mp4_h264_ac3, "mp4"), "ac3 audio not supported by browsers");
    EXPECT_EQ(decide(m.mp4_with_cover, "mp4"), "browser-compatible");
    if (m.mp4_hevc) {
        EXPECT_EQ(decide(*m.mp4_hevc, "mp4"), "hevc video not supported by browsers");
    }
}

TEST_F(ProbeCodecs, APipeFeedsAtMostTheLimit) {
    TempDir dir;
    // This fake ffprobe discards all of stdin and prints nothing, so it reads as much as it is
    // fed.
    tools.ffprobe = tool_script(dir, "exec cat >/dev/null").string();  // reads whatever it is given
    EndlessSource endless;
    EXPECT_FALSE(probe_codecs(executables, tools, endless, "film.mkv"));  // printed nothing
    // Exactly PIPE_LIMIT bytes are read from the endless source. Even an ffprobe that reads
    // everything cannot drain an unbounded stream.
    EXPECT_EQ(endless.read.load(), PIPE_LIMIT);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ProbeCodecs, FailuresGiveNothingInTime) {
    TempDir dir;
    // A 300 ms limit on each codec probe keeps these hanging runs short.
    tools.codecs_limit = std::chrono::milliseconds(300);
    const std::string file = media_fixtures().mp4_h264_aac.filename().string();
    sources::LocalSource local(media_fixtures().mp4_h264_aac.parent_path().string());

    // An ffprobe that sleeps 30 s must be cut off by the limit, both when reading by path and when
    // fed through the pipe.
    tools.ffprobe = tool_script(dir, "exec sleep 30").string();
    EXPECT_FALSE(probe_codecs(executables, tools, local, file));
    EndlessSource endless;  // the pipe fills and nobody reads it
    EXPECT_FALSE(probe_codecs(executables, tools, endless, file));
    EXPECT_TRUE(no_children_left());

    tools.ffprobe = (dir / "missing-ffprobe").string();
    // ffprobe_available is false for a path with no file behind it.
    EXPECT_FALSE(ffprobe_available(executables, tools));
    EXPECT_FALSE(probe_codecs(executables, tools, local, file));
    EXPECT_FALSE(run_codec_probe(executables, tools, local, file).failed);  // nothing to ask is not a failure

    // A source that cannot open the file, or a file ffprobe refuses: a failed run, not a file without codecs.
    tools = MediaTools{};
    FailingSource failing;
    const auto cut_off = run_codec_probe(executables, tools, failing, file);
    EXPECT_TRUE(cut_off.failed);
    EXPECT_FALSE(cut_off.codecs);
    // An empty file and a text file both make ffprobe refuse. That counts as a failed run with no
    // codecs, not as a file that simply has none.
    for (const char* content : {"", "garbage, not a film"}) {
        SCOPED_TRACE(content);
        dir.write("bad.mp4", content);
        sources::LocalSource bad_dir(dir.path().string());
        const auto bad = run_codec_probe(executables, tools, bad_dir, "bad.mp4");
        EXPECT_TRUE(bad.failed);
        EXPECT_FALSE(bad.codecs);
    }
    // A good file read in full is no failure.
    const auto good = run_codec_probe(executables, tools, local, file);
    EXPECT_FALSE(good.failed);
    ASSERT_TRUE(good.codecs);
    EXPECT_EQ(good.codecs->to_json().dump(), R"({"video":"h264","audio":"aac"})");
    EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vidloom::playback
