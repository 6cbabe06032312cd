#pragma once
// A background thread that does one kind of work in rounds: a round runs, says when the next one is due at the
// latest, and the thread sleeps until then, until someone wakes it (the next round runs at once), or until it is
// stopped (it ends at once, or after the round under way). Stopping it joins the thread, so nothing the rounds
// use may go before it.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace vidloom::core {

class Worker {
public:
    using Clock = std::chrono::steady_clock;
    // One round of the work. The stop token turns true when the worker is stopped, so a long round can end early;
    // the answer is the longest wait before the next round.
    using Round = std::function<Clock::duration(std::stop_token)>;
    // The wait between two rounds that has no end but a wake-up or a stop.
    static constexpr Clock::duration FOREVER = std::chrono::hours(24);

    // `name` names the worker in the log. Throws std::system_error when the wake-up cannot be made.
    explicit Worker(std::string name);
    ~Worker();  // stop()
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread, which waits `first_wait` (or a wake-up) before its first round. Once only; nothing after
    // stop().
    void start(Round round, Clock::duration first_wait = Clock::duration::zero());
    // The next round runs as soon as the one under way, if any, has ended. Safe from any thread, also before
    // start() and after stop() (then it does nothing).
    void wake();
    // Ends the thread: a wait ends at once, a round under way is told through its stop token and waited for. From
    // the worker's own thread it only asks, since a thread cannot wait for itself.
    void stop();
    bool started() const { return thread_.joinable(); }

    // A descriptor that turns readable on wake() and stop(), for a round that waits in poll() on descriptors of
    // its own: a round that sees it readable returns at once with no wait, and the worker takes the wake-up.
    int wake_fd() const { return wake_.get(); }

private:
    void run(std::stop_token stop, Round round, Clock::duration first_wait);
    // Waits up to `limit` for a wake-up or a stop; takes the wake-up.
    void wait(const std::stop_token& stop, Clock::duration limit) const;

    const std::string name_;
    UniqueFd wake_;                     // an eventfd: counts wake-ups until the thread takes them
    std::atomic<bool> stopped_{false};  // no start() after stop()
    std::jthread thread_;
};

}  // namespace vidloom::core
