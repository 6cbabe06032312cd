#pragma once
// Keeps the server child running while the user wants it: start, stop, toggle, and a worker that restarts a
// child that died by itself. The child handle and the wanted-running flag live under one lock.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/worker.h"
#include "server_process.h"
#include "settings.h"

namespace obrel {

inline constexpr std::chrono::seconds SUPERVISE_INTERVAL{5};
inline constexpr std::chrono::seconds STOP_GRACE{8};

// "\n=== {application name} on :{port} at {YYYY-MM-DD HH:MM:SS} ({mode}) ===\n", in local time.
std::string banner_line(const Settings& settings, std::chrono::system_clock::time_point when);

class Supervisor {
public:
    // Told after every start (true) and stop (false), on the thread that did it; the shell's changes must be
    // posted to the UI thread from there.
    using StateListener = std::function<void(bool on)>;

    Supervisor(Settings settings, EnvironmentMap launcher_env, StateListener listener);
    ~Supervisor();  // ends the supervising worker; the child is left to stop()
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts the child unless it runs: log banner, environment, spawn; sets the wanted-running flag.
    // A child that cannot be started is reported in the log and on standard error, and leaves no handle.
    void start();
    // Terminates the child (SIGTERM, up to 8 s, SIGKILL), clears the handle and the wanted-running flag.
    void stop();
    bool running();
    void toggle();
    bool wanted_running();
    // The running child's process id (for the curious: tests, the log).
    std::optional<pid_t> child_pid();

    // Checks every `interval`, the first time one interval from now, for a child that died while wanted, and
    // starts a new one.
    void start_supervising(std::chrono::milliseconds interval = SUPERVISE_INTERVAL);
    void stop_supervising();

private:
    void start_locked();
    void restart_if_died();

    const Settings settings_;
    const EnvironmentMap launcher_env_;
    const StateListener listener_;

    std::mutex mutex_;  // guards child_, wanted_ and supervising_ (not the worker's own rounds)
    std::optional<ServerProcess> child_;
    bool wanted_ = false;
    std::unique_ptr<vidloom::core::Worker> supervising_;
};

}  // namespace obrel
