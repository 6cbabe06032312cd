#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vidloom::testing {

ServerProcess::ServerProcess(std::map<std::string, std::string> env) {
    data_dir_ = backend_.path() / "data";
    log_file_ = backend_.path() / "server.log";
    env.emplace("VIDLOOM_BACKEND_DIR", backend_.path().string());
    env.emplace("VIDLOOM_DATA_DIR", data_dir_.string());
    env.emplace("VIDLOOM_WORKERS", "8");
    // The LAN address probe stays on loopback in tests.
    env.emplace("VIDLOOM_LAN_PROBE_ADDR", "127.0.0.1");
    // Tests that write files into a source and scan it expect only their scans to change the catalogue; those
    // about the folder watcher turn it on.
    env.emplace("VIDLOOM_WATCH", "0");

    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // The server's own settings come only from this fixture.
        const bool ours = name.rfind("VIDLOOM_", 0) == 0 || name.rfind("OBREL_", 0) == 0 ||
                          name.rfind("TMDB_", 0) == 0 || name.rfind("OPENLIST_", 0) == 0 ||
                          name.rfind("PROWLARR_", 0) == 0 || name.rfind("TORZNAB_", 0) == 0;
        // A variable the caller gives (PATH, HOME) replaces the inherited one: with both in the environment,
        // the server would read the first, the inherited one.
        if (!ours && env.count(name) == 0) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {VIDLOOM_EXECUTABLE, "serve", "--host", "127.0.0.1", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(rc));

    // The server logs "listening on http://127.0.0.1:PORT" once it accepts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = log();
        const std::string marker = "listening on http://127.0.0.1:";
        if (auto at = text.find(marker); at != std::string::npos) {
            port_ = static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the server exited at start:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    terminate();
    throw std::runtime_error("the server did not start in time:\n" + log());
}

ServerProcess::~ServerProcess() { terminate(); }

std::string ServerProcess::log() const { return read_file(log_file_); }

int ServerProcess::terminate(std::chrono::milliseconds limit, int signal) {
    if (pid_ < 0) return -1;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

}  // namespace vidloom::testing
