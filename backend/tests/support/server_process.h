#pragma once
// Runs the real `vidloom serve` executable on 127.0.0.1 with a free port, a
// fresh backend folder (so no developer .env is read) and a fresh data
// folder, and stops it with SIGTERM.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace vidloom::testing {

class ServerProcess {
public:
    // env: extra variables for the server (OBREL_ACCESS_TOKEN, TMDB_API_KEY, ...).
    explicit ServerProcess(std::map<std::string, std::string> env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& backend_dir() const { return backend_.path(); }
    std::string log() const;

    // Sends `signal` (SIGTERM by default) and waits up to `limit`; the exit
    // status, or -1 when it had to be killed.
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(10), int signal = 15);

private:
    TempDir backend_;
    std::filesystem::path data_dir_;
    std::filesystem::path log_file_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vidloom::testing
