#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace vidloom::process {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe failed: ") + std::strerror(errno));
    return {Fd(fds[0]), Fd(fds[1])};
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

pid_t spawn(const std::vector<std::string>& argv, SpawnActions& sa) {
    if (argv.empty()) throw ProcessError("empty command");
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
    const int rc = posix_spawn(&pid, program.c_str(), &sa.actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw ProcessError("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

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

    const pid_t pid = spawn(argv, sa);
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

Child Child::spawn(const std::vector<std::string>& argv, bool stdin_pipe) {
    SpawnActions sa;
    Pipe in;
    if (stdin_pipe) {
        in = make_pipe();
        posix_spawn_file_actions_adddup2(&sa.actions, in.read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    Child child;
    child.pid_ = process::spawn(argv, sa);
    if (stdin_pipe) {
        in.read.reset();
        // The pipe was made close-on-exec, so no other child can inherit it.
        child.stdin_fd_ = in.write.release();
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

Child::~Child() { terminate(); }

void Child::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

bool Child::running() {
    if (pid_ < 0 || reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
}

void Child::terminate(std::chrono::milliseconds grace) {
    close_stdin();
    if (pid_ < 0) return;
    if (running()) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + grace;
        while (running() && Clock::now() < deadline) ::usleep(20000);
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            reaped_ = true;
        }
    }
    pid_ = -1;
}

}  // namespace vidloom::process
