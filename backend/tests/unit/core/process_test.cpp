#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace vidloom::process {
namespace {

TEST(Process, CapturesStdoutAndFeedsStdin) {
    RunOptions options;
    options.stdin_data = std::string(300000, 'a') + "\n";  // larger than a pipe buffer
    const RunResult r = run({"wc", "-c"}, options);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "300001\n");
}

// The kernel sends the parent-death signal when the thread that forked a child ends: a child started by a request's
// thread must live on after that thread, and die only with the server.
TEST(Process, AChildOutlivesTheThreadThatStartedItAndLeadsAGroupOfItsOwn) {
    Child child;
    std::thread([&] { child = Child::spawn({"sleep", "30"}); }).join();
    // A signal sent as that thread ended would have ended the child by now.
    EXPECT_FALSE(child.wait(std::chrono::milliseconds(500)));
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    child.terminate();
    ASSERT_TRUE(child.status());
    EXPECT_EQ(child.status()->signal, SIGTERM);
}

TEST(Process, PullsStdinFromAFeedUntilItEndsOrTheChildStops) {
    ::signal(SIGPIPE, SIG_IGN);  // as the server does: a child that stops reading is no reason to die
    int pulls = 0;
    RunOptions options;
    options.stdin_feed_chunk = 4;
    std::string source = "one two three";
    options.stdin_feed = [&](char* buffer, size_t size) {
        ++pulls;
        const size_t n = std::min(size, source.size());
        source.copy(buffer, n);
        source.erase(0, n);
        return n;
    };
    EXPECT_EQ(run({"cat"}, options).out, "one two three");
    EXPECT_EQ(pulls, 5);  // four pieces, then the end

    // An endless feed: the child reads ten bytes and leaves; feeding stops there.
    int64_t fed = 0;
    options.stdin_feed_chunk = 65536;
    options.stdin_feed = [&](char* buffer, size_t size) {
        std::fill(buffer, buffer + size, 'x');
        fed += static_cast<int64_t>(size);
        return size;
    };
    const auto result = run({"head", "-c", "10"}, options);
    EXPECT_EQ(result.out, "xxxxxxxxxx");
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(fed, 64 * 1024 * 1024);

    // A feed that fails ends the input like its end would.
    options.stdin_feed = [](char*, size_t) -> size_t { throw std::runtime_error("source gone"); };
    EXPECT_EQ(run({"wc", "-c"}, options).out, "0\n");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    vidloom::testing::TempDir dir;
    const std::string marker = (dir.path() / "marker").string();
    const RunResult r = run({"echo", "$(touch " + marker + ")", ";", "rm", "-rf", "*", "`id`"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "$(touch " + marker + ") ; rm -rf * `id`\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, TimeoutKillsTheChild) {
    RunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    const RunResult r = run({"sleep", "30"}, options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Process, KeepsOnlyTheTailOfStderrAndTheExitCode) {
    RunOptions options;
    options.stderr_tail_bytes = 100;
    // 200 KB of stderr would fill the pipe and block a child whose stderr is not drained.
    const RunResult r = run({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x >&2; echo END >&2; exit 3"}, options);
    EXPECT_EQ(r.exit_code, 3);
    ASSERT_EQ(r.err_tail.size(), 100u);
    EXPECT_EQ(r.err_tail.substr(96), "END\n");
}

TEST(Process, MissingProgramThrows) {
    EXPECT_THROW(run({"vidloom-no-such-program"}), ProcessError);
    EXPECT_THROW(run({"/nonexistent/bin/tool"}), ProcessError);
}

TEST(Process, FindExecutable) {
    EXPECT_TRUE(find_executable("sh").has_value());
    EXPECT_EQ(find_executable("/bin/sh"), std::optional<std::string>("/bin/sh"));
    EXPECT_FALSE(find_executable("vidloom-no-such-program").has_value());
    EXPECT_FALSE(find_executable("/etc/passwd").has_value());  // exists, not executable
    EXPECT_FALSE(find_executable("/tmp").has_value());         // a directory
    EXPECT_FALSE(find_executable("").has_value());
}

TEST(Process, ChildSeesTheEndOfItsInputWhenStdinCloses) {
    ChildOptions options;
    options.in = Stdio::Pipe;
    Child child = Child::spawn({"sh", "-c", "cat > /dev/null"}, options);
    // A second child started meanwhile must not inherit the first one's pipe and keep it open.
    Child other = Child::spawn({"sleep", "30"});
    ASSERT_EQ(::write(child.write_fd(), "x\n", 2), 2);
    child.close_stdin();
    for (int i = 0; i < 500 && child.running(); ++i) ::usleep(10000);
    EXPECT_FALSE(child.running());
}

TEST(Process, ChildIsTerminatedOnDestruction) {
    pid_t pid;
    {
        Child child = Child::spawn({"sleep", "30"});
        pid = child.pid();
        EXPECT_TRUE(child.running());
    }
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

// Everything a child wrote to a pipe, up to its end.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return out;
        }
    }
}

// The server's credentials, whether read from the environment or from the .env file, stay with the server;
// what programs need to run stays with them.
class ChildEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, value] : SECRETS) env_.set(name, value);
        env_.set("HOME", "/home/vidloom-test");
        env_.set("LANG", "C.UTF-8");
        env_.set("VIDLOOM_DATA_DIR", "/srv/vidloom-data");  // a setting, not a secret
        // Names a .env file assigns stay with the server even when they do not look like secrets.
        env_.unset("JELLYFIN_URL_FROM_DOTENV");
        env_.unset("PLAIN_SETTING_FROM_DOTENV");
        std::ofstream(backend_.path() / ".env") << "JELLYFIN_URL_FROM_DOTENV=http://127.0.0.1:8096\n"
                                                << "PLAIN_SETTING_FROM_DOTENV=value-from-dotenv\n"
                                                << "PATH=/only/in/dotenv\n";
        env_.set("VIDLOOM_DATA_DIR", (backend_.path() / "data").string());
        settings_ = config::load(backend_.path());
        env_.set("VIDLOOM_DATA_DIR", "/srv/vidloom-data");
    }
    config::Settings settings_;

    // NAME=value lines of what a child saw.
    static std::set<std::string> lines_of(const std::string& out) {
        std::set<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    }
    static bool has_name(const std::set<std::string>& lines, const std::string& name) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(name + "="); });
    }

    void expect_clean(const std::set<std::string>& seen, const std::string& home = "/home/vidloom-test") {
        for (const auto& [name, value] : SECRETS) {
            EXPECT_FALSE(has_name(seen, name)) << name;
        }
        EXPECT_FALSE(has_name(seen, "JELLYFIN_URL_FROM_DOTENV"));
        EXPECT_FALSE(has_name(seen, "PLAIN_SETTING_FROM_DOTENV"));
        EXPECT_TRUE(seen.count("HOME=" + home));
        EXPECT_TRUE(seen.count("LANG=C.UTF-8"));
        EXPECT_TRUE(seen.count("VIDLOOM_DATA_DIR=/srv/vidloom-data"));
        EXPECT_TRUE(seen.count(std::string("PATH=") + std::getenv("PATH")));
    }

    inline static const std::vector<std::pair<std::string, std::string>> SECRETS = {
        {"TMDB_API_KEY", "tmdb-secret"},         {"OPENLIST_PASSWORD", "openlist-secret"},
        {"OBREL_ACCESS_TOKEN", "access-secret"}, {"OBREL_INVITE", "invite-secret"},
        {"PROWLARR_APIKEY", "prowlarr-secret"},  {"TORZNAB_APIKEY", "torznab-secret"},
        {"JELLYFIN_ACCESS_TOKEN", "jf-secret"},  {"smb_password", "smb-secret"},
        {"RELAY_CLIENT_SECRET", "relay-secret"}, {"EMBY_API_KEY", "emby-secret"},
    };
    vidloom::testing::ScopedEnv env_;
    vidloom::testing::TempDir backend_;
};

TEST_F(ChildEnvironment, RunGivesNoSecretToTheChild) {
    RunOptions options;
    options.env = {{"FFREPORT", "level=32"}, {"HOME", "/tmp/child-home"}};
    const RunResult r = run({"env"}, options);
    ASSERT_TRUE(r.ok());
    const auto seen = lines_of(r.out);
    EXPECT_TRUE(seen.count("FFREPORT=level=32"));
    // A variable given for the child replaces the inherited one.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with("HOME="); }), 1);
    expect_clean(seen, "/tmp/child-home");
}

TEST_F(ChildEnvironment, ChildGetsNoSecretEither) {
    ChildOptions options;
    options.out = Stdio::Pipe;
    Child child = Child::spawn({"env"}, options);
    const std::string out = read_to_end(child.read_fd());
    ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
    expect_clean(lines_of(out));
}

TEST(ProcessChild, KeepsTheExitStatus) {
    Child child = Child::spawn({"sh", "-c", "exit 7"});
    const auto status = child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 7);
    EXPECT_FALSE(status->ok());
    // Still there however often it is asked, and after running() has seen the end.
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(child.status().has_value());
    EXPECT_EQ(child.status()->exit_code, 7);

    Child stopped = Child::spawn({"sleep", "30"});
    EXPECT_FALSE(stopped.status().has_value());
    stopped.terminate();
    ASSERT_TRUE(stopped.status().has_value());
    EXPECT_EQ(stopped.status()->exit_code, -1);
    EXPECT_EQ(stopped.status()->signal, SIGTERM);

    Child moved = std::move(child);
    ASSERT_TRUE(moved.status().has_value());
    EXPECT_EQ(moved.status()->exit_code, 7);
}

// Points this process's stdout and stderr at a file while it lives, as a server's log would be.
class CapturedOutput {
public:
    explicit CapturedOutput(const std::filesystem::path& file) : file_(file) {
        std::fflush(nullptr);
        saved_out_ = core::UniqueFd(::dup(1));
        saved_err_ = core::UniqueFd(::dup(2));
        core::UniqueFd target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(target.get(), 1);
        ::dup2(target.get(), 2);
    }
    ~CapturedOutput() {
        std::fflush(nullptr);
        ::dup2(saved_out_.get(), 1);
        ::dup2(saved_err_.get(), 2);
    }
    std::string text() const { return vidloom::testing::read_file(file_); }

private:
    std::filesystem::path file_;
    core::UniqueFd saved_out_, saved_err_;
};

TEST(ProcessChild, OutputNeverReachesTheServersOwnStreams) {
    vidloom::testing::TempDir dir;
    std::optional<ExitStatus> quiet_status, talkative_status;
    std::string piped, tail, log;
    {
        // Nothing in this block may report through gtest: its messages would land in the captured file.
        CapturedOutput server_log(dir.path() / "server.log");
        Child quiet = Child::spawn({"sh", "-c", "echo to-stdout; echo to-stderr >&2"});
        quiet_status = quiet.wait(std::chrono::seconds(10));

        ChildOptions options;
        options.out = Stdio::Pipe;
        options.err = Stdio::Tail;
        options.stderr_tail_bytes = 16;
        Child talkative = Child::spawn(
            {"sh", "-c", "echo piped-out; head -c 100000 /dev/zero | tr '\\0' x >&2; echo LAST-LINE >&2"}, options);
        piped = read_to_end(talkative.read_fd());
        talkative_status = talkative.wait(std::chrono::seconds(10));
        for (int i = 0; i < 500 && talkative.error_tail().find("LAST-LINE") == std::string::npos; ++i) ::usleep(10000);
        tail = talkative.error_tail();
        log = server_log.text();
    }
    ASSERT_TRUE(quiet_status && quiet_status->ok());
    ASSERT_TRUE(talkative_status && talkative_status->ok());
    EXPECT_EQ(log, "");
    EXPECT_EQ(piped, "piped-out\n");
    EXPECT_EQ(tail, "xxxxxxLAST-LINE\n");
}

TEST(ProcessChild, OnlyStderrHasATail) {
    ChildOptions options;
    options.out = Stdio::Tail;
    EXPECT_THROW(Child::spawn({"true"}, options), ProcessError);
}

}  // namespace
}  // namespace vidloom::process
