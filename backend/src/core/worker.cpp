/*
 * Runs one background thread that alternates rounds with waits on an eventfd. wake() and stop()
 * add to the eventfd's counter; wait() polls it until the round's deadline and drains it with a
 * single read; run() loops until the jthread's stop token is set. A round that throws is logged,
 * and the next round comes one second later. stopped_ keeps start() from launching a thread after
 * stop().
 */
#include "core/worker.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/log.h"

namespace vidloom::core {

namespace {

// A round that failed is not tried again at once: a fault that repeats would otherwise spin.
constexpr auto AFTER_FAILURE = std::chrono::seconds(1);

// Rounds up, so a wait of 1.2 ms polls for 2 ms instead of 1 ms and waking early. A zero or
// negative limit polls without waiting, and a limit above INT_MAX ms is clamped to fit poll's int.
int poll_timeout(Worker::Clock::duration limit) {
    if (limit <= Worker::Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

Worker::Worker(std::string name) : name_(std::move(name)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_) throw std::system_error(errno, std::generic_category(), "cannot make the wake-up of " + name_);
}

Worker::~Worker() { stop(); }

void Worker::start(Round round, Clock::duration first_wait) {
    if (thread_.joinable() || stopped_.load()) return;
    thread_ = std::jthread(
        [this, round = std::move(round), first_wait](std::stop_token stop) { run(stop, round, first_wait); });
}

void Worker::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void Worker::stop() {
    stopped_.store(true);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake();
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::wait(const std::stop_token& stop, Clock::duration limit) const {
    const auto deadline = Clock::now() + limit;
    while (!stop.stop_requested()) {
        pollfd fd{wake_.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, poll_timeout(deadline - Clock::now()));
        if (ready > 0) {
            uint64_t count = 0;
            [[maybe_unused]] const auto taken = ::read(wake_.get(), &count, sizeof count);
            return;
        }
        // On EINTR the loop polls again, with the remaining time recomputed from the deadline. A
        // timeout returns, and so does any other poll error, so a failing poll makes the next
        // round come early rather than block.
        if (ready == 0 || (ready < 0 && errno != EINTR)) return;
    }
}

void Worker::run(std::stop_token stop, Round round, Clock::duration first_wait) {
    wait(stop, first_wait);
    while (!stop.stop_requested()) {
        Clock::duration next = AFTER_FAILURE;
        try {
            next = round(stop);
        } catch (const std::exception& e) {
            log::get("worker")->error("{} failed: {}", name_, e.what());
        }
        if (stop.stop_requested()) break;
        wait(stop, next);
    }
}

}  // namespace vidloom::core
