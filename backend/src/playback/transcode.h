#pragma once
// Transcode sessions: ffmpeg children that turn a file a browser cannot play into H.264/AAC as a growing HLS event
// playlist of short MPEG-TS segments. One session per (item, audio track, start offset), a few at a time; the least
// recently used one makes room for a new one, and a session nobody has asked for in a while is stopped and its
// files removed by a reaper thread.

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/models.h"
#include "core/config.h"
#include "core/error.h"
#include "core/process.h"
#include "sources/source.h"

namespace vidloom::playback {

inline constexpr const char* PLAYLIST_NAME = "index.m3u8";
// Pieces in which a remote file is written to ffmpeg's stdin.
inline constexpr size_t FEED_CHUNK = 512 * 1024;
// How much of ffmpeg's error output a failure reports, in characters.
inline constexpr size_t ERROR_TAIL_CHARS = 500;

// A transcode that failed or did not start in time; the message is the one users see.
class TranscodeError : public Error {
public:
    enum class Reason { Failed, TimedOut, Closed };
    TranscodeError(Reason reason, const std::string& message) : Error(ErrorKind::Internal, message), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

struct TranscodeKey {
    int64_t item_id = 0;
    int64_t audio_index = 0;
    int64_t offset = 0;  // whole seconds
    auto operator<=>(const TranscodeKey&) const = default;
    // "{item id}_a{audio index}_o{offset}": the session's directory name, and how logs name the session.
    std::string name() const;
};

struct TranscodeOptions {
    std::string ffmpeg = "ffmpeg";
    std::string preset = "veryfast";
    std::string crf = "23";
    int segment_seconds = config::HLS_SEGMENT_SECONDS;
    size_t max_sessions = 3;
    // A session untouched for longer than this is reaped; the reaper looks every reaper_period.
    std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
    std::chrono::milliseconds reaper_period{std::chrono::seconds(30)};
    // How long ensure_session waits for the first segment, and how often it looks.
    std::chrono::milliseconds first_output_wait{std::chrono::seconds(25)};
    std::chrono::milliseconds poll_interval{250};
    // How long a child may take to end after SIGTERM before it is killed.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};

    static TranscodeOptions from(const config::Settings& settings);
};

// The ffmpeg command of one session, in order; `input` is the local path, or "pipe:0" for a fed one.
std::vector<std::string> transcode_command(const TranscodeOptions& options, const TranscodeKey& key,
                                           const std::string& input, const std::filesystem::path& dir);

// The last `count` characters of bytes read as UTF-8, undecodable bytes replaced by U+FFFD.
std::string last_characters(std::string_view bytes, size_t count);

// Whether the configured ffmpeg can be found (a bare name on the search path).
bool ffmpeg_available(process::ExecutableLookup& executables, const std::string& ffmpeg);

// One ffmpeg child and its output directory. Made and started by TranscodeSessions.
class TranscodeSession {
public:
    using Clock = std::chrono::steady_clock;

    TranscodeSession(TranscodeKey key, std::filesystem::path dir, const TranscodeOptions& options,
                     catalogue::MediaItem item, std::shared_ptr<sources::FileSource> source);
    ~TranscodeSession();
    TranscodeSession(const TranscodeSession&) = delete;
    TranscodeSession& operator=(const TranscodeSession&) = delete;

    const TranscodeKey& key() const { return key_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path playlist() const { return dir_ / PLAYLIST_NAME; }
    // A process exists and has not exited.
    bool is_alive();
    // The child's exit status once it has ended; nullopt while it runs or before it started.
    std::optional<process::ExitStatus> exit_status();
    // The playlist exists and the directory holds a segment.
    bool has_output() const;
    // The last ERROR_TAIL_CHARS characters of ffmpeg's error output, once the child has ended.
    std::string error_text();
    // Empties (or makes) the directory and starts ffmpeg, by local path or fed through stdin. Throws ProcessError
    // when the child cannot start.
    void start();
    // SIGTERM, the grace period, SIGKILL; the child is always reaped and a feeding thread joined.
    void stop();
    // stop(), then the directory is removed with everything in it (errors ignored).
    void cleanup();
    // A session that was stopped or cleaned up never produces anything again.
    bool stopped() const { return stopped_.load(); }

    void touch() { last_access_.store(Clock::now().time_since_epoch().count()); }
    Clock::time_point last_access() const { return Clock::time_point(Clock::duration(last_access_.load())); }

private:
    void feed(core::UniqueFd pipe);

    const TranscodeKey key_;
    const std::filesystem::path dir_;
    const TranscodeOptions options_;
    const catalogue::MediaItem item_;
    const std::shared_ptr<sources::FileSource> source_;
    std::atomic<Clock::rep> last_access_;
    std::atomic<bool> stopped_{false};

    std::mutex mutex_;  // guards child_ and feeder_: a Child is used from one thread at a time
    process::Child child_;
    bool started_ = false;
    std::thread feeder_;
};

// The session table: every transcode of the server, owned by the application's context.
class TranscodeSessions {
public:
    // Creates `root` (the parent of the session directories) and starts the reaper thread.
    TranscodeSessions(std::filesystem::path root, TranscodeOptions options);
    // Stops the reaper and every session.
    ~TranscodeSessions();
    TranscodeSessions(const TranscodeSessions&) = delete;
    TranscodeSessions& operator=(const TranscodeSessions&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const TranscodeOptions& options() const { return options_; }

    // A running or finished session for the key whose playlist has a segment, starting one when there is none (or
    // only one that died without output). Waits at most `wait` (the options' first-output wait by default) for the
    // first segment. Throws TranscodeError "ffmpeg failed: …" or "transcode did not produce output in time", and
    // ProcessError when ffmpeg cannot start.
    std::shared_ptr<TranscodeSession> ensure_session(const catalogue::MediaItem& item,
                                                     std::shared_ptr<sources::FileSource> source,
                                                     int64_t audio_index = 0, int64_t offset = 0,
                                                     std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // The key's session, its last use refreshed; never starts anything.
    std::shared_ptr<TranscodeSession> get_session(const TranscodeKey& key);
    // Stops and removes the sessions idle for longer than the idle limit.
    void reap_idle();
    // Stops every session and removes its directory; sessions asked for afterwards are refused, since the server is
    // shutting down.
    void stop_all();
    size_t size() const;

private:
    using Entry = std::pair<TranscodeKey, std::shared_ptr<TranscodeSession>>;
    // The caller holds mutex_.
    void enforce_cap_locked();
    void reaper_loop();

    const std::filesystem::path root_;
    const TranscodeOptions options_;
    mutable std::mutex mutex_;
    std::vector<Entry> sessions_;  // in insertion order
    bool closed_ = false;

    std::mutex reaper_mutex_;
    std::condition_variable reaper_wake_;
    bool reaper_stopping_ = false;
    std::thread reaper_;
};

}  // namespace vidloom::playback
