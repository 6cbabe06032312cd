#pragma once
// Real file servers on 127.0.0.1 for the remote sources' tests: rclone serving a folder over WebDAV (plain or
// HTTPS with a self-signed certificate made for the run) and OpenSSH's sshd with its SFTP subsystem, each from a
// temporary configuration, stopped when the object goes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

// A self-signed certificate for 127.0.0.1 (and localhost), made with the openssl tool.
struct TestCertificate {
    std::filesystem::path cert;      // PEM
    std::filesystem::path key;       // PEM
    std::filesystem::path hash_dir;  // a directory holding the certificate under its subject hash, for CA paths
};
TestCertificate make_test_certificate(const std::filesystem::path& dir);

struct WebDavOptions {
    std::string user = "davuser";
    std::string password{};  // empty: a fresh random one
    const TestCertificate* tls = nullptr;
    std::string base_path{};  // served under this URL prefix ("/dav"); empty: at the root
};

class RcloneWebDav {
public:
    RcloneWebDav(const std::filesystem::path& share, WebDavOptions options = {});
    ~RcloneWebDav();
    RcloneWebDav(const RcloneWebDav&) = delete;
    RcloneWebDav& operator=(const RcloneWebDav&) = delete;

    std::string url() const;  // "http(s)://127.0.0.1:PORT"
    uint16_t port() const { return port_; }
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }
    std::string log() const { return child_.error_tail(); }

private:
    WebDavOptions options_;
    process::Child child_;
    uint16_t port_ = 0;
};

// sshd serving SFTP only (internal-sftp) for one test account, with key and password login. Needs root (the
// account is created once with useradd; its password is a fresh random one per server). The account is shared by
// every test process, so a server holds a machine-wide lock for its lifetime: tests run side by side by CTest
// would otherwise change the password under each other's logins.
class SshServer {
public:
    static constexpr const char* USER = "vidloomsftp";

    explicit SshServer(const std::filesystem::path& share);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    std::filesystem::path client_key() const { return dir_ / "client_ed25519"; }
    // The server's public host key line ("ssh-ed25519 AAAA...").
    std::string host_key() const;
    // Stops the server and starts it again on the same port, with a new host key when asked.
    enum class HostKey { Same, New };
    void restart(HostKey key = HostKey::Same);
    // Stops the server (connections it holds are cut).
    void stop();
    std::string log() const;

private:
    void start();
    core::UniqueFd account_lock_;
    TempDir dir_;
    std::filesystem::path share_;
    std::string password_;
    uint16_t port_ = 0;
    process::Child child_;
};

// A random hexadecimal text of 2n characters.
std::string random_hex(size_t n);

// ---- what the servers' set-up shares (here and in ftp_servers) ----

// Runs a tool of the set-up; throws with its error output when it fails.
process::RunResult must_run(const std::vector<std::string>& argv, const process::RunOptions& options = {});
// Makes the system account `name` (no home, no login shell) unless it is there already; another test process
// making it at the same moment is no failure.
void ensure_account(const std::string& name);
// An exclusive lock on the file `name` in the temporary folder, held until the descriptor goes. Every test
// process on the machine takes the same one, so it serialises servers that change a system account.
core::UniqueFd lock_machine_wide(const std::string& name);
// Lets other accounts reach `path`: it and each folder above it inside the temporary folder get read and search
// rights for group and others (temporary folders are private to root).
void open_path_for_others(const std::filesystem::path& path);
// Waits up to 20 s for `ready`; throws, with the child's error output, when the child ends first or time runs
// out.
void wait_until_ready(process::Child& child, const std::string& what, const std::function<bool()>& ready);

}  // namespace vidloom::testing
