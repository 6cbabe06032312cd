// A catalogue that cannot be written: the answer names the cause, the log says it once.
#include "api/app.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"

namespace vidloom::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vidloom::testing::ServerProcess;
using vidloom::testing::TempDir;

// Adds a local source named s<n> over /tmp through the raw client. It returns status 0 and null
// JSON when the exchange fails, and a discarded value when the reply is not JSON.
std::pair<int, json> create_source(const ServerProcess& server, int n) {
    const std::string body = json{{"name", "s" + std::to_string(n)}, {"kind", "local"}, {"path", "/tmp"}}.dump();
    auto r = vidloom::testing::raw_exchange(
        server.port(),
        vidloom::testing::make_request("POST", "/api/sources", {"Content-Type: application/json"}, body));
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Each search restarts one character past the last hit, so overlapping matches are counted
    // too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Sets or clears the immutable flag, which stops writes even by root; false when the file system has no such flag.
bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Only the immutable bit changes and the other flags read are kept. If the read failed, ok is
    // already false and the short-circuit skips the write.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// A small file system of its own, so filling it fills nothing else.
class TinyDisk {
public:
    // dir_ is declared first, so the directory exists before mounting. Mounting needs privilege;
    // when it fails, mounted_ stays false and the test skips. The 2 MB limit makes the disk fill
    // quickly.
    TinyDisk() : mounted_(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m") == 0) {}
    ~TinyDisk() {
        // Detaching unmounts even while files are open. The destructor body runs before dir_ is
        // destroyed, so the mount is gone before its directory is removed.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;
    bool mounted() const { return mounted_; }
    fs::path path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_;
};

struct Fault {
    const char* name;
    std::function<bool(const fs::path& data_dir)> apply;  // false: cannot be made here
    std::function<void(const fs::path& data_dir)> undo;
    const char* detail;
};

// A first create succeeds, so the catalogue files exist before the fault. Three creates then fail,
// each naming the cause in its answer. After undo a create succeeds, and the log must name the
// cause exactly once over all three failures.
void check_named_once_and_recovered(ServerProcess& server, const Fault& fault) {
    SCOPED_TRACE(fault.name);
    ASSERT_EQ(create_source(server, 0).first, 200);
    if (!fault.apply(server.data_dir())) GTEST_SKIP() << fault.name << " cannot be made on this machine";
    for (int i = 1; i <= 3; ++i) {
        const auto [status, body] = create_source(server, i);
        EXPECT_EQ(status, 500);
        EXPECT_EQ(body, json({{"detail", fault.detail}}));
    }
    fault.undo(server.data_dir());
    EXPECT_EQ(create_source(server, 4).first, 200);
    EXPECT_EQ(occurrences(server.log(), "the catalogue cannot be written"), 1u) << server.log();
}

TEST(CatalogueFailures, ReadOnlyCatalogueIsNamed) {
    ServerProcess server;
    // The database and its write-ahead log are both made immutable, so neither can take the write.
    const auto files = [](const fs::path& data) {
        return std::vector<fs::path>{data / "vidloom.db", data / "vidloom.db-wal"};
    };
    check_named_once_and_recovered(server, {"read-only",
                                            [&](const fs::path& data) {
                                                for (const auto& f : files(data))
                                                    if (!set_immutable(f, true)) return false;
                                                return true;
                                            },
                                            [&](const fs::path& data) {
                                                for (const auto& f : files(data)) set_immutable(f, false);
                                            },
                                            "catalogue is read-only"});
    // Cleared again after the helper returns. A failed ASSERT or a skip inside the helper returns
    // before undo runs, and immutable files would outlive the test.
    for (const auto& f : files(server.data_dir())) set_immutable(f, false);
}

TEST(CatalogueFailures, FullDiskIsNamed) {
    TinyDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path filler = disk.path() / "filler";
    {
        // The braces end the server's lifetime before the disk's destructor unmounts the file
        // system under its data directory.
        ServerProcess server({{"VIDLOOM_DATA_DIR", (disk.path() / "data").string()}});
        check_named_once_and_recovered(server, {"disk full",
                                                [&](const fs::path&) {
                                                    std::ofstream out(filler, std::ios::binary);
                                                    const std::string block(64 * 1024, 'x');
                                                    // Writes 64 KB blocks until a write fails, which on
                                                    // this 2 MB file system means it is full.
                                                    while (out.write(block.data(), block.size())) {}
                                                    return true;
                                                },
                                                [&](const fs::path&) { fs::remove(filler); }, "disk full"});
    }
}

}  // namespace
}  // namespace vidloom::api
