#include "core/worker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace vidloom::core {
namespace {

using namespace std::chrono_literals;

// Long enough for anything that is meant to happen at once on a loaded machine; a worker that missed its
// wake-up or its stop sleeps a whole day instead.
constexpr auto DEADLINE = 30s;

// Counts the rounds a worker ran and lets a test wait for the n-th.
struct Rounds {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    Worker::Round counting(Worker::Clock::duration next) {
        return [this, next](std::stop_token) {
            {
                std::lock_guard lock(mutex);
                ++count;
            }
            changed.notify_all();
            return next;
        };
    }
    bool reach(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, DEADLINE, [&] { return count >= n; });
    }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }
};

TEST(Worker, AWakeUpRunsTheNextRoundBeforeItsTime) {
    Rounds rounds;
    Worker worker("test");
    worker.start(rounds.counting(Worker::FOREVER));
    ASSERT_TRUE(rounds.reach(1));
    worker.wake();
    EXPECT_TRUE(rounds.reach(2));
    // Woken before its start, a worker runs its first round without waiting out its first wait.
    Rounds late;
    Worker second("test");
    second.wake();
    second.start(late.counting(Worker::FOREVER), Worker::FOREVER);
    EXPECT_TRUE(late.reach(1));
}

TEST(Worker, StopEndsAWaitAtOnce) {
    Rounds rounds;
    auto worker = std::make_unique<Worker>("test");
    worker->start(rounds.counting(Worker::FOREVER));
    ASSERT_TRUE(rounds.reach(1));
    auto stopped = std::async(std::launch::async, [&] { worker->stop(); });
    ASSERT_EQ(stopped.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_FALSE(worker->started());
    worker->wake();  // after the stop: nothing runs any more
    worker.reset();
    EXPECT_EQ(rounds.seen(), 1);
}

TEST(Worker, DestructionWaitsForTheRoundUnderWayWhichSeesTheStop) {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool inside = false;
    std::atomic<bool> finished{false};
    {
        Worker worker("test");
        worker.start([&](std::stop_token stop) {
            std::unique_lock lock(mutex);
            inside = true;
            changed.notify_all();
            // A long piece of work that looks at its stop token.
            changed.wait(lock, stop, [] { return false; });
            finished = true;
            return Worker::FOREVER;
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, DEADLINE, [&] { return inside; }));
    }
    EXPECT_TRUE(finished.load());
}

TEST(Worker, ARoundThatThrowsDoesNotEndTheWorker) {
    Rounds rounds;
    Worker worker("test");
    auto counting = rounds.counting(Worker::FOREVER);
    worker.start([&](std::stop_token stop) -> Worker::Clock::duration {
        counting(stop);
        throw std::runtime_error("broken round");
    });
    ASSERT_TRUE(rounds.reach(1));
    worker.wake();
    EXPECT_TRUE(rounds.reach(2));
}

TEST(Worker, TheWakeUpDescriptorTurnsReadableForARoundThatPolls) {
    Worker worker("test");
    pollfd fd{worker.wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    worker.wake();
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
}

}  // namespace
}  // namespace vidloom::core
