#pragma once
// Child processes, always from an argument list (never through a shell), and
// always with a time limit after which the child is killed. Every child dies
// with the server (the kernel kills it when the server ends, however that
// happens) and leads a process group of its own, which its stop reaches whole.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace vidloom::process {

class ProcessError : public Error {
public:
    explicit ProcessError(const std::string& message) : Error(ErrorKind::Internal, message) {}
};

// Variables given to one child on top of the environment built for every child; a name given here replaces the
// built value.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    std::optional<std::string> stdin_data;  // written to the child's stdin, then closed
    bool capture_stdout = true;             // otherwise stdout goes to /dev/null
    std::chrono::milliseconds timeout{30000};
    size_t stderr_tail_bytes = 8192;          // stderr is drained continuously; only its end is kept
    size_t stdout_limit = 256 * 1024 * 1024;  // more output than this kills the child
    // Without stdin_data: pulled for the child's stdin whenever it has taken everything so far. Fills the
    // buffer and returns the count; 0 (or a throw) ends the input. Feeding also ends when the child stops
    // reading, so a feed that reads a large file stops as soon as the child has seen enough.
    std::function<size_t(char* buffer, size_t size)> stdin_feed{};
    size_t stdin_feed_chunk = 512 * 1024;
    Environment env;
};

// How a child ended.
struct ExitStatus {
    int exit_code = -1;  // the exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended the child, if any
    bool ok() const { return exit_code == 0; }
};

struct RunResult {
    int exit_code = -1;      // the exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended the child, if any
    bool timed_out = false;  // killed because the time limit passed
    std::string out;         // stdout, when captured
    std::string err_tail;    // the last stderr_tail_bytes of stderr
    bool ok() const { return exit_code == 0 && !timed_out; }
};

// The environment every child starts with: the server's own, without its secrets. Left out are the settings
// that hold credentials (the TMDB and indexer API keys, the OpenList password, the access token, the cloud
// invitation), any variable whose name says it holds one (TOKEN, PASSWORD, SECRET, API_KEY, APIKEY), and every
// variable the configuration read from the backend's .env file; PATH, HOME, LANG, LC_*, TZ and the like always
// stay. `extra` is added last and wins. Each entry is "NAME=value".
std::vector<std::string> child_environment(const Environment& extra = {});

// Starts the thread that forks every child (children die with it, and it lives as long as the process). The server
// calls it once at start, so the thread is there before the first request; the first spawn starts it otherwise.
void start_spawner();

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

// The first line a program prints for "-version" (ffmpeg's and ffprobe's habit), for telling which one the server
// uses. Each program file is asked once, with a short time limit, and asked again only when the file changed.
class ProgramVersions {
public:
    // nullopt when the program cannot be run, or printed nothing in time.
    std::optional<std::string> first_line(const std::string& path);

private:
    struct Known {
        int64_t modified = 0;
        std::optional<std::string> line;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Known> known_;
};

// Where a child's standard stream goes. Nothing a child writes ever reaches the server's own stdout or stderr.
enum class Stdio {
    Null,  // /dev/null
    Pipe,  // a pipe whose other end the Child holds (write_fd() for stdin, read_fd()/error_fd() for the others)
    Tail,  // stderr only: drained continuously by the Child, which keeps the last stderr_tail_bytes (error_tail())
};

struct ChildOptions {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    size_t stderr_tail_bytes = 8192;
    Environment env;  // see child_environment
    // With Stdio::Tail: called on the drain's thread when the child's stderr reaches its end, which is when the
    // child has ended (or closed it). Must be quick and must not throw.
    std::function<void()> on_error_closed{};
};

// A long-running child (a transcode): terminates, waits and if need be kills it on destruction. Its exit status
// is kept once it has ended, however that was noticed (running(), wait(), terminate()).
class Child {
public:
    Child();
    // Throws ProcessError when the program cannot be started; Stdio::Tail is accepted for stderr only.
    static Child spawn(const std::vector<std::string>& argv, const ChildOptions& options = {});
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The pipe ends the Child holds, or -1. They stay the Child's: use them, never close them.
    int write_fd() const { return in_.get(); }
    int read_fd() const { return out_.get(); }
    int error_fd() const { return err_.get(); }
    void close_stdin();
    // True while the child has not exited (reaps it, and keeps its status, when it has).
    bool running();
    // Waits at most `limit` for the child to end; its status, or nullopt while it still runs.
    std::optional<ExitStatus> wait(std::chrono::milliseconds limit);
    // SIGTERM, a grace period, then SIGKILL; always reaps and keeps the status.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // How the child ended; nullopt while it runs (or for a Child that never started).
    const std::optional<ExitStatus>& status() const { return status_; }
    // The end of what the child wrote to stderr, with Stdio::Tail; grows while the child runs.
    std::string error_tail() const;
    // Everything the drain will ever hold, once the child has ended: waits for the drain to take what is left in
    // the pipe (it stops at once when the child still runs, so it never waits for more). Call from one thread.
    std::string final_error_tail();

private:
    struct TailDrain;
    void reaped(int wait_status);
    void stop_drain();

    pid_t pid_ = -1;
    core::UniqueFd in_;
    core::UniqueFd out_;
    core::UniqueFd err_;
    std::optional<ExitStatus> status_;
    std::unique_ptr<TailDrain> drain_;
};

}  // namespace vidloom::process
