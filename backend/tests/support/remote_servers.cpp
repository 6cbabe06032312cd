/*
 * Launches real rclone WebDAV and OpenSSH sshd servers on loopback, plus the shared helpers for
 * running set-up tools, making system accounts, serialising machine-wide work and waiting for a
 * child to be ready. Each server spawns its child with a captured stderr tail and polls that tail
 * until a readiness line appears. SshServer takes its machine-wide lock before it touches the
 * shared account and keeps it until it is destroyed.
 */
#include "support/remote_servers.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

namespace vidloom::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream state is checked after writing, so a failed open or write both throw.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

process::RunResult must_run(const std::vector<std::string>& argv, const process::RunOptions& options) {
    auto result = process::run(argv, options);
    if (!result.ok()) throw std::runtime_error(argv.at(0) + " failed: " + result.err_tail);
    return result;
}

// id -u succeeding means the account exists; useradd -M -N makes it without a home folder or a
// group of its own.
void ensure_account(const std::string& name) {
    if (process::run({"id", "-u", name}).ok()) return;
    const auto added = process::run({"useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name});
    // Another test process may have made it in the meantime.
    if (!added.ok() && !process::run({"id", "-u", name}).ok())
        throw std::runtime_error("useradd " + name + " failed: " + added.err_tail);
}

core::UniqueFd lock_machine_wide(const std::string& name) {
    const fs::path path = fs::temp_directory_path() / name;
    // Mode 0666 lets processes of other users open the lock file too, umask permitting. O_CLOEXEC
    // keeps spawned children from inheriting the descriptor, which would keep the flock held after
    // it is closed here.
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) throw std::runtime_error("cannot open " + path.string());
    // flock blocks until every other holder releases, and it is retried when a signal interrupts
    // the wait.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock " + path.string());
    }
    return fd;
}

void open_path_for_others(const fs::path& path) {
    const fs::path temp = fs::temp_directory_path();
    // The walk climbs from `path` and stops at the filesystem root, at the temporary folder
    // itself, or outside it. For /tmp/a/b both b and a gain rights, and /tmp is left as it is.
    for (fs::path p = path; p != p.parent_path() && p != temp && p.string().starts_with(temp.string());
         p = p.parent_path()) {
        fs::permissions(p,
                        fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                        fs::perm_options::add);
    }
}

// Polls every 20 ms. `ready` is checked before `running`, so a child that printed its ready line
// and then exited still counts as started.
void wait_until_ready(process::Child& child, const std::string& what, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return;
        if (!child.running()) throw std::runtime_error(what + " ended at start: " + child.error_tail());
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error(what + " did not start: " + child.error_tail());
}

std::string random_hex(size_t n) {
    std::string bytes(n, '\0');
    // OpenSSL's RAND_bytes fills the buffer; each byte becomes two digits, high nibble first, so
    // 0x3c gives "3c".
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TestCertificate make_test_certificate(const fs::path& dir) {
    TestCertificate cert{dir / "cert.pem", dir / "key.pem", dir / "ca"};
    // A self-signed certificate without a key passphrase (-nodes), valid for two days, for both
    // the IP and the name localhost.
    must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", cert.key.string(), "-out",
              cert.cert.string()});
    const auto hash = must_run({"openssl", "x509", "-hash", "-noout", "-in", cert.cert.string()}).out;
    fs::create_directories(cert.hash_dir);
    // Only the first line of the hash is kept, without its line end, and the copy is named
    // "<hash>.0", the naming OpenSSL expects in a CA directory.
    fs::copy_file(cert.cert, cert.hash_dir / (hash.substr(0, hash.find_first_of("\r\n")) + ".0"));
    return cert;
}

RcloneWebDav::RcloneWebDav(const fs::path& share, WebDavOptions options) : options_(std::move(options)) {
    // A password is always set, but it is only passed to rclone when a user is named.
    if (options_.password.empty()) options_.password = random_hex(12);
    std::vector<std::string> argv = {"rclone",      "serve",       "webdav",   share.string(), "--addr",
                                     "127.0.0.1:0", "--read-only", "--config", "/dev/null"};
    if (!options_.user.empty()) {
        argv.insert(argv.end(), {"--user", options_.user, "--pass", options_.password});
    }
    if (!options_.base_path.empty()) argv.insert(argv.end(), {"--baseurl", options_.base_path});
    if (options_.tls)
        argv.insert(argv.end(), {"--cert", options_.tls->cert.string(), "--key", options_.tls->key.string()});
    process::ChildOptions child_options;
    child_options.err = process::Stdio::Tail;
    child_options.stderr_tail_bytes = 64 * 1024;
    child_ = process::Child::spawn(argv, child_options);
    const std::string marker = "WebDav Server started on ";
    wait_until_ready(child_, "rclone", [&] {
        const std::string log = child_.error_tail();
        const auto at = log.find(marker);
        if (at == std::string::npos) return false;
        const auto colon = log.find(":", log.find("127.0.0.1", at));
        port_ = static_cast<uint16_t>(std::stoi(log.substr(colon + 1)));
        return true;
    });
}

RcloneWebDav::~RcloneWebDav() { child_.terminate(); }

std::string RcloneWebDav::url() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

SshServer::SshServer(const fs::path& share)
    : account_lock_(lock_machine_wide("vidloom-sftp-account.lock")), share_(share), password_(random_hex(12)) {
    ensure_account(USER);
    process::RunOptions feed;
    // chpasswd reads "user:password" lines on stdin.
    feed.stdin_data = std::string(USER) + ":" + password_ + "\n";
    must_run({"chpasswd"}, feed);
    // sshd refuses to start without its privilege separation directory.
    fs::create_directories("/run/sshd");
    // The account logs in as itself, so it must be able to read authorized_keys in dir_ and browse
    // the share.
    open_path_for_others(dir_.path());
    open_path_for_others(share_);
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key().string()});
    fs::copy_file(client_key().string() + ".pub", dir_ / "authorized_keys");
    fs::permissions(dir_ / "authorized_keys", fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    // The port is chosen once and reused by every restart.
    port_ = unused_loopback_port();
    restart(HostKey::New);
}

SshServer::~SshServer() { stop(); }

void SshServer::stop() {
    if (child_.pid() > 0) child_.terminate();
}

void SshServer::restart(HostKey key) {
    stop();
    const fs::path host_key = dir_ / "host_ed25519";
    if (key == HostKey::New) {
        // The old key files are removed first, because ssh-keygen does not silently overwrite an
        // existing key.
        fs::remove(host_key);
        fs::remove(host_key.string() + ".pub");
        must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()});
    }
    start();
}

void SshServer::start() {
    const fs::path config = dir_ / "sshd_config";
    // StrictModes no accepts key files in the temporary folder. PasswordAuthentication works
    // without PAM, and ForceCommand puts every session in internal-sftp starting at the share.
    write_text(config, "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\nHostKey " +
                           (dir_ / "host_ed25519").string() + "\nPidFile " + (dir_ / "sshd.pid").string() +
                           "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                           "\nUsePAM no\nPasswordAuthentication yes\nAllowUsers " + USER +
                           "\nStrictModes no\nSubsystem sftp internal-sftp\nForceCommand internal-sftp -d " +
                           share_.string() + "\nLogLevel VERBOSE\n");
    process::ChildOptions options;
    options.err = process::Stdio::Tail;
    options.stderr_tail_bytes = 64 * 1024;
    // -D keeps sshd in the foreground, so the child is the daemon itself; -e sends its log to
    // stderr, where the tail and the readiness check read it.
    child_ = process::Child::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()}, options);
    wait_until_ready(child_, "sshd",
                     [&] { return child_.error_tail().find("Server listening on 127.0.0.1") != std::string::npos; });
}

std::string SshServer::host_key() const {
    // The first two whitespace-separated fields are the key type and key; the trailing comment is
    // dropped.
    std::ifstream in(dir_ / "host_ed25519.pub");
    std::string type, key;
    in >> type >> key;
    return type + " " + key;
}

std::string SshServer::log() const { return child_.error_tail(); }

}  // namespace vidloom::testing
