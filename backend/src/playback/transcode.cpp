#include "playback/transcode.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/log.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace vidloom::playback {

namespace fs = std::filesystem;

namespace {

bool has_segment(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (::fnmatch("seg*.ts", name.c_str(), 0) == 0) return true;
    }
    return false;
}

// The HLS muxer's part of every session's command: a growing event playlist of short MPEG-TS segments.
void append_hls_output(std::vector<std::string>& argv, const TranscodeOptions& options, const fs::path& dir) {
    argv.insert(argv.end(), {"-f", "hls", "-hls_time", std::to_string(options.segment_seconds), "-hls_list_size", "0",
                             "-hls_playlist_type", "event", "-hls_flags", "independent_segments",
                             "-hls_segment_filename", (dir / "seg%05d.ts").string(), (dir / PLAYLIST_NAME).string()});
}

// The start of every session's command: the tool, the input (sought to `seek` seconds unless that is empty) and
// the two streams it plays.
std::vector<std::string> command_head(const TranscodeOptions& options, const TranscodeKey& key,
                                      const std::string& input, const std::string& seek) {
    std::vector<std::string> argv = {options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    // An input option: ffmpeg seeks in a file it reads itself, and drops what comes first from a pipe.
    if (!seek.empty()) argv.insert(argv.end(), {"-ss", seek});
    argv.insert(argv.end(), {"-i", input});
    // "?": a file without that audio stream is transcoded without sound instead of failing.
    argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a:" + std::to_string(key.audio_index) + "?", "-sn"});
    return argv;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

std::string TranscodeKey::name() const {
    return std::to_string(item_id) + "_a" + std::to_string(audio_index) + "_o" + std::to_string(offset);
}

TranscodeOptions TranscodeOptions::from(const config::Settings& settings) {
    TranscodeOptions options;
    options.ffmpeg = settings.ffmpeg_bin;
    options.preset = settings.transcode_preset;
    options.crf = settings.transcode_crf;
    options.remux = settings.transcode_remux;
    options.ffprobe = settings.ffprobe_bin;
    options.first_output_wait =
        std::chrono::milliseconds(static_cast<int64_t>(std::llround(settings.transcode_wait_seconds * 1000)));
    // A quarter of the request workers: players that start together still leave the rest to everything else.
    options.max_output_waits = static_cast<size_t>(std::max(1, settings.workers / 4));
    return options;
}

std::vector<std::string> transcode_command(const TranscodeOptions& options, const TranscodeKey& key,
                                           const std::string& input, const fs::path& dir) {
    const std::string seconds = std::to_string(options.segment_seconds);
    std::vector<std::string> argv =
        command_head(options, key, input, key.offset > 0 ? std::to_string(key.offset) : std::string());
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", options.preset, "-crf", options.crf, "-profile:v", "high",
                             "-level", "4.1", "-pix_fmt", "yuv420p"});
    // The HLS muxer cuts only at keyframes, and libx264 places one every 250 frames: without forced keyframes the
    // first segment would be about 10 s long and the first playlist would take more than twice as long to appear.
    argv.insert(argv.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + seconds + ")"});
    argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "160k"});
    append_hls_output(argv, options, dir);
    return argv;
}

std::vector<std::string> remux_command(const TranscodeOptions& options, const TranscodeKey& key,
                                       const std::string& input, const fs::path& dir, const StreamPlan& plan) {
    // Seeking to the asked second, a copy still starts at the keyframe at or before it (the session's start); the
    // sound begins at the asked second itself, where the player starts, so none is made for the part before it.
    std::vector<std::string> argv =
        command_head(options, key, input, key.offset > 0 ? std::to_string(key.offset) : std::string());
    // Segments can only be cut at the source's keyframes; the muxer writes each one's real length and the longest
    // as the target duration.
    argv.insert(argv.end(), {"-c:v", "copy"});
    if (plan.copy_audio) {
        argv.insert(argv.end(), {"-c:a", "copy"});
    } else {
        argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "160k"});
    }
    append_hls_output(argv, options, dir);
    return argv;
}

std::vector<double> segment_durations(std::string_view playlist) {
    std::vector<double> out;
    size_t at = 0;
    while ((at = playlist.find("#EXTINF:", at)) != std::string_view::npos) {
        at += 8;
        const std::string number(playlist.substr(at, playlist.find_first_of(",\r\n", at) - at));
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        out.push_back(end == number.c_str() ? 0.0 : value);
    }
    return out;
}

std::string last_characters(std::string_view bytes, size_t count) {
    return std::string(unicode::last_code_points(unicode::repair(bytes), count));
}

bool ffmpeg_available(process::ExecutableLookup& executables, const std::string& ffmpeg) {
    return executables.find(ffmpeg).has_value();
}

// ---------------------------------------------------------------------------------------------------------------
// What wakes a request waiting for a first segment: the files ffmpeg writes, seen through one inotify descriptor
// for the whole table, read by a worker of its own (the reaper may spend seconds stopping a child).

class OutputWatch {
public:
    OutputWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Without inotify (its limits reached) the waiting requests still look now and then.
        if (!inotify_) {
            log::get("transcode")->warn("new transcode files are looked for, not watched: {}", std::strerror(errno));
            return;
        }
        worker_.start([this](std::stop_token) { return round(); });
    }
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;
    ~OutputWatch() { worker_.stop(); }

    // The session's directory was (re)made: its new files are told to it until forget().
    void watch(const fs::path& dir, TranscodeSession* session) {
        if (!inotify_) return;
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
        if (wd < 0) return;
        std::lock_guard lock(mutex_);
        watched_[wd] = session;
    }
    // From now on the session is told nothing; once this returns, it is never called again.
    void forget(TranscodeSession* session) {
        std::lock_guard lock(mutex_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (it->second == session) {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = watched_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    core::Worker::Clock::duration round() {
        pollfd fds[2] = {{worker_.wake_fd(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || !(fds[1].revents & POLLIN)) return core::Worker::Clock::duration::zero();
        alignas(inotify_event) char buffer[16384];
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto it = watched_.find(event->wd);
            if (it == watched_.end()) continue;
            if (event->mask & IN_IGNORED) {
                watched_.erase(it);  // the directory went (a session starting again removes it first)
                continue;
            }
            it->second->signal_change();
        }
        return core::Worker::Clock::duration::zero();
    }

    core::UniqueFd inotify_;
    std::mutex mutex_;  // guards watched_, and calls into sessions, so forget() waits for a call under way
    std::map<int, TranscodeSession*> watched_;
    core::Worker worker_{"transcode output watch"};  // last: its rounds use the members above
};

// What a feeding thread shares with its session. The thread owns everything else it uses, so a session that stops
// may leave a feeder blocked in a remote read to end by itself.
struct FeedState {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // under mutex
};

namespace {

// Writes the file to ffmpeg's stdin. Failures end the input early; ffmpeg then finishes with what it got. The pipe
// closes on every way out.
void feed(const std::shared_ptr<sources::FileSource>& source, const std::string& rel_path, int64_t item_id,
          core::UniqueFd pipe, FeedState& state) {
    try {
        auto stream = source->open(rel_path);
        std::vector<char> buffer(FEED_CHUNK);
        while (!state.stop.load()) {
            const size_t got = stream->read(buffer.data(), buffer.size());
            if (got == 0) break;
            size_t put = 0;
            while (put < got) {
                const ssize_t n = ::write(pipe.get(), buffer.data() + put, got - put);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return;  // ffmpeg stopped reading (EPIPE): that is its business
                }
                put += static_cast<size_t>(n);
            }
        }
    } catch (const std::exception& e) {
        log::get("transcode")->debug("feeding item {} ended: {}", item_id, e.what());
    }
}

// Waits up to `grace` for a feeder told to stop, and joins it; one still blocked in a read of its source is left to
// end by itself (it owns what it uses).
void finish_feeder(std::thread feeder, const std::shared_ptr<FeedState>& state, std::chrono::milliseconds grace,
                   const std::string& name) {
    if (!feeder.joinable()) return;
    bool done = false;
    {
        std::unique_lock lock(state->mutex);
        done = state->ended.wait_for(lock, grace, [&] { return state->done; });
    }
    if (done) {
        feeder.join();
        return;
    }
    log::get("transcode")
        ->warn("the feeder of {} is still waiting for its source; it ends when the read returns", name);
    feeder.detach();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// One session.

TranscodeSession::TranscodeSession(TranscodeKey key, fs::path dir, const TranscodeOptions& options,
                                   catalogue::MediaItem item, std::shared_ptr<sources::FileSource> source,
                                   std::shared_ptr<StreamFactsCache> facts_cache,
                                   std::shared_ptr<OutputWatch> output_watch)
    : key_(key),
      dir_(std::move(dir)),
      options_(options),
      item_(std::move(item)),
      source_(std::move(source)),
      facts_cache_(std::move(facts_cache)),
      output_watch_(std::move(output_watch)),
      last_access_(Clock::now().time_since_epoch().count()),
      start_seconds_(static_cast<double>(key_.offset)) {}

TranscodeSession::~TranscodeSession() { stop(); }

bool TranscodeSession::is_alive() {
    std::lock_guard lock(mutex_);
    return started_ && child_.running();
}

std::optional<process::ExitStatus> TranscodeSession::exit_status() {
    std::lock_guard lock(mutex_);
    if (!started_) return std::nullopt;
    child_.running();
    return child_.status();
}

bool TranscodeSession::has_output() const {
    std::error_code ec;
    return start_known_.load() && fs::exists(playlist(), ec) && has_segment(dir_);
}

std::string TranscodeSession::error_text() {
    std::lock_guard lock(mutex_);
    return last_characters(child_.final_error_tail(), ERROR_TAIL_CHARS);
}

std::optional<std::string> TranscodeSession::start_error() {
    std::lock_guard lock(mutex_);
    return start_error_;
}

bool TranscodeSession::replaceable() {
    {
        std::lock_guard lock(mutex_);
        if (start_error_) return true;
        if (!started_ || child_.running()) return false;
    }
    std::error_code ec;
    return !fs::exists(playlist(), ec);
}

StreamPlan TranscodeSession::plan(const std::optional<std::string>& local, double& start, bool& keyframe_pending) {
    start = static_cast<double>(key_.offset);
    keyframe_pending = false;
    if (!options_.remux) return {};
    // A file read from a pipe cannot be searched for the keyframe before an offset: it is encoded from there.
    if (!local && key_.offset > 0) return {};
    // A remote file is recognised by what the catalogue knows of it.
    const auto stamp =
        local ? StreamFactsCache::stamp_of(*local) : std::optional(StreamFactsCache::FileStamp{item_.file_size, 0});
    if (facts_cache_ && stamp) {
        if (auto known = facts_cache_->find(item_.id, key_.audio_index, *stamp)) {
            media_duration_.store(known->duration);
            StreamPlan plan = plan_streams(*known, true);
            // A copy from the start begins at 0; from an offset it begins at the keyframe before it, which is looked
            // up while ffmpeg already reads.
            if (plan.copy_video && key_.offset > 0) keyframe_pending = true;
            return plan;
        }
    }
    const auto facts =
        local ? probe_stream_facts(options_.ffprobe, *local, key_.audio_index, key_.offset, options_.probe_limit)
              : probe_stream_facts(options_.ffprobe, *source_, item_.rel_path, key_.audio_index, options_.probe_limit);
    if (!facts) return {};
    media_duration_.store(facts->duration);
    // A failed probe is not remembered: the next session asks again.
    if (facts_cache_ && stamp) facts_cache_->store(item_.id, key_.audio_index, *stamp, *facts);
    StreamPlan plan = plan_streams(*facts, true);
    if (plan.copy_video) {
        const auto keyframe = copy_start(*facts, static_cast<double>(key_.offset));
        if (!keyframe) return StreamPlan{false, false, "no keyframe near the offset"};
        start = *keyframe;
    }
    return plan;
}

void TranscodeSession::start() {
    std::optional<std::string> local;
    try {
        local = source_->local_path(item_.rel_path);
    } catch (const std::exception&) {
        local.reset();
    }
    // What to copy is decided before the child exists, without the session's lock: the probe reads the file.
    double start = 0;
    bool keyframe_pending = false;
    const StreamPlan streams = plan(local, start, keyframe_pending);
    {
        std::lock_guard lock(mutex_);
        spawn_locked(streams, local, start);
        if (!keyframe_pending) {
            start_known_.store(true);
            signal_change();
            return;
        }
    }
    settle_copy_start(*local);
}

void TranscodeSession::settle_copy_start(const std::string& local) {
    const auto offset = static_cast<double>(key_.offset);
    const auto facts = probe_stream_facts(options_.ffprobe, local, key_.audio_index, key_.offset, options_.probe_limit);
    const auto keyframe = facts ? copy_start(*facts, offset) : std::nullopt;
    if (keyframe) {
        start_seconds_.store(*keyframe);
        start_known_.store(true);
        signal_change();
        log::get("transcode")->info("the copy of {} starts at {:.3f} s", key_.name(), *keyframe);
        return;
    }
    // The running copy would start at a keyframe too far back (or unknown): the picture is encoded from the offset.
    std::lock_guard lock(mutex_);
    child_.terminate(options_.stop_grace);
    spawn_locked(StreamPlan{false, false, "no keyframe near the offset"}, local, offset);
    start_known_.store(true);
    signal_change();
}

void TranscodeSession::spawn_locked(const StreamPlan& plan, const std::optional<std::string>& local, double start) {
    if (stopped_.load()) throw TranscodeError(TranscodeError::Reason::Closed, "transcode was stopped");
    try {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_);
        if (output_watch_) output_watch_->watch(dir_, this);
        const std::string input = local ? *local : std::string("pipe:0");
        const auto argv = plan.copy_video ? remux_command(options_, key_, input, dir_, plan)
                                          : transcode_command(options_, key_, input, dir_);
        log::get("transcode")->info("transcode start item={} local={}", item_.id, local ? "true" : "false");
        if (plan.copy_video) {
            log::get("transcode")
                ->info("copying the picture of {} from {:.3f} s, audio {}", key_.name(), start,
                       plan.copy_audio ? "copied" : "encoded");
        } else if (options_.remux) {
            log::get("transcode")
                ->info("encoding the picture of {}: {}", key_.name(),
                       plan.reason.empty() ? "streams unknown" : plan.reason);
        }
        start_seconds_.store(start);
        copies_video_.store(plan.copy_video);
        process::ChildOptions child_options;
        child_options.in = local ? process::Stdio::Null : process::Stdio::Pipe;
        child_options.out = process::Stdio::Null;
        child_options.err = process::Stdio::Tail;
        // Enough bytes for the last characters however they are encoded.
        child_options.stderr_tail_bytes = ERROR_TAIL_CHARS * 4;
        // The end of its error output is the end of the child: a request waiting for output need not wait on.
        child_options.on_error_closed = [this] { signal_change(); };
        child_ = process::Child::spawn(argv, child_options);
        started_ = true;
        if (!local) start_feeder_locked();
    } catch (const std::exception& e) {
        start_error_ = e.what();
        signal_change();
        throw TranscodeError(TranscodeError::Reason::Failed, "ffmpeg failed: " + *start_error_);
    }
}

void TranscodeSession::start_feeder_locked() {
    // The feeding thread gets a write end of its own (close-on-exec, so no other child inherits it); the Child's is
    // closed, so ffmpeg sees the end of its input exactly when the feeder is done.
    core::UniqueFd pipe(::fcntl(child_.write_fd(), F_DUPFD_CLOEXEC, 0));
    child_.close_stdin();
    if (!pipe) {
        const std::string reason = std::strerror(errno);
        child_.terminate(options_.stop_grace);
        throw process::ProcessError("cannot feed ffmpeg: " + reason);
    }
    feed_state_ = std::make_shared<FeedState>();
    feeder_ = std::thread([source = source_, rel_path = item_.rel_path, id = item_.id, fd = std::move(pipe),
                           state = feed_state_]() mutable {
        feed(source, rel_path, id, std::move(fd), *state);
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    });
}

void TranscodeSession::segment_requested(int64_t index) {
    int64_t seen = furthest_segment_.load();
    while (index > seen && !furthest_segment_.compare_exchange_weak(seen, index)) {}
    if (paused_.load()) pace();
}

void TranscodeSession::pace() {
    if (stopped_.load()) return;
    // The playlist lists only finished segments: what lies beyond the furthest one asked for is made ahead.
    const auto durations = segment_durations(read_text(playlist()));
    const auto asked = static_cast<size_t>(std::max<int64_t>(furthest_segment_.load() + 1, 0));
    double ahead = 0;
    for (size_t i = asked; i < durations.size(); ++i) ahead += durations[i];
    std::lock_guard lock(mutex_);
    if (!started_ || stopped_.load() || !child_.running()) return;
    if (!paused_.load() && ahead > options_.pause_ahead_seconds) {
        ::kill(child_.pid(), SIGSTOP);
        paused_.store(true);
        log::get("transcode")->info("pausing {}: {:.0f} s ahead of playback", key_.name(), ahead);
    } else if (paused_.load() && ahead < options_.resume_within_seconds) {
        ::kill(child_.pid(), SIGCONT);
        paused_.store(false);
        log::get("transcode")->info("resuming {}", key_.name());
    }
}

void TranscodeSession::stop() {
    stopped_.store(true);
    if (output_watch_) output_watch_->forget(this);
    process::Child child;
    std::thread feeder;
    std::shared_ptr<FeedState> feed_state;
    {
        std::lock_guard lock(mutex_);
        // A paused child would not see SIGTERM until continued.
        if (paused_.exchange(false) && child_.running()) ::kill(child_.pid(), SIGCONT);
        child = std::move(child_);
        feeder = std::move(feeder_);
        feed_state = feed_state_;
    }
    signal_change();
    if (feed_state) feed_state->stop.store(true);
    // Ending the child first breaks the feeder's pipe, so a feeder blocked on a full pipe returns at once; one
    // blocked in a read of its source returns when that read does.
    child.terminate(options_.stop_grace);
    if (feed_state) finish_feeder(std::move(feeder), feed_state, options_.stop_grace, key_.name());
}

void TranscodeSession::signal_change() {
    {
        std::lock_guard lock(change_mutex_);
        ++changes_;
    }
    changed_.notify_all();
}

uint64_t TranscodeSession::changes() const {
    std::lock_guard lock(change_mutex_);
    return changes_;
}

void TranscodeSession::wait_for_change(uint64_t& seen, Clock::time_point until) {
    std::unique_lock lock(change_mutex_);
    changed_.wait_until(lock, until, [&] { return changes_ != seen; });
    seen = changes_;
}

void TranscodeSession::cleanup() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// ---------------------------------------------------------------------------------------------------------------
// The table. Its lock guards the entries only: starting, stopping and removing files happen outside it, so no
// request waits behind another session's child.

TranscodeSessions::TranscodeSessions(fs::path root, TranscodeOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      output_watch_(std::make_shared<OutputWatch>()),
      preset_(options_.preset),
      crf_(options_.crf) {
    if (!root_.empty()) {
        std::error_code ec;
        fs::create_directories(root_, ec);
    }
    next_reap_ = TranscodeSession::Clock::now() + options_.reaper_period;
    const auto period = std::min(options_.pace_period, options_.reaper_period);
    reaper_.start([this](std::stop_token) { return reaper_round(); }, period);
}

TranscodeSessions::~TranscodeSessions() {
    reaper_.stop();
    stop_all();
}

std::shared_ptr<TranscodeSession> TranscodeSessions::take_locked(std::vector<Entry>::iterator it) {
    auto session = std::move(it->second);
    retiring_.insert(it->first);
    sessions_.erase(it);
    return session;
}

void TranscodeSessions::retire(const std::shared_ptr<TranscodeSession>& session) {
    session->cleanup();
    {
        std::lock_guard lock(mutex_);
        auto it = retiring_.find(session->key());
        if (it != retiring_.end()) retiring_.erase(it);
    }
    retired_.notify_all();
}

void TranscodeSessions::retire_later(SessionList sessions) {
    if (sessions.empty()) return;
    {
        std::lock_guard lock(doomed_mutex_);
        for (auto& s : sessions) doomed_.push_back(std::move(s));
    }
    reaper_.wake();
}

// Holds one of the places for requests waiting for a first segment, for as long as it lives.
class TranscodeSessions::WaitSlot {
public:
    explicit WaitSlot(TranscodeSessions& table) : table_(table) {
        std::lock_guard lock(table_.mutex_);
        if (table_.output_waits_ >= std::max<size_t>(table_.options_.max_output_waits, 1))
            throw TranscodeError(TranscodeError::Reason::Busy,
                                 "too many players are waiting for a transcode to start; try again shortly");
        ++table_.output_waits_;
    }
    ~WaitSlot() {
        std::lock_guard lock(table_.mutex_);
        --table_.output_waits_;
    }
    WaitSlot(const WaitSlot&) = delete;
    WaitSlot& operator=(const WaitSlot&) = delete;

private:
    TranscodeSessions& table_;
};

std::shared_ptr<TranscodeSession> TranscodeSessions::ensure_session(const catalogue::MediaItem& item,
                                                                    std::shared_ptr<sources::FileSource> source,
                                                                    int64_t audio_index, int64_t offset,
                                                                    std::optional<std::chrono::milliseconds> wait) {
    const TranscodeKey key{item.id, audio_index, offset};
    if (auto ready = ready_session(key)) return ready;
    const auto deadline = TranscodeSession::Clock::now() + wait.value_or(options_.first_output_wait);
    // Taken before anything starts: a request that may not wait leaves the table as it found it.
    const WaitSlot slot(*this);
    Claim claimed = claim(item, std::move(source), key);
    claimed.session->touch();
    if (claimed.starter) start_claimed(claimed);
    wait_for_output(*claimed.session, deadline);
    return claimed.session;
}

std::shared_ptr<TranscodeSession> TranscodeSessions::ready_session(const TranscodeKey& key) {
    std::shared_ptr<TranscodeSession> found;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw TranscodeError(TranscodeError::Reason::Closed, "server is shutting down");
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Entry& e) { return e.first == key; });
        if (it == sessions_.end()) return nullptr;
        found = it->second;
    }
    // Looked at without the table's lock: it asks the disk.
    if (!found->has_output()) return nullptr;
    found->touch();
    return found;
}

void TranscodeSessions::set_encoding(std::string preset, std::string crf) {
    std::lock_guard lock(mutex_);
    preset_ = std::move(preset);
    crf_ = std::move(crf);
}

TranscodeSessions::Claim TranscodeSessions::claim(const catalogue::MediaItem& item,
                                                  std::shared_ptr<sources::FileSource> source,
                                                  const TranscodeKey& key) {
    Claim out;
    const auto find_locked = [&] {
        return std::find_if(sessions_.begin(), sessions_.end(), [&](const Entry& e) { return e.first == key; });
    };
    const auto create_locked = [&] {
        // The dead session of this very key is what the new one replaces: it must not count toward the cap, or a
        // live session of another key would be stopped to make room for a replacement.
        out.evicted = make_room_locked();
        TranscodeOptions options = options_;
        options.preset = preset_;
        options.crf = crf_;
        out.session = std::make_shared<TranscodeSession>(key, root_ / key.name(), options, item, std::move(source),
                                                         facts_cache_, output_watch_);
        sessions_.emplace_back(key, out.session);
        out.starter = true;
    };
    while (!out.session) {
        std::shared_ptr<TranscodeSession> found;
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw TranscodeError(TranscodeError::Reason::Closed, "server is shutting down");
            auto it = find_locked();
            if (it == sessions_.end()) {
                create_locked();
                break;
            }
            found = it->second;
        }
        // Looked at without the table's lock (it asks the child and the disk). A finished session, or one that
        // failed after writing its playlist, is kept as it is: its output stays playable. A session still
        // starting is shared. Only one that died without output, or never started, is replaced.
        if (!found->replaceable()) {
            out.session = found;
            break;
        }
        std::lock_guard lock(mutex_);
        auto it = find_locked();
        if (it != sessions_.end() && it->second == found) {
            out.dead = take_locked(it);
            create_locked();
        }
        // Otherwise another request replaced it meanwhile: look again.
    }
    return out;
}

void TranscodeSessions::start_claimed(Claim& claimed) {
    // Other viewers' sessions stop on the reaper, so no request waits for them; this key's own old one is gone
    // before the new one takes its directory.
    retire_later(std::move(claimed.evicted));
    if (claimed.dead) retire(claimed.dead);
    {
        std::unique_lock lock(mutex_);
        retired_.wait(lock, [&] { return retiring_.count(claimed.session->key()) == 0; });
    }
    // A child that cannot start leaves its entry without a process; the next request replaces it.
    claimed.session->start();
}

void TranscodeSessions::wait_for_output(TranscodeSession& session, TranscodeSession::Clock::time_point deadline) {
    // Changes are counted from before the first look, so none that comes between a look and the wait is missed.
    uint64_t seen = session.changes();
    for (;;) {
        // The exit status first: output checked after the child has ended is all the output there will be.
        const auto status = session.exit_status();
        if (session.has_output()) return;
        if (session.stopped()) throw TranscodeError(TranscodeError::Reason::Closed, "transcode was stopped");
        if (auto error = session.start_error())
            throw TranscodeError(TranscodeError::Reason::Failed, "ffmpeg failed: " + *error);
        // A copy whose keyframe is still being looked up may have ended already (a short file): its output counts
        // once the start is known.
        if (status && session.start_settled()) {
            // An exit without output (an offset past the end, say) will never produce any: no point waiting.
            const std::string text = session.error_text();
            throw TranscodeError(TranscodeError::Reason::Failed,
                                 "ffmpeg failed: " + (text.empty() ? std::string("unknown error") : text));
        }
        const auto now = TranscodeSession::Clock::now();
        if (now >= deadline)
            throw TranscodeError(TranscodeError::Reason::TimedOut, "transcode did not produce output in time");
        // The session tells of its new files and of its child's end; the interval is a fallback for a change it
        // could not see (no inotify watch left, a file written before the watch began).
        session.wait_for_change(seen, std::min(deadline, now + options_.poll_interval));
    }
}

std::shared_ptr<TranscodeSession> TranscodeSessions::get_session(const TranscodeKey& key) {
    std::lock_guard lock(mutex_);
    for (auto& [k, session] : sessions_) {
        if (k == key) {
            session->touch();
            return session;
        }
    }
    return nullptr;
}

bool TranscodeSessions::remove(const TranscodeKey& key) {
    std::shared_ptr<TranscodeSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Entry& e) { return e.first == key; });
        if (it == sessions_.end()) return false;
        session = take_locked(it);
    }
    log::get("transcode")->info("stopping released transcode {}", key.name());
    retire(session);
    return true;
}

TranscodeSessions::SessionList TranscodeSessions::make_room_locked() {
    SessionList out;
    while (!sessions_.empty() && sessions_.size() >= options_.max_sessions) {
        // The least recently used; on equal times the one inserted first.
        auto lru = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second->last_access() < lru->second->last_access()) lru = it;
        log::get("transcode")->info("transcode cap reached; stopping LRU {}", lru->first.name());
        out.push_back(take_locked(lru));
    }
    return out;
}

void TranscodeSessions::reap_idle() {
    const auto now = TranscodeSession::Clock::now();
    SessionList idle;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (now - it->second->last_access() > options_.idle_limit) {
                log::get("transcode")->info("reaping idle transcode {}", it->first.name());
                const auto at = it - sessions_.begin();
                idle.push_back(take_locked(it));
                it = sessions_.begin() + at;
            } else {
                ++it;
            }
        }
    }
    for (const auto& session : idle) retire(session);
}

uint64_t TranscodeSessions::clear_finished() {
    // No session's folder begins with it (theirs begin with the item's id).
    static const std::string CLEARING_PREFIX = ".clearing-";
    SessionList finished;
    std::vector<fs::path> unowned;
    uint64_t freed = 0;
    {
        // Held while unowned folders go, so that none is taken from a session claimed meanwhile: a new session
        // enters the table under this lock before its folder is made.
        std::lock_guard lock(mutex_);
        std::set<std::string> owned;
        for (const auto& key : retiring_) owned.insert(key.name());
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto& session = it->second;
            const bool ended = session->exit_status().has_value() || session->start_error().has_value();
            const bool read_lately =
                TranscodeSession::Clock::now() - session->last_access() < options_.clear_spares_recent;
            if (!ended || read_lately) {
                owned.insert(it->first.name());
                ++it;
                continue;
            }
            log::get("transcode")->info("clearing finished transcode {}", it->first.name());
            const auto at = it - sessions_.begin();
            // Counted here: retiring it below removes its folder.
            freed += paths::disk_usage(session->dir());
            finished.push_back(take_locked(it));
            owned.insert(finished.back()->key().name());
            it = sessions_.begin() + at;
        }
        // Only moved aside here, which is quick: sizing and removing a large folder would hold up every player.
        std::error_code ec;
        if (!root_.empty())
            for (fs::directory_iterator entry(root_, ec), end; !ec && entry != end; entry.increment(ec)) {
                const std::string name = entry->path().filename().string();
                if (owned.count(name) > 0) continue;
                if (name.starts_with(CLEARING_PREFIX)) {
                    unowned.push_back(entry->path());
                    continue;
                }
                const fs::path aside = root_ / (CLEARING_PREFIX + name);
                std::error_code rename_ec;
                fs::rename(entry->path(), aside, rename_ec);
                unowned.push_back(rename_ec ? entry->path() : aside);
            }
    }
    for (const auto& path : unowned) {
        const uint64_t size = paths::disk_usage(path);
        std::error_code remove_ec;
        fs::remove_all(path, remove_ec);
        if (!remove_ec) freed += size;
    }
    for (const auto& session : finished) retire(session);
    return freed;
}

void TranscodeSessions::pace_all() {
    SessionList running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : sessions_) running.push_back(entry.second);
    }
    for (const auto& session : running) session->pace();
}

core::Worker::Clock::duration TranscodeSessions::reaper_round() {
    SessionList doomed;
    {
        std::lock_guard lock(doomed_mutex_);
        doomed = std::move(doomed_);
        doomed_.clear();
    }
    try {
        for (const auto& session : doomed) retire(session);
        pace_all();
        if (TranscodeSession::Clock::now() >= next_reap_) {
            next_reap_ = TranscodeSession::Clock::now() + options_.reaper_period;
            reap_idle();
        }
    } catch (const std::exception& e) {
        log::get("transcode")->error("reaper error: {}", e.what());
    }
    return std::min(options_.pace_period, options_.reaper_period);
}

void TranscodeSessions::stop_all() {
    SessionList all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        while (!sessions_.empty()) all.push_back(take_locked(sessions_.begin()));
    }
    {
        std::lock_guard lock(doomed_mutex_);
        for (auto& s : doomed_) all.push_back(std::move(s));
        doomed_.clear();
    }
    for (const auto& session : all) retire(session);
    // Sessions the reaper thread is stopping at this moment are gone too before the server goes on shutting down.
    std::unique_lock lock(mutex_);
    retired_.wait(lock, [this] { return retiring_.empty(); });
}

size_t TranscodeSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

size_t TranscodeSessions::output_waits() const {
    std::lock_guard lock(mutex_);
    return output_waits_;
}

}  // namespace vidloom::playback
