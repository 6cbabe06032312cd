#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Owns posix_spawn's attribute objects for one spawn.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

pid_t spawn(const std::vector<std::string>& argv, SpawnActions& sa, const Environment& extra) {
    if (argv.empty()) throw ProcessError("empty command");
    // Writing to a child that stopped reading its stdin must fail with EPIPE, not end this process.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        auto found = find_executable(program);
        if (!found) throw ProcessError("program not found: " + program);
        program = *found;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = child_environment(extra);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever the server ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &sa.actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw ProcessError("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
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

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    SpawnActions sa;
    const bool feeds = options.stdin_data || options.stdin_feed;
    if (feeds) {
        posix_spawn_file_actions_adddup2(&sa.actions, in.read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&sa.actions, out.write.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&sa.actions, err.write.get(), 2);

    const pid_t pid = spawn(argv, sa, options.env);
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (!feeds) in.write.reset();

    RunResult result;
    std::string_view pending = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    std::string fed;  // the piece of stdin_feed being written
    // The next piece of input, when the last one has been written; false at the end of the input.
    auto refill = [&]() -> bool {
        if (!pending.empty()) return true;
        if (options.stdin_data || !options.stdin_feed) return false;
        fed.resize(std::max<size_t>(options.stdin_feed_chunk, 1));
        size_t got = 0;
        try {
            got = options.stdin_feed(fed.data(), fed.size());
        } catch (const std::exception&) {
            got = 0;
        }
        pending = std::string_view(fed.data(), std::min(got, fed.size()));
        return !pending.empty();
    };
    if (in.write.get() >= 0) {
        set_nonblocking(in.write.get());
        if (!refill()) in.write.reset();
    }
    const auto deadline = Clock::now() + options.timeout;
    char buffer[65536];
    bool killed = false;

    while (out.read.get() >= 0 || err.read.get() >= 0 || in.write.get() >= 0) {
        pollfd fds[3];
        int n = 0;
        int out_idx = -1, err_idx = -1, in_idx = -1;
        if (out.read.get() >= 0) {
            out_idx = n;
            fds[n++] = {out.read.get(), POLLIN, 0};
        }
        if (err.read.get() >= 0) {
            err_idx = n;
            fds[n++] = {err.read.get(), POLLIN, 0};
        }
        if (in.write.get() >= 0) {
            in_idx = n;
            fds[n++] = {in.write.get(), POLLOUT, 0};
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        const int rc = ::poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
        if (rc < 0 && errno != EINTR) {
            killed = true;  // cannot watch the child any more: do not wait for it unbounded
            break;
        }
        if (rc <= 0) continue;

        if (out_idx >= 0 && fds[out_idx].revents) {
            const ssize_t got = ::read(out.read.get(), buffer, sizeof buffer);
            if (got > 0) {
                result.out.append(buffer, static_cast<size_t>(got));
                if (result.out.size() > options.stdout_limit) {
                    killed = true;
                    break;
                }
            } else if (got == 0 || errno != EINTR) {
                out.read.reset();
            }
        }
        if (err_idx >= 0 && fds[err_idx].revents) {
            const ssize_t got = ::read(err.read.get(), buffer, sizeof buffer);
            if (got > 0) {
                result.err_tail.append(buffer, static_cast<size_t>(got));
                if (result.err_tail.size() > options.stderr_tail_bytes * 2)
                    result.err_tail.erase(0, result.err_tail.size() - options.stderr_tail_bytes);
            } else if (got == 0 || errno != EINTR) {
                err.read.reset();
            }
        }
        if (in_idx >= 0 && fds[in_idx].revents) {
            if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
                in.write.reset();  // the child stopped reading; that is its business
            } else {
                const ssize_t put = ::write(in.write.get(), pending.data(), pending.size());
                if (put > 0) pending.remove_prefix(static_cast<size_t>(put));
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || !refill()) in.write.reset();
            }
        }
    }
    if (result.timed_out || killed) ::kill(pid, SIGKILL);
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
            if (!take(buffer, sizeof buffer)) return;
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
    SpawnActions sa;
    Pipe in, out, err;
    if (options.in == Stdio::Pipe) {
        in = make_pipe();
        posix_spawn_file_actions_adddup2(&sa.actions, in.read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.out == Stdio::Pipe) {
        out = make_pipe();
        posix_spawn_file_actions_adddup2(&sa.actions, out.write.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.err != Stdio::Null) {
        err = make_pipe();
        posix_spawn_file_actions_adddup2(&sa.actions, err.write.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::unique_ptr<TailDrain> drain;
    if (options.err == Stdio::Tail) {
        // Made before the child starts, so a failure here leaves no child behind.
        Pipe wake = make_pipe();
        drain = std::make_unique<TailDrain>();
        drain->wake_read = std::move(wake.read);
        drain->wake_write = std::move(wake.write);
        drain->limit = options.stderr_tail_bytes;
    }

    Child child;
    child.pid_ = process::spawn(argv, sa, options.env);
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
    ::kill(pid_, SIGTERM);
    if (wait(grace)) return;
    ::kill(pid_, SIGKILL);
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
