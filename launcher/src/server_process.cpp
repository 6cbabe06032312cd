#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace obrel {

namespace {

// Everything the child needs, built before fork: after it only async-signal-safe calls are allowed.
struct ExecArrays {
    std::vector<std::string> storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void child_exit_failure() { _exit(127); }

}  // namespace

ServerProcess ServerProcess::spawn(const SpawnRequest& request) {
    if (request.argv.empty()) throw std::runtime_error("no server program to start");
    const int log_fd = open(request.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        throw std::runtime_error("cannot open " + request.log_file.string() + ": " + std::strerror(errno));
    }
    std::vector<std::string> argv_texts = request.argv;
    std::vector<std::string> env_texts = request.env;
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);
    const std::string working_dir = request.working_dir.string();
    const pid_t launcher = getpid();
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    // A pipe that closes on exec tells the launcher whether exec succeeded, and if not, why.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(log_fd);
        throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(errno));
    }

    const pid_t pid = fork();
    if (pid == 0) {
        // Should the launcher die without stopping it (a crash, SIGKILL), the kernel ends the server, so
        // the next launch finds the port free. If the launcher is already gone, end now. The kernel watches
        // the thread that forks, not the process: servers are started only by the UI thread and the
        // supervising thread, which both last until the server has been stopped.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != launcher) child_exit_failure();
        // The launcher blocks and handles signals for itself; the server starts with the defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        // Descriptors the launcher's libraries opened without close-on-exec stay with the launcher.
        for (int fd = 3; fd < max_fd; ++fd) {
            if (fd != report[1]) close(fd);
        }
        int error = 0;
        if (chdir(working_dir.c_str()) != 0) {
            error = errno;
        } else {
            execve(argv[0], argv.data(), envp.data());
            error = errno;
        }
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        child_exit_failure();
    }
    const int fork_error = errno;
    close(report[1]);
    close(log_fd);
    if (pid < 0) {
        close(report[0]);
        throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(fork_error));
    }
    int child_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    ServerProcess process(pid);
    if (got == sizeof child_error) {
        process.reap_blocking();
        throw std::runtime_error("cannot start " + request.argv[0] + " in " + working_dir + ": " +
                                 std::strerror(child_error));
    }
    return process;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept : pid_(other.pid_), exited_(other.exited_) {
    other.pid_ = -1;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        pid_ = other.pid_;
        exited_ = other.exited_;
        other.pid_ = -1;
    }
    return *this;
}

ServerProcess::~ServerProcess() = default;

bool ServerProcess::running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0) return true;
    // Reaped now, or gone already (ECHILD): either way it runs no more.
    exited_ = true;
    return false;
}

void ServerProcess::reap_blocking() {
    if (pid_ <= 0 || exited_) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    exited_ = true;
}

bool ServerProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void ServerProcess::terminate(std::chrono::milliseconds grace) {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (wait_for_exit(grace)) return;
    kill(pid_, SIGKILL);
    reap_blocking();
}

}  // namespace obrel
