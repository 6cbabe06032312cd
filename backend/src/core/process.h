#pragma once
// Child processes, always from an argument list (never through a shell), and
// always with a time limit after which the child is killed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace vidloom::process {

class ProcessError : public Error {
public:
    explicit ProcessError(const std::string& message) : Error(ErrorKind::Internal, message) {}
};

struct RunOptions {
    std::optional<std::string> stdin_data;  // written to the child's stdin, then closed
    bool capture_stdout = true;
    std::chrono::milliseconds timeout{30000};
    size_t stderr_tail_bytes = 8192;          // stderr is drained continuously; only its end is kept
    size_t stdout_limit = 256 * 1024 * 1024;  // more output than this kills the child
    // Without stdin_data: pulled for the child's stdin whenever it has taken everything so far. Fills the
    // buffer and returns the count; 0 (or a throw) ends the input. Feeding also ends when the child stops
    // reading, so a feed that reads a large file stops as soon as the child has seen enough.
    std::function<size_t(char* buffer, size_t size)> stdin_feed{};
    size_t stdin_feed_chunk = 512 * 1024;
};

struct RunResult {
    int exit_code = -1;      // the exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended the child, if any
    bool timed_out = false;  // killed because the time limit passed
    std::string out;         // stdout, when captured
    std::string err_tail;    // the last stderr_tail_bytes of stderr
    bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs argv[0] with the arguments; argv[0] is looked up on PATH when it holds
// no "/". Throws ProcessError when the program cannot be started.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A bare name is looked up on PATH; a path is checked for being an
// executable regular file. The program's full path, or nullopt.
std::optional<std::string> find_executable(const std::string& name);

// find_executable for questions asked on every request ("can we transcode?"): it remembers where each
// program was found and checks that file again at most once a second, instead of walking PATH every
// time. A program that vanished is searched for afresh; absence is never remembered.
class ExecutableLookup {
public:
    std::optional<std::string> find(const std::string& name);

private:
    struct Found {
        std::string path;
        std::chrono::steady_clock::time_point checked;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Found> found_;
};

// A long-running child (a transcode): terminates, waits and if need be kills
// it on destruction.
class Child {
public:
    Child() = default;
    // stdin_pipe: give the child a pipe on stdin (write_fd()); otherwise /dev/null.
    static Child spawn(const std::vector<std::string>& argv, bool stdin_pipe = false);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int write_fd() const { return stdin_fd_; }
    void close_stdin();
    // True while the child has not exited (reaps it when it has).
    bool running();
    // SIGTERM, a grace period, then SIGKILL; always reaps.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
};

}  // namespace vidloom::process
