#pragma once
// Shows the daemon's downloads in the library while they download: every video file of every torrent whose
// download directory lies inside the folder of a local source becomes (or updates) a MediaItem row of that source.
// Rows are never deleted here; a removed torrent's files are the next scan's business.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/db.h"
#include "catalogue/models.h"
#include "core/config.h"
#include "core/worker.h"
#include "torrents/transmission.h"

namespace vidloom::torrents {

// The local source whose folder holds `absolute_path`; the longest root wins, the first of equally long ones.
std::optional<catalogue::Source> match_source(const std::vector<catalogue::Source>& sources,
                                              const std::string& absolute_path);

// The sync's shared state: when the last sync started (on a monotonic clock) and the lock that lets one sync run
// at a time, so two requests cannot create the same row twice.
class LibrarySync {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds MIN_INTERVAL{3000};

    // The daemon is the settings' TRANSMISSION_URL, asked through `client` (the server's own, shared with its
    // requests; without one the sync keeps its own); new rows are matched on TMDB with the settings' key. `now`
    // is the clock, replaceable for tests.
    explicit LibrarySync(config::Settings settings, std::function<Clock::time_point()> now = &Clock::now,
                         std::shared_ptr<TransmissionClient> client = nullptr);
    // The server's settings in force and its daemon client, asked afresh by every sync: both change when a user
    // edits the settings.
    using SettingsSource = std::function<std::shared_ptr<const config::Settings>()>;
    using ClientSource = std::function<std::shared_ptr<TransmissionClient>()>;
    LibrarySync(SettingsSource settings, ClientSource client, std::function<Clock::time_point()> now = &Clock::now);

    // Brings the catalogue in line with the daemon's torrents in the caller's unit of work and commits it.
    // Returns the number of rows created or updated; 0 when throttled (less than MIN_INTERVAL since the last
    // start, unless forced), when another sync is running (unless forced: then it waits), or when the daemon
    // is unreachable or failing (then nothing changes). Catalogue errors reach the caller.
    int sync(catalogue::Session& db, bool force = false);

private:
    // Starts a sync unless throttled; the stamp is taken before the daemon is asked, so an unreachable daemon is
    // also asked at most once per interval.
    bool pass_throttle(bool force);
    int run(catalogue::Session& db);

    SettingsSource settings_;
    std::function<Clock::time_point()> now_;
    ClientSource client_;
    std::mutex stamp_mutex_;
    std::optional<Clock::time_point> last_sync_;
    std::mutex run_mutex_;  // held for a whole sync: serialises the daemon query and the row writes
};

// Runs the sync on a worker of its own, so no request ever waits for the daemon longer than it chooses to: every
// `interval`, soon after someone asks (a listing), and when a torrent request asks and waits for it with a bound.
// What the library endpoints show is what the last sync wrote.
class SyncWorker {
public:
    static constexpr std::chrono::seconds INTERVAL{10};
    // Whether the worker also syncs every interval, or only when asked (the listings then run the sync themselves).
    enum class Timer { On, Off };

    SyncWorker(LibrarySync& sync, std::function<catalogue::Session()> session, Timer timer = Timer::On,
               std::chrono::milliseconds interval = INTERVAL);
    ~SyncWorker();
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    // Asks for a sync soon; returns at once. The sync's own throttle still applies.
    void kick();
    // Asks for a sync (forced: past the throttle) and waits at most `bound` for it to end; true when it did. An
    // unforced one asked while a sync runs waits for nothing: the running sync brings the rows in line already.
    // Failures of the sync are logged, never thrown.
    bool sync_and_wait(bool force, std::chrono::milliseconds bound);
    // Ends the worker after the sync under way, if any; later asks do nothing and wait for nothing.
    void stop();
    // Syncs run so far, for tests.
    int runs() const;

private:
    core::Worker::Clock::duration round();

    LibrarySync& sync_;
    std::function<catalogue::Session()> session_;
    const Timer timer_;
    const std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;  // guards everything below but the worker
    std::condition_variable finished_;
    uint64_t asked_ = 0;     // syncs asked for with sync_and_wait so far
    uint64_t answered_ = 0;  // the last of them that a finished sync started after
    bool force_ = false;     // an ask not yet taken up is forced
    bool syncing_ = false;
    bool stopping_ = false;
    int runs_ = 0;
    core::Worker worker_{"torrent library sync"};  // last: its rounds use the members above
};

}  // namespace vidloom::torrents
