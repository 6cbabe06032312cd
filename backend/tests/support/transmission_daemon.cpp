/*
 * Produces test content and a transmission-daemon for download tests. generated and
 * write_generated make reproducible bytes from a seed, and make_torrent turns content into a
 * .torrent with transmission-create. The TransmissionDaemon constructor writes settings.json into
 * its own config folder, spawns the daemon in the foreground and waits until its RPC port accepts.
 */
#include "support/transmission_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// True when something listens on this loopback port; used to tell when the daemon's RPC server is
// up.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string generated(int64_t offset, int64_t length, uint64_t seed) {
    // Each group of 8 consecutive offsets shares one 64-bit value mixed from the group number and
    // the seed, and each byte takes the slice chosen by offset % 8. Offset 10, for example, is
    // group 1, byte 2, which is bits 16 to 23. A byte depends only on its absolute offset and the
    // seed, so any range can be produced on its own.
    std::string out(static_cast<size_t>(length), '\0');
    for (int64_t i = 0; i < length; ++i) {
        uint64_t x = (static_cast<uint64_t>(offset + i) / 8) * 0x9E3779B97F4A7C15ULL ^ seed;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 32;
        out[static_cast<size_t>(i)] = static_cast<char>(x >> (8 * ((offset + i) % 8)));
    }
    return out;
}

void write_generated(const fs::path& file, int64_t length, uint64_t seed) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // Written in chunks of 4 MiB to bound memory; because generated takes the absolute offset, the
    // file equals a single call over its whole length.
    for (int64_t at = 0; at < length; at += 4 * MiB)
        out << generated(at, std::min<int64_t>(4 * MiB, length - at), seed);
}

std::string make_torrent(const fs::path& content, const fs::path& out, int piece_kib) {
    process::RunOptions options;
    options.timeout = 60s;
    // The tracker URL names an unused loopback port, so no tracker answers; -s gives the piece
    // size in KiB.
    const auto result = process::run({"transmission-create", "-o", out.string(), "-t",
                                      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/announce", "-s",
                                      std::to_string(piece_kib), content.string()},
                                     options);
    if (!result.ok()) throw std::runtime_error("transmission-create failed: " + result.err_tail);
    // Returns the bytes that transmission-create wrote to out.
    return read_file(out);
}

TransmissionDaemon::TransmissionDaemon(const fs::path& root, const fs::path& download_dir, const Json& extra_settings)
    : config_dir_(root / "cfg") {
    fs::create_directories(config_dir_);
    fs::create_directories(download_dir);
    rpc_port_ = unused_loopback_port();
    peer_port_ = unused_loopback_port();
    // Everything binds to loopback. DHT, LPD, PEX, uTP, port forwarding and encryption are off,
    // and added torrents start at once with no ratio or idle seeding limits.
    Json settings = {{"rpc-enabled", true},
                     {"rpc-bind-address", "127.0.0.1"},
                     {"rpc-port", rpc_port_},
                     {"rpc-whitelist-enabled", true},
                     {"rpc-whitelist", "127.0.0.1"},
                     {"rpc-host-whitelist-enabled", false},
                     {"rpc-authentication-required", false},
                     {"bind-address-ipv4", "127.0.0.1"},
                     {"bind-address-ipv6", "::1"},
                     {"peer-port", peer_port_},
                     {"peer-port-random-on-start", false},
                     {"dht-enabled", false},
                     {"lpd-enabled", false},
                     {"pex-enabled", false},
                     {"utp-enabled", false},
                     {"port-forwarding-enabled", false},
                     {"blocklist-enabled", false},
                     {"encryption", 0},
                     {"download-dir", download_dir.string()},
                     {"incomplete-dir-enabled", false},
                     {"watch-dir-enabled", false},
                     {"start-added-torrents", true},
                     {"ratio-limit-enabled", false},
                     {"idle-seeding-limit-enabled", false},
                     {"message-level", 2}};
    // Top-level keys of extra_settings replace these defaults.
    settings.update(extra_settings);
    std::ofstream(config_dir_ / "settings.json") << settings.dump(2);
    child_ = process::Child::spawn(
        {"transmission-daemon", "-f", "-g", config_dir_.string(), "-e", (config_dir_ / "daemon.log").string()});
    // Waits up to 10 seconds for the RPC port only; the peer port is not checked.
    if (!eventually([this] { return accepts(rpc_port_); }, 10s)) {
        throw std::runtime_error("transmission-daemon did not start listening");
    }
}

}  // namespace vidloom::testing
