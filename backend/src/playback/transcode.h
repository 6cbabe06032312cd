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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/models.h"
#include "core/config.h"
#include "core/error.h"
#include "core/process.h"
#include "core/worker.h"
#include "playback/remux.h"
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
    enum class Reason { Failed, TimedOut, Closed, Busy };
    // ffmpeg's failure is told to the player as it is; a transcode with no output in time is late, not broken;
    // a stopped one is the server going away; a busy table (too many requests waiting for a first segment) asks
    // the player to come back shortly.
    TranscodeError(Reason reason, const std::string& message)
        : Error(reason == Reason::Failed     ? ErrorKind::Failed
                : reason == Reason::TimedOut ? ErrorKind::TimedOut
                                             : ErrorKind::Unavailable,
                message),
          reason_(reason) {}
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
    // Clearing the transcode folder keeps a finished session that a player read this recently: it may still be
    // playing from those files.
    std::chrono::milliseconds clear_spares_recent{std::chrono::seconds(30)};
    // How long ensure_session waits for the first segment, and how often it looks when nothing told it of a change
    // (a session is told of its new files and of its child's end; the looks are a fallback).
    std::chrono::milliseconds first_output_wait{std::chrono::seconds(25)};
    std::chrono::milliseconds poll_interval{250};
    // How many requests may wait for a first segment at once: each holds a request worker while it waits, and
    // players that start together must leave workers for everything else.
    size_t max_output_waits = 8;
    // How long a child may take to end after SIGTERM before it is killed.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
    // Copy the picture when a browser can show it as it is (see plan_streams). Off unless the settings (on by
    // default there) turn it on, so a table built by hand transcodes as it always did.
    bool remux = false;
    std::string ffprobe = "ffprobe";
    std::chrono::milliseconds probe_limit{std::chrono::seconds(10)};
    // A session that has made more than pause_ahead seconds of media beyond the furthest segment asked for is
    // paused (SIGSTOP: no CPU at all), and continued once that segment comes within resume_within of its end.
    // The reaper thread looks every pace_period; a segment request looks at once.
    double pause_ahead_seconds = 60.0;
    double resume_within_seconds = 30.0;
    std::chrono::milliseconds pace_period{std::chrono::seconds(1)};

    static TranscodeOptions from(const config::Settings& settings);
};

// The ffmpeg command of one session, in order; `input` is the local path, or "pipe:0" for a fed one.
std::vector<std::string> transcode_command(const TranscodeOptions& options, const TranscodeKey& key,
                                           const std::string& input, const std::filesystem::path& dir);

// The command of a session that copies the picture: the same output as transcode_command, with the video (and,
// when `plan` says so, the audio) copied; its picture starts at the keyframe at or before the offset.
std::vector<std::string> remux_command(const TranscodeOptions& options, const TranscodeKey& key,
                                       const std::string& input, const std::filesystem::path& dir,
                                       const StreamPlan& plan);

// The durations of the segments an HLS playlist lists, in order.
std::vector<double> segment_durations(std::string_view playlist);

// The last `count` characters of bytes read as UTF-8, undecodable bytes replaced by U+FFFD.
std::string last_characters(std::string_view bytes, size_t count);

// Whether the configured ffmpeg can be found (a bare name on the search path).
bool ffmpeg_available(process::ExecutableLookup& executables, const std::string& ffmpeg);

class OutputWatch;
struct FeedState;

// One ffmpeg child and its output directory. Made and started by TranscodeSessions.
class TranscodeSession {
public:
    using Clock = std::chrono::steady_clock;

    // `facts_cache`, when given, remembers the file's streams between sessions of the same item; `output_watch`,
    // when given, tells the session of the files ffmpeg writes.
    TranscodeSession(TranscodeKey key, std::filesystem::path dir, const TranscodeOptions& options,
                     catalogue::MediaItem item, std::shared_ptr<sources::FileSource> source,
                     std::shared_ptr<StreamFactsCache> facts_cache = nullptr,
                     std::shared_ptr<OutputWatch> output_watch = nullptr);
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
    // The playlist exists, the directory holds a segment, and where the media begins is known.
    bool has_output() const;
    // The last ERROR_TAIL_CHARS characters of ffmpeg's error output, once the child has ended.
    std::string error_text();
    // Empties (or makes) the directory, decides between copying and encoding the picture, and starts ffmpeg, by
    // local path or fed through stdin. Throws ProcessError when the child cannot start, and TranscodeError when
    // the session was stopped first. Called once, without the table's lock.
    void start();
    // SIGTERM, the grace period, SIGKILL; the child is always reaped and a feeding thread joined, or left to end by
    // itself when its source's read does not return within the grace period. The session's lock is released
    // first: nothing that asks the session waits for the child or the feeder.
    void stop();
    // Where the session's media begins, in seconds of the film: the asked offset for an encoded picture, the
    // keyframe at or before it for a copied one. Known once start() has returned (or has_output() is true).
    double start_seconds() const { return start_seconds_.load(); }
    // Whether the session's offset lies at or past the end of the film, as far as its probe told: a copy from there
    // would replay the film's last seconds instead.
    bool starts_past_end() const {
        const double duration = media_duration_.load();
        return duration > 0 && static_cast<double>(key_.offset) >= duration;
    }
    bool copies_video() const { return copies_video_.load(); }
    // Where the media begins is known (start_seconds() is final).
    bool start_settled() const { return start_known_.load(); }
    // Set when start() failed: the reason, which waiting requests report.
    std::optional<std::string> start_error();
    // Dead without output, or never started because start() failed: the key's next request replaces it.
    bool replaceable();
    // A segment was asked for: playback has come this far. Continues a paused child that is now near enough.
    void segment_requested(int64_t index);
    // Pauses the child when it runs too far ahead of playback, continues it when playback comes near.
    void pace();
    bool paused() const { return paused_.load(); }
    // stop(), then the directory is removed with everything in it (errors ignored).
    void cleanup();
    // A session that was stopped or cleaned up never produces anything again.
    bool stopped() const { return stopped_.load(); }

    void touch() { last_access_.store(Clock::now().time_since_epoch().count()); }

    // Something a request waiting for the first output looks at may have changed: ffmpeg wrote a file, the child
    // ended, the start settled or failed, the session was stopped.
    void signal_change();
    // The count of changes so far; wait_for_change waits for the next one.
    uint64_t changes() const;
    // Waits until the count of changes differs from `seen` (and takes the new count), or until `until`.
    void wait_for_change(uint64_t& seen, Clock::time_point until);
    Clock::time_point last_access() const { return Clock::time_point(Clock::duration(last_access_.load())); }

private:
    // The streams and where the session starts; `keyframe_pending` when the copy can start before its keyframe
    // is known (the streams were remembered).
    StreamPlan plan(const std::optional<std::string>& local, double& start, bool& keyframe_pending);
    // Empties the directory and spawns ffmpeg for `plan`; the caller holds mutex_.
    void spawn_locked(const StreamPlan& plan, const std::optional<std::string>& local, double start);
    // For a copy already running from an offset: finds the keyframe it starts at, or, when there is none near,
    // replaces it with an encode from the offset.
    void settle_copy_start(const std::string& local);
    // Starts the thread that writes the file to ffmpeg's stdin; the caller holds mutex_.
    void start_feeder_locked();

    const TranscodeKey key_;
    const std::filesystem::path dir_;
    const TranscodeOptions options_;
    const catalogue::MediaItem item_;
    const std::shared_ptr<sources::FileSource> source_;
    const std::shared_ptr<StreamFactsCache> facts_cache_;
    const std::shared_ptr<OutputWatch> output_watch_;
    std::atomic<Clock::rep> last_access_;
    std::atomic<bool> stopped_{false};
    std::atomic<double> start_seconds_;
    std::atomic<double> media_duration_{0.0};  // from the probe; 0 when unknown
    std::atomic<bool> start_known_{false};
    std::atomic<bool> copies_video_{false};
    std::atomic<int64_t> furthest_segment_{-1};
    std::atomic<bool> paused_{false};

    std::mutex mutex_;  // guards child_, feeder_ and the start state: a Child is used from one thread at a time
    process::Child child_;
    bool started_ = false;
    std::optional<std::string> start_error_;
    std::thread feeder_;
    std::shared_ptr<FeedState> feed_state_;  // shared with the feeder, which may outlive the session

    mutable std::mutex change_mutex_;  // guards changes_
    std::condition_variable changed_;
    uint64_t changes_ = 0;
};

// The session table: every transcode of the server, owned by the application's context. Its worker stops the
// sessions taken out of the table, paces the running ones and reaps the idle ones.
class TranscodeSessions {
public:
    // Creates `root` (the parent of the session directories) and starts the reaper.
    TranscodeSessions(std::filesystem::path root, TranscodeOptions options);
    // Stops the reaper and every session.
    ~TranscodeSessions();
    TranscodeSessions(const TranscodeSessions&) = delete;
    TranscodeSessions& operator=(const TranscodeSessions&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const TranscodeOptions& options() const { return options_; }
    // The encoder's preset and quality for sessions started from now on; running ones keep theirs.
    void set_encoding(std::string preset, std::string crf);

    // A running or finished session for the key whose playlist has a segment, starting one when there is none (or
    // only one that died without output). Waits at most `wait` (the options' first-output wait by default) for the
    // first segment. Throws TranscodeError "ffmpeg failed: …" or "transcode did not produce output in time", and
    // ProcessError when ffmpeg cannot start; TranscodeError with Reason::Busy, before anything starts, when as many
    // requests as the options allow wait for a first segment already.
    std::shared_ptr<TranscodeSession> ensure_session(const catalogue::MediaItem& item,
                                                     std::shared_ptr<sources::FileSource> source,
                                                     int64_t audio_index = 0, int64_t offset = 0,
                                                     std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // The key's session, its last use refreshed; never starts anything.
    std::shared_ptr<TranscodeSession> get_session(const TranscodeKey& key);
    // Stops the key's session at once and removes its files; false when there is none.
    bool remove(const TranscodeKey& key);
    // Stops and removes the sessions idle for longer than the idle limit.
    void reap_idle();
    // Frees the disk space of transcodes that no longer run: the sessions whose ffmpeg has ended (or never
    // started) and folders no session owns (left by an earlier run of the server). Sessions whose ffmpeg runs, or
    // is being started, and finished ones a player read within clear_spares_recent are left alone. Returns the
    // bytes freed.
    uint64_t clear_finished();
    // Stops every session and removes its directory; sessions asked for afterwards are refused, since the server is
    // shutting down.
    void stop_all();
    size_t size() const;
    // Requests waiting for a first segment now.
    size_t output_waits() const;

private:
    using Entry = std::pair<TranscodeKey, std::shared_ptr<TranscodeSession>>;
    using SessionList = std::vector<std::shared_ptr<TranscodeSession>>;
    // The key's session as ensure_session found or made it.
    struct Claim {
        std::shared_ptr<TranscodeSession> session;
        std::shared_ptr<TranscodeSession> dead;  // the key's session it replaces, to retire before it starts
        SessionList evicted;                     // sessions taken out to make room
        bool starter = false;                    // this request made the session and starts it
    };
    class WaitSlot;
    // The key's live session, or a new one in its place.
    Claim claim(const catalogue::MediaItem& item, std::shared_ptr<sources::FileSource> source, const TranscodeKey& key);
    // Retires what the claim displaced and starts its session.
    void start_claimed(Claim& claim);
    // Waits until the session has output (returns) or never will, or until `deadline` (throws).
    void wait_for_output(TranscodeSession& session, TranscodeSession::Clock::time_point deadline);
    // The key's session when it has output already: nothing to wait for.
    std::shared_ptr<TranscodeSession> ready_session(const TranscodeKey& key);
    // Takes sessions out of the table so that one more fits; the caller holds mutex_ and cleans them up after
    // releasing it.
    SessionList make_room_locked();
    // Takes the entry out and notes its key as retiring; the caller holds mutex_.
    std::shared_ptr<TranscodeSession> take_locked(std::vector<Entry>::iterator it);
    // Stops a session that was taken out, removes its files and lets a new session of its key start.
    void retire(const std::shared_ptr<TranscodeSession>& session);
    // Hands sessions to the reaper thread, which retires them, so that no request waits for another one's stop.
    void retire_later(SessionList sessions);
    void pace_all();
    core::Worker::Clock::duration reaper_round();

    const std::filesystem::path root_;
    const TranscodeOptions options_;
    const std::shared_ptr<StreamFactsCache> facts_cache_ = std::make_shared<StreamFactsCache>();
    const std::shared_ptr<OutputWatch> output_watch_;
    mutable std::mutex mutex_;
    std::vector<Entry> sessions_;  // in insertion order
    // Keys whose old session is being stopped and removed: a new session of such a key waits for its directory.
    std::multiset<TranscodeKey> retiring_;
    std::condition_variable retired_;
    bool closed_ = false;
    size_t output_waits_ = 0;   // requests waiting for a first segment
    std::string preset_, crf_;  // for new sessions

    std::mutex doomed_mutex_;
    SessionList doomed_;                             // handed over by retire_later
    TranscodeSession::Clock::time_point next_reap_;  // the reaper's own
    core::Worker reaper_{"transcode reaper"};        // last: its rounds use the members above
};

}  // namespace vidloom::playback
