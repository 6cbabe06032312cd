/*
 * Installs a shell script as a fake `mount`, and optionally as `mount_nfs`, in a temporary bin
 * folder. The script learns where to write from the variables that environment() returns, so a
 * test must give those to whatever process runs the tool. Afterwards mounts() and listings() read
 * back the files the script appended to.
 */
#include "support/fake_mount.h"

#include <fstream>

namespace fs = std::filesystem;

namespace vidloom::testing {

namespace {

// FAKE_NFS_FAIL makes a mount fail with that text on stderr; FAKE_NFS_DELAY makes it take that long.
constexpr const char* FAKE_MOUNT = R"SH(#!/bin/sh
if [ $# -eq 0 ]; then
    echo listed >> "$FAKE_NFS_LISTINGS"
    /bin/mount
    cat "$FAKE_NFS_TABLE" 2>/dev/null
    exit 0
fi
{ basename "$0"; for a in "$@"; do printf '%s\n' "$a"; done; echo "--"; } >> "$FAKE_NFS_LOG"
[ -n "$FAKE_NFS_DELAY" ] && sleep "$FAKE_NFS_DELAY"
if [ -n "$FAKE_NFS_FAIL" ]; then
    printf '%s\n' "$FAKE_NFS_FAIL" >&2
    exit 32
fi
for last in "$@"; do :; done
cp -R "$FAKE_NFS_ROOT"/. "$last"/
echo "server:/export on $last type nfs (ro,soft)" >> "$FAKE_NFS_TABLE"
)SH";

// One script serves both names because it logs `basename "$0"`, so mounts() shows which tool was
// run.
void install(const TempDir& bin, const std::string& name) {
    const fs::path tool = bin.write(name, FAKE_MOUNT);
    // Without the exec bits the PATH lookup could not run the script.
    fs::permissions(tool, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

}  // namespace

FakeNfsMount::FakeNfsMount() { install(bin_, "mount"); }

void FakeNfsMount::install_mount_nfs() { install(bin_, "mount_nfs"); }

std::map<std::string, std::string> FakeNfsMount::environment() const {
    // The fake folder comes first so it shadows the system `mount`. /usr/bin and /bin stay so the
    // script still finds cp, cat, sleep and basename. FAKE_NFS_FAIL and FAKE_NFS_DELAY are not set
    // here, so a test adds them itself.
    return {{"PATH", bin_.path().string() + ":/usr/bin:/bin"},
            {"FAKE_NFS_LOG", (work_ / "log").string()},
            {"FAKE_NFS_TABLE", table().string()},
            {"FAKE_NFS_LISTINGS", (work_ / "listings").string()},
            {"FAKE_NFS_ROOT", exported_.path().string()}};
}

// Each record ends at a "--" line, so an unfinished trailing record is dropped. If the log is
// missing, the stream fails and the result is empty.
std::vector<std::vector<std::string>> FakeNfsMount::mounts() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream log(work_ / "log");
    std::vector<std::string> current;
    for (std::string line; std::getline(log, line);) {
        if (line == "--") {
            out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return out;
}

size_t FakeNfsMount::listings() const {
    std::ifstream file(work_ / "listings");
    size_t count = 0;
    // A missing file gives 0.
    for (std::string line; std::getline(file, line);) ++count;
    return count;
}

}  // namespace vidloom::testing
