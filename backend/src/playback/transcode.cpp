#include "playback/transcode.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace vidloom::playback {

namespace fs = std::filesystem;

namespace {

// The UTF-8 sequence at the start of `s`: its length and whether it is valid. An invalid one is as long as its
// longest start that could still have become a character (at least one byte), and is replaced as one, as
// decoders following Unicode's advice do.
std::pair<size_t, bool> utf8_sequence(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= s.size()) return {i, false};
        const bool fits = i == 1 ? byte(i) >= low && byte(i) <= high : byte(i) >= 0x80 && byte(i) <= 0xBF;
        if (!fits) return {i, false};
    }
    return {length, true};
}

bool has_segment(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (::fnmatch("seg*.ts", name.c_str(), 0) == 0) return true;
    }
    return false;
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
    return options;
}

std::vector<std::string> transcode_command(const TranscodeOptions& options, const TranscodeKey& key,
                                           const std::string& input, const fs::path& dir) {
    const std::string seconds = std::to_string(options.segment_seconds);
    std::vector<std::string> argv = {options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    // An input option: ffmpeg seeks in a file it reads itself, and drops what comes first from a pipe.
    if (key.offset > 0) argv.insert(argv.end(), {"-ss", std::to_string(key.offset)});
    argv.insert(argv.end(), {"-i", input});
    // "?": a file without that audio stream is transcoded without sound instead of failing.
    argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a:" + std::to_string(key.audio_index) + "?", "-sn"});
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", options.preset, "-crf", options.crf, "-profile:v", "high",
                             "-level", "4.1", "-pix_fmt", "yuv420p"});
    // The HLS muxer cuts only at keyframes, and libx264 places one every 250 frames: without forced keyframes the
    // first segment would be about 10 s long and the first playlist would take more than twice as long to appear.
    argv.insert(argv.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + seconds + ")"});
    argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "160k"});
    argv.insert(argv.end(), {"-f", "hls", "-hls_time", seconds, "-hls_list_size", "0", "-hls_playlist_type", "event",
                             "-hls_flags", "independent_segments", "-hls_segment_filename",
                             (dir / "seg%05d.ts").string(), (dir / PLAYLIST_NAME).string()});
    return argv;
}

std::string last_characters(std::string_view bytes, size_t count) {
    std::string text;
    std::vector<size_t> starts;  // where each character begins in text
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        starts.push_back(text.size());
        const auto [length, valid] = utf8_sequence(bytes);
        if (valid) {
            text.append(bytes.substr(0, length));
        } else {
            text += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(length);
    }
    if (starts.size() <= count) return text;
    return text.substr(starts[starts.size() - count]);
}

bool ffmpeg_available(process::ExecutableLookup& executables, const std::string& ffmpeg) {
    return executables.find(ffmpeg).has_value();
}

// ---------------------------------------------------------------------------------------------------------------
// One session.

TranscodeSession::TranscodeSession(TranscodeKey key, fs::path dir, const TranscodeOptions& options,
                                   catalogue::MediaItem item, std::shared_ptr<sources::FileSource> source)
    : key_(key),
      dir_(std::move(dir)),
      options_(options),
      item_(std::move(item)),
      source_(std::move(source)),
      last_access_(Clock::now().time_since_epoch().count()) {}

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
    return fs::exists(playlist(), ec) && has_segment(dir_);
}

std::string TranscodeSession::error_text() {
    std::lock_guard lock(mutex_);
    return last_characters(child_.final_error_tail(), ERROR_TAIL_CHARS);
}

void TranscodeSession::start() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    std::optional<std::string> local;
    try {
        local = source_->local_path(item_.rel_path);
    } catch (const std::exception&) {
        local.reset();
    }
    const auto argv = transcode_command(options_, key_, local ? *local : std::string("pipe:0"), dir_);
    log::get("transcode")->info("transcode start item={} local={}", item_.id, local ? "true" : "false");
    process::ChildOptions child_options;
    child_options.in = local ? process::Stdio::Null : process::Stdio::Pipe;
    child_options.out = process::Stdio::Null;
    child_options.err = process::Stdio::Tail;
    // Enough bytes for the last characters however they are encoded.
    child_options.stderr_tail_bytes = ERROR_TAIL_CHARS * 4;
    child_ = process::Child::spawn(argv, child_options);
    started_ = true;
    if (local) return;
    // The feeding thread gets a write end of its own (close-on-exec, so no other child inherits it); the Child's is
    // closed, so ffmpeg sees the end of its input exactly when the feeder is done.
    core::UniqueFd pipe(::fcntl(child_.write_fd(), F_DUPFD_CLOEXEC, 0));
    child_.close_stdin();
    if (!pipe) {
        const std::string reason = std::strerror(errno);
        child_.terminate(options_.stop_grace);
        throw process::ProcessError("cannot feed ffmpeg: " + reason);
    }
    feeder_ = std::thread([this, fd = std::move(pipe)]() mutable { feed(std::move(fd)); });
}

void TranscodeSession::feed(core::UniqueFd pipe) {
    // Failures end the input early; ffmpeg then finishes with what it got. The pipe closes on every way out.
    try {
        auto stream = source_->open(item_.rel_path);
        std::vector<char> buffer(FEED_CHUNK);
        while (!stopped_.load()) {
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
        log::get("transcode")->debug("feeding item {} ended: {}", item_.id, e.what());
    }
}

void TranscodeSession::stop() {
    stopped_.store(true);
    std::lock_guard lock(mutex_);
    // Ending the child first breaks the feeder's pipe, so a feeder blocked on a full pipe returns at once.
    child_.terminate(options_.stop_grace);
    if (feeder_.joinable()) feeder_.join();
}

void TranscodeSession::cleanup() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// ---------------------------------------------------------------------------------------------------------------
// The table.

TranscodeSessions::TranscodeSessions(fs::path root, TranscodeOptions options)
    : root_(std::move(root)), options_(std::move(options)) {
    if (!root_.empty()) {
        std::error_code ec;
        fs::create_directories(root_, ec);
    }
    reaper_ = std::thread([this] { reaper_loop(); });
}

TranscodeSessions::~TranscodeSessions() {
    {
        std::lock_guard lock(reaper_mutex_);
        reaper_stopping_ = true;
    }
    reaper_wake_.notify_all();
    reaper_.join();
    stop_all();
}

std::shared_ptr<TranscodeSession> TranscodeSessions::ensure_session(const catalogue::MediaItem& item,
                                                                    std::shared_ptr<sources::FileSource> source,
                                                                    int64_t audio_index, int64_t offset,
                                                                    std::optional<std::chrono::milliseconds> wait) {
    const TranscodeKey key{item.id, audio_index, offset};
    std::shared_ptr<TranscodeSession> session;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw TranscodeError(TranscodeError::Reason::Closed, "server is shutting down");
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Entry& e) { return e.first == key; });
        // A finished session, or one that failed after writing its playlist, is kept as it is: its output stays
        // playable. Only one that died without output is replaced.
        std::error_code ec;
        if (it == sessions_.end() || (!it->second->is_alive() && !fs::exists(it->second->playlist(), ec))) {
            if (it != sessions_.end()) {
                // The dead session of this very key is what the new one replaces: it must not count toward the
                // cap, or a live session of another key would be stopped to make room for a replacement.
                auto dead = std::move(it->second);
                sessions_.erase(it);
                dead->cleanup();
            }
            enforce_cap_locked();
            session = std::make_shared<TranscodeSession>(key, root_ / key.name(), options_, item, std::move(source));
            sessions_.emplace_back(key, session);
            // A child that cannot start leaves its entry without a process; the next request replaces it.
            session->start();
        } else {
            session = it->second;
        }
        session->touch();
    }

    const auto deadline = TranscodeSession::Clock::now() + wait.value_or(options_.first_output_wait);
    for (;;) {
        // The exit status first: output checked after the child has ended is all the output there will be.
        const auto status = session->exit_status();
        if (session->has_output()) return session;
        if (session->stopped()) throw TranscodeError(TranscodeError::Reason::Closed, "transcode was stopped");
        if (status) {
            // An exit without output (an offset past the end, say) will never produce any: no point waiting.
            const std::string text = session->error_text();
            throw TranscodeError(TranscodeError::Reason::Failed,
                                 "ffmpeg failed: " + (text.empty() ? std::string("unknown error") : text));
        }
        if (TranscodeSession::Clock::now() >= deadline)
            throw TranscodeError(TranscodeError::Reason::TimedOut, "transcode did not produce output in time");
        std::this_thread::sleep_for(options_.poll_interval);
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

void TranscodeSessions::enforce_cap_locked() {
    while (!sessions_.empty() && sessions_.size() >= options_.max_sessions) {
        // The least recently used; on equal times the one inserted first.
        auto lru = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second->last_access() < lru->second->last_access()) lru = it;
        log::get("transcode")->info("transcode cap reached; stopping LRU {}", lru->first.name());
        auto evicted = std::move(lru->second);
        sessions_.erase(lru);
        evicted->cleanup();
    }
}

void TranscodeSessions::reap_idle() {
    const auto now = TranscodeSession::Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second->last_access() > options_.idle_limit) {
            log::get("transcode")->info("reaping idle transcode {}", it->first.name());
            auto idle = std::move(it->second);
            it = sessions_.erase(it);
            idle->cleanup();
        } else {
            ++it;
        }
    }
}

void TranscodeSessions::reaper_loop() {
    std::unique_lock lock(reaper_mutex_);
    while (!reaper_stopping_) {
        if (reaper_wake_.wait_for(lock, options_.reaper_period, [this] { return reaper_stopping_; })) break;
        lock.unlock();
        try {
            reap_idle();
        } catch (const std::exception& e) {
            log::get("transcode")->error("reaper error: {}", e.what());
        }
        lock.lock();
    }
}

void TranscodeSessions::stop_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, session] : sessions_) session->cleanup();
    sessions_.clear();
}

size_t TranscodeSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace vidloom::playback
