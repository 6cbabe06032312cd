#pragma once
// A real transmission-daemon on 127.0.0.1 for tests, with its own configuration folder, and the pieces around it:
// generated file contents and .torrent files made by transmission-create.
// Tests that start a daemon run inside a private network namespace (see tests/CMakeLists.txt); the daemon's
// settings keep it on loopback as well.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/process.h"
#include "support/checks.h"  // eventually, which the daemon's tests wait with

namespace vidloom::testing {

// Deterministic bytes: byte i of a generated file never depends on how it is written.
std::string generated(int64_t offset, int64_t length, uint64_t seed);
void write_generated(const std::filesystem::path& file, int64_t length, uint64_t seed);

// A .torrent made by transmission-create from local files, its tracker an unused loopback port. Returns its bytes.
std::string make_torrent(const std::filesystem::path& content, const std::filesystem::path& out, int piece_kib);

class TransmissionDaemon {
public:
    // Starts the daemon and waits until its RPC port accepts connections; throws when it does not.
    TransmissionDaemon(const std::filesystem::path& root, const std::filesystem::path& download_dir,
                       const nlohmann::json& extra_settings = nlohmann::json::object());

    std::string url() const { return "http://127.0.0.1:" + std::to_string(rpc_port_) + "/transmission/rpc"; }
    int peer_port() const { return peer_port_; }
    // Stops the daemon now (a stopped daemon refuses RPC connections).
    void stop() { child_.terminate(); }

private:
    std::filesystem::path config_dir_;
    int rpc_port_ = 0;
    int peer_port_ = 0;
    process::Child child_;
};

}  // namespace vidloom::testing
