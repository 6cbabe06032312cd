#include "support/resource_levels.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vidloom::testing {

namespace {

namespace fs = std::filesystem;

// The value of "Name:" in /proc/<pid>/status, 0 when absent.
int64_t status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    }
    return 0;
}

// Open descriptors, less those of the catalogue file: its pool keeps a bounded number of idle connections
// (each holding the file and its journal) for whoever asks next, which is a cache and no leak.
int descriptors_of(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_error;
        const std::string target = fs::read_symlink(it->path(), link_error).filename().string();
        if (!target.starts_with("vidloom.db")) ++count;
    }
    return count;
}

// Processes whose parent (the fourth field of /proc/<n>/stat, after the parenthesised name) is pid.
int children_of(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) ++count;
    }
    return count;
}

// AddressSanitizer keeps freed memory in a quarantine (256 MiB unless told otherwise) so that a use after free is
// caught: a server built with it does not give back what a load freed. Leaks are LeakSanitizer's to find there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t QUARANTINE_KIB = 256 * 1024;
#else
constexpr int64_t QUARANTINE_KIB = 0;
#endif

bool within(const ResourceLevels& now, const ResourceLevels& before, int64_t rss_margin_kib) {
    rss_margin_kib += QUARANTINE_KIB;
    return now.rss_kib <= before.rss_kib + rss_margin_kib && now.threads <= before.threads &&
           now.descriptors <= before.descriptors && now.children <= before.children;
}

}  // namespace

std::string ResourceLevels::describe() const {
    return "rss " + std::to_string(rss_kib) + " KiB, " + std::to_string(threads) + " threads, " +
           std::to_string(descriptors) + " descriptors, " + std::to_string(children) + " children";
}

ResourceLevels levels_of(pid_t pid) {
    ResourceLevels levels;
    levels.rss_kib = status_field(pid, "VmRSS");
    levels.threads = static_cast<int>(status_field(pid, "Threads"));
    levels.descriptors = descriptors_of(pid);
    levels.children = children_of(pid);
    return levels;
}

::testing::AssertionResult levels_return(pid_t pid, const ResourceLevels& before, int64_t rss_margin_kib,
                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ResourceLevels now = levels_of(pid);
    while (!within(now, before, rss_margin_kib) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = levels_of(pid);
    }
    if (within(now, before, rss_margin_kib)) return ::testing::AssertionSuccess();
    std::string open;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_error;
        open += " " + fs::read_symlink(it->path(), link_error).string();
    }
    return ::testing::AssertionFailure() << "before: " << before.describe() << "; now: " << now.describe()
                                         << "; open now:" << open;
}

}  // namespace vidloom::testing
