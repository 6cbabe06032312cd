#pragma once
// Scrubber thumbnails: one frame of an item at a time rounded to a few seconds, grabbed by ffmpeg and kept as a
// JPEG in a disk cache. A sweep over the seek bar asks for many at once, so a cache hit is a plain file test,
// extractions of one picture are serialised (the waiting requests find it made), and only a few ffmpeg children
// run at a time across the server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace vidloom::playback {

// Seconds: requested times are rounded to multiples of this.
inline constexpr int64_t BUCKET = 5;
// The latest time a thumbnail is asked for at (about 3,000 years): anything later is the same picture, none.
inline constexpr int64_t MAX_THUMB_TIME = int64_t{100'000'000'000};

// A thumbnail that could not be made; unavailable ones are for the client to retry later.
class ThumbError : public Error {
public:
    using Error::Error;
};

// The nearest multiple of BUCKET to a finite t (an exact half going to the even multiple), never below 0 nor
// above MAX_THUMB_TIME: 12.5 gives 10, 17.5 gives 20, -3 gives 0.
int64_t bucket_time(double t);

// The times to try, in order, for a picture of an item that stands in for its artwork: about a tenth into it (past
// opening titles and black leaders) when its length is known (`duration_seconds` as played, else TMDB's runtime in
// minutes), else a guess of 30 s; then its first frame, for a clip shorter than the guess. Bucketed, no repeats.
std::vector<int64_t> picture_times(double duration_seconds, std::optional<int64_t> runtime_minutes);

struct ThumbOptions {
    std::string ffmpeg = "ffmpeg";
    int slots = 3;  // extractions at once, across the server
    std::chrono::milliseconds slot_wait{std::chrono::seconds(25)};
    std::chrono::milliseconds extract_limit{std::chrono::seconds(20)};
    static ThumbOptions from(const config::Settings& settings);
};

// What ffmpeg reads: a file on this machine, or a URL (a media server's stream, or this server's own).
struct ThumbInput {
    std::string input;
    bool is_url = false;
};

// The ffmpeg command that writes one frame at `t` seconds, `width` pixels wide, to `output`. A URL input is
// limited to the network protocols it needs, so a stored URL cannot make ffmpeg read local files.
std::vector<std::string> thumb_command(const std::string& ffmpeg, int64_t t, int width, const ThumbInput& input,
                                       const std::filesystem::path& output);

// The thumbnail cache (DATA_DIR/thumbs), its per-picture locks and the extraction slots; owned by the context.
class ThumbnailCache {
public:
    static constexpr int MAX_SLOTS = 64;

    ThumbnailCache(std::filesystem::path root, ThumbOptions options);
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const ThumbOptions& options() const { return options_; }
    // root/{item id}/{t}_{w}.jpg
    std::filesystem::path file_for(int64_t item_id, int64_t t, int width) const;

    // The cached picture, made when missing. A hit looks at nothing but the file. On a miss `ffmpeg_found` is asked,
    // then `resolve` (under the picture's lock, only when it must be made) names the input and may throw. Throws
    // ThumbError: Unavailable "ffmpeg unavailable" and "thumbnailer busy", Internal "thumbnail failed: …" and
    // "thumbnail extraction produced no frame".
    std::filesystem::path get(int64_t item_id, int64_t t, int width, const std::function<bool()>& ffmpeg_found,
                              const std::function<ThumbInput()>& resolve);

    // Pictures being made or waited for right now.
    size_t in_flight() const;
    // Requests making a picture or waiting for one being made, right now.
    size_t requests_in_flight() const;

private:
    // The lock of one picture being made, with a count of the requests that hold or wait for it: the last one
    // out removes the entry, so the table holds only what is in flight.
    struct InFlight {
        std::mutex lock;
        int users = 0;
    };
    class PictureLock;

    const std::filesystem::path root_;
    const ThumbOptions options_;
    mutable std::mutex inflight_guard_;
    std::map<std::string, std::unique_ptr<InFlight>> inflight_;
    std::counting_semaphore<MAX_SLOTS> slots_;
};

}  // namespace vidloom::playback
