#pragma once
// A real Samba smbd on 127.0.0.1, on a free port, serving folders of a fresh temporary directory: shares that
// only a user may read (with a password made up for this run) and shares that admit guests. Stopped (with its
// children) when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

class SmbServer {
public:
    static constexpr const char* USER = "smbtest";

    struct Share {
        std::string name;  // may hold spaces and non-ASCII letters
        bool guest_ok = false;
    };

    // Needs root (smbd switches to the user's account). Throws std::runtime_error when smbd does not start.
    explicit SmbServer(std::vector<Share> shares = {{"media", false}, {"public", true}});
    ~SmbServer();
    SmbServer(const SmbServer&) = delete;
    SmbServer& operator=(const SmbServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    // The folder a share serves; files written there are visible at once.
    std::filesystem::path folder(const std::string& share) const;
    std::filesystem::path write(const std::string& share, const std::string& rel, const std::string& content) const;

    // Stops smbd and every process it started, now: their connections drop.
    void stop();
    // Starts it again on the same port and shares.
    void start();
    bool running() const { return smbd_.pid() > 0; }

    // True when this process may run smbd with user shares.
    static bool available();

private:
    TempDir dir_;
    std::vector<Share> shares_;
    std::string password_;
    uint16_t port_ = 0;
    process::Child smbd_;
};

}  // namespace vidloom::testing
