#pragma once
// FTP servers on 127.0.0.1 for the FTP source's tests: the real pure-ftpd (MLSD, explicit TLS) over a folder,
// and a small fake speaking the same wire format for what no real server does on demand: no MLSD (LIST only,
// with odd listings), a control connection dropped between operations, a data connection that stalls or ends
// early. Both stop when the object goes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/unique_fd.h"
#include "support/remote_servers.h"
#include "support/temp_dir.h"

namespace vidloom::testing {

// pure-ftpd serving `share` to one virtual user (a fresh random password per server) and, when asked, to
// anonymous clients. Needs root: the virtual user runs as the system account USER_ACCOUNT, and anonymous clients
// land in the home folder of the system account `ftp`, which is pointed at the share; that account is shared by
// every test process, so an anonymous server holds a machine-wide lock on it for its lifetime.
class PureFtpd {
public:
    static constexpr const char* USER = "vidloom";
    static constexpr const char* USER_ACCOUNT = "vidloomftp";

    struct Options {
        bool anonymous = false;
        const TestCertificate* tls = nullptr;  // explicit TLS offered (not required) with this certificate
    };

    PureFtpd(const std::filesystem::path& share, Options options);
    explicit PureFtpd(const std::filesystem::path& share) : PureFtpd(share, Options{}) {}
    ~PureFtpd();
    PureFtpd(const PureFtpd&) = delete;
    PureFtpd& operator=(const PureFtpd&) = delete;

    uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    // The transfer log: one line per file sent.
    std::string transfers() const;
    static bool available();

private:
    core::UniqueFd account_lock_;
    TempDir dir_;
    std::string password_;
    uint16_t port_ = 0;
    process::Child child_;
};

// A fake FTP server: LIST only (MLSD and EPSV answer 500), passive mode, REST + RETR, SIZE. It logs every
// command it receives.
class FakeFtp {
public:
    FakeFtp();
    ~FakeFtp();
    FakeFtp(const FakeFtp&) = delete;
    FakeFtp& operator=(const FakeFtp&) = delete;

    uint16_t port() const { return port_; }

    // What "LIST <path>" sends, byte for byte.
    void set_listing(const std::string& path, std::string text);
    void set_file(const std::string& path, std::string content);
    // The next `count` LIST commands answer "451" (a temporary failure).
    void fail_lists(int count);
    // RETR sends 150 and then nothing until the client gives up.
    void stall_transfers(bool on);
    // RETR sends at most this many bytes, then ends the data connection and says 226.
    void cut_transfers_after(std::optional<size_t> bytes);
    // Closes every control connection now, as a server does with idle clients.
    void drop_connections();

    // Every command received, in order, across connections.
    std::vector<std::string> commands() const;
    // The commands that start with `prefix`.
    std::vector<std::string> commands_starting(const std::string& prefix) const;
    int logins() const;

private:
    struct Session;
    void accept_loop();
    void serve(std::shared_ptr<Session> session);

    core::UniqueFd listener_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::string> listings_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> commands_;
    int fail_lists_ = 0;
    bool stall_ = false;
    std::optional<size_t> cut_after_;
    int logins_ = 0;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace vidloom::testing
