#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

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
    Child child = Child::spawn({"sh", "-c", "cat > /dev/null"}, /*stdin_pipe=*/true);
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

}  // namespace
}  // namespace vidloom::process
