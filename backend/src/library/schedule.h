#pragma once
// Rescans the sources that are not watched, every so often, one at a time, on
// a worker of its own; also runs the single rescans the folder watcher asks
// for. Stopped at shutdown.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "catalogue/db.h"
#include "catalogue/time.h"
#include "core/worker.h"

namespace vidloom::library {

class ScanScheduler {
public:
    // How often the list of sources is read again while nothing is due.
    static constexpr std::chrono::seconds RECHECK{30};
    // The shortest pause between two looks, however short the interval.
    static constexpr std::chrono::milliseconds MIN_WAIT{100};

    // `interval` zero turns scheduled scans off (asked-for rescans still run). `watched` tells a source that
    // needs none; `scan` runs one scan of a source on the calling thread (scheduled: true for a scheduled one)
    // and does nothing when a scan of it runs already.
    ScanScheduler(std::chrono::milliseconds interval, std::shared_ptr<catalogue::Catalogue> catalogue,
                  std::function<bool(int64_t)> watched, std::function<void(int64_t, bool)> scan);
    ~ScanScheduler();
    ScanScheduler(const ScanScheduler&) = delete;
    ScanScheduler& operator=(const ScanScheduler&) = delete;

    // Starts the thread (once whatever `watched` and `scan` use is ready).
    void start();
    // One scan of the source soon (the same source asked twice before it ran is scanned once).
    void request(int64_t source_id);
    // When the source's next scheduled scan is due, given its last scan; nothing when scheduled scans are off.
    std::optional<catalogue::DateTime> next_scan(int64_t source_id,
                                                 const std::optional<catalogue::DateTime>& last_scanned_at) const;
    // Ends the thread after the scan under way, if any.
    void stop();
    // Scheduled scans from now on come this often (zero: none); the next due time is counted anew.
    void set_interval(std::chrono::milliseconds interval);

private:
    // One scan, the asked-for ones first; the wait until the next one is due.
    core::Worker::Clock::duration round();
    std::optional<int64_t> next_requested();
    catalogue::DateTime due(int64_t source_id, const std::optional<catalogue::DateTime>& last_scanned_at) const;

    std::chrono::milliseconds interval() const;
    std::chrono::milliseconds interval_;  // under mutex_
    std::shared_ptr<catalogue::Catalogue> catalogue_;
    std::function<bool(int64_t)> watched_;
    std::function<void(int64_t, bool)> scan_;
    const catalogue::DateTime started_;
    mutable std::mutex mutex_;  // guards interval_, requested_ and last_run_
    std::deque<int64_t> requested_;
    std::map<int64_t, catalogue::DateTime> last_run_;
    core::Worker worker_{"scheduled scans"};  // last: its rounds use the members above
};

}  // namespace vidloom::library
