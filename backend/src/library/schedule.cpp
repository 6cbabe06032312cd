/*
 * Runs scans on one background worker, at most one per round. Sources queued with request go
 * first, in order, and are passed to scan_ with false. Otherwise the first source that is due and
 * not watched is passed to scan_ with true. last_run_ records each scheduled run, so a run that
 * wrote no stamp still pushes its next due time forward. An interval of zero or less turns off
 * timed scans, while requested scans still run; the queue, interval and last_run_ are shared under
 * mutex_.
 */
#include "library/schedule.h"

#include <algorithm>
#include <vector>

#include "core/log.h"

namespace vidloom::library {

// started_ is the floor for every due time, so sources overdue at startup wait one full interval.
ScanScheduler::ScanScheduler(std::chrono::milliseconds interval, std::shared_ptr<catalogue::Catalogue> catalogue,
                             std::function<bool(int64_t)> watched, std::function<void(int64_t, bool)> scan)
    : interval_(interval),
      catalogue_(std::move(catalogue)),
      watched_(std::move(watched)),
      scan_(std::move(scan)),
      started_(catalogue::now_utc()) {}

void ScanScheduler::start() {
    // Each round returns how long the worker waits before the next one.
    worker_.start([this](std::stop_token) { return round(); });
}

ScanScheduler::~ScanScheduler() { stop(); }

void ScanScheduler::request(int64_t source_id) {
    {
        std::lock_guard lock(mutex_);
        // A source already queued is not queued twice.
        if (std::find(requested_.begin(), requested_.end(), source_id) == requested_.end())
            requested_.push_back(source_id);
    }
    // The wake lets a requested scan start without waiting out the current pause.
    worker_.wake();
}

void ScanScheduler::stop() { worker_.stop(); }

void ScanScheduler::set_interval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(mutex_);
        interval_ = interval;
    }
    // The wake makes the worker recompute its wait with the new interval.
    worker_.wake();
}

std::chrono::milliseconds ScanScheduler::interval() const {
    std::lock_guard lock(mutex_);
    return interval_;
}

// The caller must hold mutex_. With a 1 h interval, a server start at 10:00 and a last scan at
// 09:00, the source is due at 11:00.
catalogue::DateTime ScanScheduler::due(int64_t source_id,
                                       const std::optional<catalogue::DateTime>& last_scanned_at) const {
    // Counted from the later of the last scan, the last scheduled run (which writes no stamp when nothing
    // changed) and the server's start, so a restart does not set off every overdue source at once.
    catalogue::DateTime from = started_;
    if (last_scanned_at && *last_scanned_at > from) from = *last_scanned_at;
    if (auto it = last_run_.find(source_id); it != last_run_.end() && it->second > from) from = it->second;
    return from + std::chrono::duration_cast<std::chrono::microseconds>(interval_);
}

std::optional<catalogue::DateTime> ScanScheduler::next_scan(
    int64_t source_id, const std::optional<catalogue::DateTime>& last_scanned_at) const {
    std::lock_guard lock(mutex_);
    if (interval_.count() <= 0) return std::nullopt;
    return due(source_id, last_scanned_at);
}

std::optional<int64_t> ScanScheduler::next_requested() {
    std::lock_guard lock(mutex_);
    if (requested_.empty()) return std::nullopt;
    const int64_t id = requested_.front();
    requested_.pop_front();
    return id;
}

core::Worker::Clock::duration ScanScheduler::round() {
    if (const auto id = next_requested()) {
        scan_(*id, false);
        // Zero lets the worker start the next round at once, emptying the queue before any timed
        // scan.
        return core::Worker::Clock::duration::zero();
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(RECHECK);
    if (const auto every = interval(); every.count() > 0) {
        // A source added meanwhile is noticed within one interval.
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(every));
        std::vector<std::pair<int64_t, std::optional<catalogue::DateTime>>> rows;
        try {
            catalogue::Session db = catalogue_->session();
            // If reading fails, rows stays empty and the round only waits.
            for (const auto& row : db.sources()) rows.emplace_back(row.id, row.last_scanned_at);
        } catch (const std::exception& e) {
            log::get("scanner")->warn("scheduled scans cannot read the sources: {}", e.what());
        }
        std::optional<int64_t> chosen;
        {
            std::lock_guard lock(mutex_);
            const auto now = catalogue::now_utc();
            for (const auto& [id, last] : rows) {
                if (interval_.count() <= 0) break;  // turned off meanwhile
                if (watched_(id)) continue;
                const auto at = due(id, last);
                if (at <= now) {
                    chosen = id;
                    // Set before scanning, inside the same lock, so the next round cannot pick
                    // this source again while its scan is under way.
                    last_run_[id] = now;
                    break;
                }
                // The wait shrinks to the time until the soonest source that is not yet due.
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(at - now));
            }
        }
        if (chosen) {
            scan_(*chosen, true);
            std::lock_guard lock(mutex_);
            // Set again at the end, so the next interval counts from when the scan finished.
            last_run_[*chosen] = catalogue::now_utc();
            return core::Worker::Clock::duration::zero();
        }
    }
    // MIN_WAIT keeps a due time in the past or very near from turning into a busy loop.
    return std::max(wait, std::chrono::duration_cast<std::chrono::microseconds>(MIN_WAIT));
}

}  // namespace vidloom::library
