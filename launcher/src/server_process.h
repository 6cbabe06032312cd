#pragma once
// The server child: started from an argument list with its own environment and working directory, its output
// appended to the log file, and tied to the launcher so that it never outlives it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace obrel {

struct SpawnRequest {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value" entries, the child's whole environment
    std::filesystem::path working_dir;
    std::filesystem::path log_file;  // standard output and standard error are appended here
};

// One started server. Move-only; the destructor does not stop the child (the supervisor decides when).
class ServerProcess {
public:
    // Throws std::runtime_error when the log cannot be opened or the program cannot be started.
    static ServerProcess spawn(const SpawnRequest& request);

    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    pid_t pid() const { return pid_; }
    // True until the child has exited; reaps it once it has.
    bool running();
    // The termination sequence: SIGTERM, up to `grace` for the child to end, then SIGKILL, and the child reaped.
    // Never throws.
    void terminate(std::chrono::milliseconds grace);

private:
    explicit ServerProcess(pid_t pid) : pid_(pid) {}
    bool wait_for_exit(std::chrono::milliseconds limit);
    void reap_blocking();

    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace obrel
