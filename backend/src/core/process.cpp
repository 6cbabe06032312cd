#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/unique_fd.h"

extern char** environ;

namespace vidloom::process {

namespace {

using Clock = std::chrono::steady_clock;

using core::UniqueFd;

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe failed: ") + std::strerror(errno));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A child as the spawning thread hands it over: every text made before the fork, since the forked child may call
// nothing that allocates.
struct Launch {
    std::string program;  // a path
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::array<int, 3> stdio{-1, -1, -1};  // what becomes the child's descriptors 0, 1 and 2
    pid_t parent = -1;
};

// Runs in the forked child, which may use only calls that are safe after a fork in a threaded process.
[[noreturn]] void become_child(const Launch& launch, int report) {
    // Should the server die without stopping its children (killed outright), the kernel kills them: nothing goes
    // on encoding for nobody. If the server is gone already, there is no one to work for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launch.parent) ::_exit(127);
    // A group of its own: a terminal's Ctrl-C reaches the server only, which stops its children itself, and a
    // stop reaches whatever the child started in turn.
    ::setpgid(0, 0);
    int error = 0;
    // Each descriptor is first moved above 2, so that none is overwritten by the dup2 of another.
    std::array<int, 3> moved{};
    for (size_t i = 0; i < moved.size() && error == 0; ++i) {
        moved[i] = ::fcntl(launch.stdio[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) error = errno;
    }
    for (int i = 0; i < 3 && error == 0; ++i) {
        if (::dup2(moved[static_cast<size_t>(i)], i) < 0) error = errno;
    }
    if (error == 0) {
        // The child starts with default signal handling and nothing blocked, whatever the server ignores.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
        error = errno;
    }
    [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Forks and execs one child on the calling thread; the error number when it cannot start, 0 otherwise.
int fork_child(const Launch& launch, pid_t& pid) {
    Pipe report = make_pipe();  // closes on exec: an end without a word means the exec happened
    pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) become_child(launch, report.write.get());
    ::setpgid(pid, pid);  // also here, so the group exists whichever of the two runs first
    report.write.reset();
    int child_error = 0;
    ssize_t got;
    while ((got = ::read(report.read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {}
    if (got != static_cast<ssize_t>(sizeof child_error)) return 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    pid = -1;
    return child_error;
}

// The one thread that starts children. The kernel sends a child its parent-death signal when the thread that
// forked it ends, not the process: children forked by a request's thread or a short-lived helper would die with
// that thread. This thread lives as long as the process, so a child dies with the server and only then.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: its thread runs until the process ends
        return *spawner;
    }

    // The error number when the child cannot start, 0 otherwise.
    int spawn(const Launch& launch, pid_t& pid) {
        Job job{&launch};
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        wake_.notify_one();
        done_.wait(lock, [&] { return job.done; });
        pid = job.pid;
        return job.error;
    }

private:
    struct Job {
        const Launch* launch;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Spawner() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        // Signals are for the server's other threads; blocked here, the forked child also starts with none
        // delivered before it has set its own handling.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            try {
                job->error = fork_child(*job->launch, job->pid);
            } catch (const std::exception&) {
                job->error = EMFILE;  // no pipe for the report: descriptors ran out
            }
            lock.lock();
            job->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
};

// Starts argv with `stdio` as its descriptors 0, 1 and 2 (descriptors of ours, which stay ours).
pid_t spawn(const std::vector<std::string>& argv, std::array<int, 3> stdio, const Environment& extra) {
    if (argv.empty()) throw ProcessError("empty command");
    // Writing to a child that stopped reading its stdin must fail with EPIPE, not end this process.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    Launch launch;
    launch.program = argv[0];
    if (launch.program.find('/') == std::string::npos) {
        auto found = find_executable(launch.program);
        if (!found) throw ProcessError("program not found: " + launch.program);
        launch.program = *found;
    }
    std::vector<std::string> args = argv;
    for (auto& a : args) launch.argv.push_back(a.data());
    launch.argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(extra);
    for (auto& entry : environment) launch.envp.push_back(entry.data());
    launch.envp.push_back(nullptr);
    launch.stdio = stdio;
    launch.parent = ::getpid();
    pid_t pid = -1;
    const int error = Spawner::instance().spawn(launch, pid);
    if (error != 0) throw ProcessError("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

// The null device, opened for one child's unused stream.
UniqueFd open_null(int flags) {
    UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
    if (!fd) throw ProcessError(std::string("cannot open /dev/null: ") + std::strerror(errno));
    return fd;
}

// Ends a child and whatever it started in its group.
void kill_group(pid_t pid, int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

ExitStatus decode(int wait_status) {
    ExitStatus status;
    if (WIFEXITED(wait_status)) {
        status.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        status.signal = WTERMSIG(wait_status);
    }
    return status;
}

// Credentials the server is configured with, by the names they are read from.
constexpr std::array<std::string_view, 6> SECRET_SETTINGS = {"TMDB_API_KEY", "OPENLIST_PASSWORD", "OBREL_ACCESS_TOKEN",
                                                             "OBREL_INVITE", "PROWLARR_APIKEY",   "TORZNAB_APIKEY"};
// Words that mark a variable as a credential whatever service it is for.
constexpr std::array<std::string_view, 6> SECRET_WORDS = {"TOKEN", "PASSWORD", "PASSWD", "SECRET", "APIKEY", "API_KEY"};

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

void reap(pid_t pid, RunResult& result) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    if (r != pid) {
        result.exit_code = -1;  // the status is unknown: never report success
        return;
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

namespace {

bool withheld(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto secret : SECRET_SETTINGS) {
        if (upper == secret) return true;
    }
    for (auto word : SECRET_WORDS) {
        if (contains(upper, word)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> child_environment(const Environment& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        const std::string_view name = line.substr(0, line.find('='));
        if (withheld(name)) continue;
        if (std::any_of(extra.begin(), extra.end(), [&](const auto& given) { return given.first == name; })) continue;
        out.emplace_back(line);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

std::optional<std::string> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty entry means the working directory.
        const std::string_view dir =
            end > start ? std::string_view(path).substr(start, end - start) : std::string_view(".");
        std::string candidate(dir);
        candidate.push_back('/');
        candidate += name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> ProgramVersions::first_line(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard lock(mutex_);
        if (auto it = known_.find(path); it != known_.end() && it->second.modified == modified) return it->second.line;
    }
    std::optional<std::string> line;
    try {
        RunOptions options;
        options.timeout = std::chrono::seconds(5);
        options.stdout_limit = 1024 * 1024;
        const RunResult result = run({path, "-version"}, options);
        const std::string first = result.out.substr(0, result.out.find('\n'));
        if (result.ok() && !first.empty()) line = first;
    } catch (const ProcessError&) {
        // Not runnable: told as "no version".
    }
    std::lock_guard lock(mutex_);
    known_[path] = Known{modified, line};
    return line;
}

std::optional<std::string> ExecutableLookup::find(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (auto known = found_.find(name); known != found_.end()) {
            if (now - known->second.checked < std::chrono::seconds(1)) return known->second.path;
            if (is_executable_file(known->second.path)) {
                known->second.checked = now;
                return known->second.path;
            }
            found_.erase(known);
        }
    }
    auto path = find_executable(name);
    if (path) {
        std::lock_guard lock(mutex_);
        found_[name] = Found{*path, now};
    }
    return path;
}

namespace {

// The server's ends of one run's pipes; empty once closed.
struct RunPipes {
    UniqueFd in;   // the child's stdin, while there is input for it
    UniqueFd out;  // its stdout, when captured
    UniqueFd err;  // its stderr
};

// Starts the child of run(): its stdin is a pipe when there is input, its stdout a pipe when captured, its stderr
// always a pipe; what is not a pipe is the null device.
pid_t start_run(const std::vector<std::string>& argv, const RunOptions& options, RunPipes& pipes) {
    Pipe in, out;
    Pipe err = make_pipe();
    UniqueFd null_in, null_out;
    if (options.stdin_data || options.stdin_feed) {
        in = make_pipe();
    } else {
        null_in = open_null(O_RDONLY);
    }
    if (options.capture_stdout) {
        out = make_pipe();
    } else {
        null_out = open_null(O_WRONLY);
    }
    const pid_t pid = spawn(
        argv, {in.read ? in.read.get() : null_in.get(), out.write ? out.write.get() : null_out.get(), err.write.get()},
        options.env);
    pipes.in = std::move(in.write);
    pipes.out = std::move(out.read);
    pipes.err = std::move(err.read);
    return pid;
}

// What run() writes to the child's stdin: the text given, or the pieces pulled from the feed one at a time.
class RunInput {
public:
    explicit RunInput(const RunOptions& options)
        : options_(options),
          pending_(options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view()) {}

    // Whether something is left to write; pulls the feed's next piece once the last one is written.
    bool refill() {
        if (!pending_.empty()) return true;
        if (options_.stdin_data || !options_.stdin_feed) return false;
        fed_.resize(std::max<size_t>(options_.stdin_feed_chunk, 1));
        size_t got = 0;
        try {
            got = options_.stdin_feed(fed_.data(), fed_.size());
        } catch (const std::exception&) {
            got = 0;
        }
        pending_ = std::string_view(fed_.data(), std::min(got, fed_.size()));
        return !pending_.empty();
    }

    // Writes what the pipe takes now; false when the input is over (at its end, or the child stopped reading).
    bool write_to(int fd) {
        const ssize_t put = ::write(fd, pending_.data(), pending_.size());
        if (put > 0) pending_.remove_prefix(static_cast<size_t>(put));
        return !(put < 0 && errno != EAGAIN && errno != EINTR) && refill();
    }

private:
    const RunOptions& options_;
    std::string_view pending_;
    std::string fed_;  // the feed's piece being written
};

// One read from a pipe, appended to `into`; the pipe is closed at its end (or when it fails).
void read_into(UniqueFd& pipe, std::string& into) {
    char buffer[65536];
    const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        pipe.reset();
    }
}

enum class RunEnd { Finished, TimedOut, Failed };

// Moves the child's output and input until every pipe is closed, the time limit passes, the output grows past its
// limit, or the pipes cannot be watched any more.
RunEnd pump(RunPipes& pipes, RunInput& input, const RunOptions& options, RunResult& result) {
    const auto deadline = Clock::now() + options.timeout;
    while (pipes.out || pipes.err || pipes.in) {
        pollfd fds[3];
        int n = 0;
        int out_at = -1, err_at = -1, in_at = -1;
        if (pipes.out) {
            out_at = n;
            fds[n++] = {pipes.out.get(), POLLIN, 0};
        }
        if (pipes.err) {
            err_at = n;
            fds[n++] = {pipes.err.get(), POLLIN, 0};
        }
        if (pipes.in) {
            in_at = n;
            fds[n++] = {pipes.in.get(), POLLOUT, 0};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return RunEnd::TimedOut;
        const int rc = ::poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
        // A child that can no longer be watched is not waited for unbounded.
        if (rc < 0 && errno != EINTR) return RunEnd::Failed;
        if (rc <= 0) continue;

        if (out_at >= 0 && fds[out_at].revents) {
            read_into(pipes.out, result.out);
            if (result.out.size() > options.stdout_limit) return RunEnd::Failed;
        }
        if (err_at >= 0 && fds[err_at].revents) {
            read_into(pipes.err, result.err_tail);
            if (result.err_tail.size() > options.stderr_tail_bytes * 2)
                result.err_tail.erase(0, result.err_tail.size() - options.stderr_tail_bytes);
        }
        if (in_at >= 0 && fds[in_at].revents) {
            // A child that stopped reading (POLLERR, POLLHUP) stopped: that is its business.
            if ((fds[in_at].revents & (POLLERR | POLLHUP)) || !input.write_to(pipes.in.get())) pipes.in.reset();
        }
    }
    return RunEnd::Finished;
}

}  // namespace

void start_spawner() { Spawner::instance(); }

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunPipes pipes;
    const pid_t pid = start_run(argv, options, pipes);
    RunInput input(options);
    if (pipes.in) {
        set_nonblocking(pipes.in.get());
        if (!input.refill()) pipes.in.reset();
    }
    RunResult result;
    const RunEnd end = pump(pipes, input, options, result);
    result.timed_out = end == RunEnd::TimedOut;
    if (end != RunEnd::Finished) kill_group(pid, SIGKILL);
    reap(pid, result);
    if (result.err_tail.size() > options.stderr_tail_bytes)
        result.err_tail.erase(0, result.err_tail.size() - options.stderr_tail_bytes);
    return result;
}

// Reads a child's stderr until it closes, keeping only its end. A thread of its own, so the child never
// blocks on a full pipe whatever its owner is doing; it polls a second pipe too, so the Child can stop it even
// while a grandchild still holds stderr open.
struct Child::TailDrain {
    UniqueFd source;
    UniqueFd wake_read;
    UniqueFd wake_write;
    size_t limit = 0;
    std::function<void()> on_closed;
    mutable std::mutex mutex;
    std::string tail;
    std::thread thread;

    void run() {
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{source.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) {
                // Stopped: take what is already in the pipe, without waiting for more.
                ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) | O_NONBLOCK);
                while (take(buffer, sizeof buffer)) {}
                return;
            }
            if (!take(buffer, sizeof buffer)) {
                if (on_closed) on_closed();
                return;
            }
        }
    }

    // One read into the tail; false at the end of the pipe (or when nothing more is there without blocking).
    bool take(char* buffer, size_t size) {
        ssize_t got;
        while ((got = ::read(source.get(), buffer, size)) < 0 && errno == EINTR) {}
        if (got <= 0) return false;
        std::lock_guard lock(mutex);
        tail.append(buffer, static_cast<size_t>(got));
        if (tail.size() > limit) tail.erase(0, tail.size() - limit);
        return true;
    }
};

Child Child::spawn(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (options.in == Stdio::Tail || options.out == Stdio::Tail) {
        throw ProcessError("only stderr can be drained into a tail");
    }
    Pipe in, out, err;
    UniqueFd null_in, null_out, null_err;
    std::array<int, 3> stdio{};
    if (options.in == Stdio::Pipe) {
        in = make_pipe();
        stdio[0] = in.read.get();
    } else {
        null_in = open_null(O_RDONLY);
        stdio[0] = null_in.get();
    }
    if (options.out == Stdio::Pipe) {
        out = make_pipe();
        stdio[1] = out.write.get();
    } else {
        null_out = open_null(O_WRONLY);
        stdio[1] = null_out.get();
    }
    if (options.err != Stdio::Null) {
        err = make_pipe();
        stdio[2] = err.write.get();
    } else {
        null_err = open_null(O_WRONLY);
        stdio[2] = null_err.get();
    }
    std::unique_ptr<TailDrain> drain;
    if (options.err == Stdio::Tail) {
        // Made before the child starts, so a failure here leaves no child behind.
        Pipe wake = make_pipe();
        drain = std::make_unique<TailDrain>();
        drain->wake_read = std::move(wake.read);
        drain->wake_write = std::move(wake.write);
        drain->limit = options.stderr_tail_bytes;
        drain->on_closed = options.on_error_closed;
    }

    Child child;
    child.pid_ = process::spawn(argv, stdio, options.env);
    // Every pipe was made close-on-exec, so no other child can inherit an end and keep it open.
    child.in_ = std::move(in.write);
    child.out_ = std::move(out.read);
    if (drain) {
        drain->source = std::move(err.read);
        TailDrain* state = drain.get();
        try {
            drain->thread = std::thread([state] { state->run(); });
        } catch (...) {
            child.terminate();
            throw;
        }
        child.drain_ = std::move(drain);
    } else {
        child.err_ = std::move(err.read);
    }
    return child;
}

Child::Child() = default;

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)),
      drain_(std::move(other.drain_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        terminate();
        stop_drain();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        status_ = std::exchange(other.status_, std::nullopt);
        drain_ = std::move(other.drain_);
    }
    return *this;
}

Child::~Child() {
    terminate();
    stop_drain();
}

void Child::close_stdin() { in_.reset(); }

void Child::reaped(int wait_status) {
    status_ = decode(wait_status);
    pid_ = -1;
}

bool Child::running() {
    if (pid_ < 0) return false;
    int wait_status = 0;
    const pid_t r = ::waitpid(pid_, &wait_status, WNOHANG);
    if (r == pid_) {
        reaped(wait_status);
    } else if (r < 0 && errno == ECHILD) {
        status_ = ExitStatus{};  // reaped elsewhere: the status is unknown, never a success
        pid_ = -1;
    }
    return pid_ >= 0;
}

std::optional<ExitStatus> Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running() && Clock::now() < deadline) ::usleep(10000);
    return status_;
}

void Child::terminate(std::chrono::milliseconds grace) {
    close_stdin();
    if (!running()) return;
    kill_group(pid_, SIGTERM);
    if (wait(grace)) return;
    kill_group(pid_, SIGKILL);
    int wait_status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &wait_status, 0)) < 0 && errno == EINTR) {}
    if (r == pid_) {
        reaped(wait_status);
    } else {
        status_ = ExitStatus{};
        pid_ = -1;
    }
}

void Child::stop_drain() {
    if (!drain_) return;
    if (drain_->thread.joinable()) {
        // The child has been reaped: what it wrote is in the pipe; let the drain take it, then wake it.
        (void)::write(drain_->wake_write.get(), "x", 1);
        drain_->thread.join();
    }
    drain_.reset();
}

std::string Child::final_error_tail() {
    if (!drain_) return {};
    if (!running() && drain_->thread.joinable()) {
        (void)::write(drain_->wake_write.get(), "x", 1);
        drain_->thread.join();
    }
    return error_tail();
}

std::string Child::error_tail() const {
    if (!drain_) return {};
    std::lock_guard lock(drain_->mutex);
    return drain_->tail;
}

}  // namespace vidloom::process
