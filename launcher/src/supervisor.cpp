/*
 * Runs the server as a child process and keeps it running while it is wanted. Each start appends a
 * banner to the log and spawns the child with the server environment. A Worker thread calls
 * restart_if_died every interval. child_, wanted_ and supervising_ are touched only under mutex_.
 * The state listener is always called after the lock is released, on whichever thread made the
 * change.
 */
#include "supervisor.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace obrel {

namespace fs = std::filesystem;

// localtime_r leaves the other threads' time conversions alone. The stamp is 19 characters, for
// example "2024-01-02 03:04:05" in form, and fits the 32-byte buffer.
std::string banner_line(const Settings& settings, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const char* mode = settings.mode == BuildMode::Packaged ? "bundled" : "dev";
    return "\n=== " + std::string(APPLICATION_NAME) + " on :" + std::to_string(settings.port) + " at " + stamp + " (" +
           mode + ") ===\n";
}

Supervisor::Supervisor(Settings settings, EnvironmentMap launcher_env, StateListener listener)
    : settings_(std::move(settings)), launcher_env_(std::move(launcher_env)), listener_(std::move(listener)) {}

Supervisor::~Supervisor() { stop_supervising(); }

// The caller holds mutex_. A live child makes this a no-op, and a dead handle is dropped before
// the new spawn. Directory errors are ignored through `ec`. When the spawn throws, child_ stays
// empty while wanted_ stays true, so restart_if_died, which needs a handle, does not retry it.
void Supervisor::start_locked() {
    if (child_ && child_->running()) return;
    child_.reset();
    std::error_code ec;
    fs::create_directories(settings_.log_file.parent_path(), ec);
    fs::create_directories(settings_.data_dir, ec);
    {
        // Scoped so the banner is written and the file closed before the child is spawned onto the
        // same log.
        std::ofstream log(settings_.log_file, std::ios::app);
        log << banner_line(settings_, std::chrono::system_clock::now());
    }
    wanted_ = true;
    try {
        child_ = ServerProcess::spawn({settings_.server_command(), server_environment(settings_, launcher_env_),
                                       settings_.backend_dir, settings_.log_file});
    } catch (const std::exception& e) {
        std::ofstream(settings_.log_file, std::ios::app) << "obrel-launcher: " << e.what() << "\n";
        std::cerr << "obrel-launcher: " << e.what() << std::endl;
    }
}

// The listener runs after the lock is released, so it can call running() or child_pid() without
// deadlocking. It is told `true` even when the spawn failed.
void Supervisor::start() {
    {
        std::lock_guard lock(mutex_);
        start_locked();
    }
    if (listener_) listener_(true);
}

void Supervisor::stop() {
    std::optional<ServerProcess> child;
    {
        std::lock_guard lock(mutex_);
        if (!child_) return;
        // The flag goes first and the handle leaves the shared state, so the supervising thread can neither
        // restart the child while it is being stopped nor wait behind the grace period.
        wanted_ = false;
        child = std::move(child_);
        child_.reset();
    }
    // Outside the lock, because terminate can take up to STOP_GRACE (8 s).
    child->terminate(STOP_GRACE);
    if (listener_) listener_(false);
}

bool Supervisor::running() {
    std::lock_guard lock(mutex_);
    return child_ && child_->running();
}

// running() and stop() or start() each take the lock separately, so the state can change between
// the check and the action.
void Supervisor::toggle() {
    if (running()) {
        stop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    start();
}

bool Supervisor::wanted_running() {
    std::lock_guard lock(mutex_);
    return wanted_;
}

std::optional<pid_t> Supervisor::child_pid() {
    std::lock_guard lock(mutex_);
    if (!child_ || !child_->running()) return std::nullopt;
    return child_->pid();
}

// A second call while a worker exists does nothing. The round's returned duration is the delay
// before the next round, so the checks repeat every `interval`.
void Supervisor::start_supervising(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    if (supervising_) return;
    supervising_ = std::make_unique<vidloom::core::Worker>("server supervisor");
    supervising_->start(
        [this, interval](std::stop_token) -> vidloom::core::Worker::Clock::duration {
            restart_if_died();
            return interval;
        },
        interval);
}

void Supervisor::stop_supervising() {
    std::unique_ptr<vidloom::core::Worker> supervising;
    {
        std::lock_guard lock(mutex_);
        supervising = std::move(supervising_);
    }
    // Joined without the lock, which its round takes.
    supervising.reset();
}

// Called from the Worker thread. The listener runs outside the lock, like in start(), and the
// shell must post its changes to the UI thread.
void Supervisor::restart_if_died() {
    {
        std::lock_guard lock(mutex_);
        // A child that died by itself while wanted: start another. A user's stop left no handle.
        if (!child_ || child_->running() || !wanted_) return;
        child_.reset();
        start_locked();
    }
    if (listener_) listener_(true);
}

}  // namespace obrel
