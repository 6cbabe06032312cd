/*
 * Makes scrubber thumbnails and keeps them on disk. get serves a hit by a plain existence test on
 * the file_for path. On a miss it checks for ffmpeg, takes the picture's PictureLock (keyed
 * "item:t:width") and checks again. It then resolves the input and waits up to slot_wait for one
 * of the semaphore's slots before running the thumb_command child. The frame goes to a ".part.jpg"
 * beside the target and is renamed in only when non-empty; each failure path removes the partial
 * and throws ThumbError.
 */
#include "playback/thumbs.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/process.h"

namespace vidloom::playback {

namespace fs = std::filesystem;

int64_t bucket_time(double t) {
    if (!(t > 0)) return 0;                                      // NaN included
    // With BUCKET 5, t = 17 gives 3.4, which rounds to 3 and then to 15.
    const double rounded = std::nearbyint(t / BUCKET) * BUCKET;  // the default rounding: half to even
    // The cap is tested in double before the cast, so a huge t is never converted out of int64
    // range.
    if (rounded >= static_cast<double>(MAX_THUMB_TIME)) return MAX_THUMB_TIME;
    return std::max<int64_t>(0, static_cast<int64_t>(rounded));
}

std::vector<int64_t> picture_times(double duration_seconds, std::optional<int64_t> runtime_minutes) {
    constexpr double GUESS = 30;
    double length = 0;
    if (duration_seconds > 0) {
        length = duration_seconds;
    } else if (runtime_minutes && *runtime_minutes > 0) {
        length = static_cast<double>(*runtime_minutes) * 60;
    }
    // A 600 s duration gives 60, so the result is {60, 0}. A 20 s clip gives 2, which buckets to
    // 0, so only {0} is returned and 0 is never listed twice.
    const int64_t first = bucket_time(length > 0 ? length / 10 : GUESS);
    if (first == 0) return {0};
    return {first, 0};
}

ThumbOptions ThumbOptions::from(const config::Settings& settings) {
    ThumbOptions options;
    options.ffmpeg = settings.ffmpeg_bin;
    return options;
}

std::vector<std::string> thumb_command(const std::string& ffmpeg, int64_t t, int width, const ThumbInput& input,
                                       const fs::path& output) {
    std::vector<std::string> argv = {ffmpeg,  "-nostdin", "-hide_banner", "-loglevel",
                                     "error", "-y",       "-ss",          std::to_string(t)};
    // Placed before "-i" so it applies to that input, like the "-ss" seek above.
    if (input.is_url) argv.insert(argv.end(), {"-protocol_whitelist", "http,https,tcp,tls"});
    argv.insert(argv.end(), {"-i", input.input, "-frames:v", "1", "-vf", "scale=" + std::to_string(width) + ":-2",
                             "-q:v", "5", output.string()});
    return argv;
}

ThumbnailCache::ThumbnailCache(fs::path root, ThumbOptions options)
    : root_(std::move(root)), options_(std::move(options)), slots_(std::clamp(options_.slots, 1, MAX_SLOTS)) {}

fs::path ThumbnailCache::file_for(int64_t item_id, int64_t t, int width) const {
    return root_ / std::to_string(item_id) / (std::to_string(t) + "_" + std::to_string(width) + ".jpg");
}

class ThumbnailCache::PictureLock {
public:
    // The count is raised under inflight_guard_, but the picture's own mutex is taken outside it,
    // so a wait for one picture never holds up the table for the others. entry_ stays valid
    // because the map owns it by unique_ptr and erases it only at zero users, and this holder is
    // counted.
    PictureLock(ThumbnailCache& cache, std::string key) : cache_(cache), key_(std::move(key)) {
        {
            std::lock_guard guard(cache_.inflight_guard_);
            auto& entry = cache_.inflight_[key_];
            if (!entry) entry = std::make_unique<InFlight>();
            ++entry->users;
            entry_ = entry.get();
        }
        entry_->lock.lock();
    }
    ~PictureLock() {
        // The mutex is unlocked before the count drops, so an entry is never erased while it is
        // locked.
        entry_->lock.unlock();
        std::lock_guard guard(cache_.inflight_guard_);
        if (--entry_->users == 0) cache_.inflight_.erase(key_);
    }
    PictureLock(const PictureLock&) = delete;
    PictureLock& operator=(const PictureLock&) = delete;

private:
    ThumbnailCache& cache_;
    const std::string key_;
    InFlight* entry_ = nullptr;
};

size_t ThumbnailCache::in_flight() const {
    std::lock_guard guard(inflight_guard_);
    return inflight_.size();
}

size_t ThumbnailCache::requests_in_flight() const {
    std::lock_guard guard(inflight_guard_);
    size_t count = 0;
    // users counts both the holder and the waiters of each picture.
    for (const auto& [key, entry] : inflight_) count += static_cast<size_t>(entry->users);
    return count;
}

namespace {

// An extraction slot, given back on every way out.
class Slot {
public:
    // Takes no slot itself; it is made only after try_acquire_for succeeded, and it only releases.
    explicit Slot(std::counting_semaphore<ThumbnailCache::MAX_SLOTS>& slots) : slots_(slots) {}
    ~Slot() { slots_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::counting_semaphore<ThumbnailCache::MAX_SLOTS>& slots_;
};

// 20000 ms as "20", 300 ms as "0.3".
std::string seconds_text(std::chrono::milliseconds limit) {
    std::string text = std::to_string(limit.count() / 1000);
    if (const auto rest = limit.count() % 1000; rest != 0) {
        std::string fraction = std::to_string(rest < 0 ? -rest : rest);
        // Pads to three digits first: 5 ms gives "005", then "0.005". 1250 ms gives "1" plus "25",
        // so "1.25".
        fraction.insert(0, 3 - std::min<size_t>(3, fraction.size()), '0');
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

bool non_empty_file(const fs::path& file) {
    std::error_code ec;
    // On error file_size returns the all-ones value, which is above 0, so ec must be checked as
    // well.
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace

fs::path ThumbnailCache::get(int64_t item_id, int64_t t, int width, const std::function<bool()>& ffmpeg_found,
                             const std::function<ThumbInput()>& resolve) {
    const fs::path file = file_for(item_id, t, width);
    std::error_code ec;
    if (fs::exists(file, ec)) return file;
    if (!ffmpeg_found()) throw ThumbError(ErrorKind::Unavailable, "ffmpeg unavailable");

    const PictureLock picture_lock(*this,
                                   std::to_string(item_id) + ":" + std::to_string(t) + ":" + std::to_string(width));
    // Made meanwhile by the request this one waited for.
    if (fs::exists(file, ec)) return file;
    // If resolve throws, the PictureLock destructor still unlocks and drops the count.
    const ThumbInput input = resolve();
    fs::create_directories(file.parent_path(), ec);
    // Written aside and renamed into place: cache hits take no lock, so they must never see a picture half
    // written, and a child killed part-way must leave nothing that would be served for good.
    const fs::path partial = file.parent_path() / (file.stem().string() + ".part.jpg");
    const auto argv = thumb_command(options_.ffmpeg, t, width, input, partial);

    // The slot is sought only after the picture lock, so requests queued on one picture use no
    // slot while they wait.
    if (!slots_.try_acquire_for(options_.slot_wait)) throw ThumbError(ErrorKind::Unavailable, "thumbnailer busy");
    {
        const Slot slot(slots_);
        process::RunOptions run;
        run.capture_stdout = false;
        run.timeout = options_.extract_limit;
        run.stderr_tail_bytes = 2048;
        process::RunResult result;
        try {
            // A non-zero exit is not a failure by itself; the non-empty test on the partial
            // decides.
            result = process::run(argv, run);
        } catch (const process::ProcessError& e) {
            fs::remove(partial, ec);
            throw ThumbError(ErrorKind::Failed, "thumbnail failed: " + std::string(e.what()));
        }
        if (result.timed_out) {
            fs::remove(partial, ec);
            throw ThumbError(ErrorKind::Failed, "thumbnail failed: ffmpeg timed out after " +
                                                    seconds_text(options_.extract_limit) + " seconds");
        }
    }
    if (!non_empty_file(partial)) {
        fs::remove(partial, ec);
        throw ThumbError(ErrorKind::Failed, "thumbnail extraction produced no frame");
    }
    fs::rename(partial, file, ec);
    if (ec) {
        // The message is copied first because the remove below reuses ec.
        const std::string reason = ec.message();
        fs::remove(partial, ec);
        throw ThumbError(ErrorKind::Failed, "thumbnail failed: " + reason);
    }
    return file;
}

}  // namespace vidloom::playback
