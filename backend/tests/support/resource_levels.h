#pragma once
// What a process holds of the machine: resident memory, threads, open descriptors and child processes, read
// from /proc. A test takes the levels before a load and checks that they come back afterwards.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vidloom::testing {

struct ResourceLevels {
    int64_t rss_kib = 0;  // VmRSS
    int threads = 0;
    int descriptors = 0;  // entries of /proc/<pid>/fd, those of the catalogue's connection pool left out
    int children = 0;     // processes whose parent is pid

    std::string describe() const;
};

ResourceLevels levels_of(pid_t pid);

// Success once every level of `pid` is at most that of `before` (memory within `rss_margin_kib` above it); polls
// for up to `limit`, since threads, descriptors and children of a finished load go away a moment after its answer.
::testing::AssertionResult levels_return(pid_t pid, const ResourceLevels& before, int64_t rss_margin_kib = 64 * 1024,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vidloom::testing
