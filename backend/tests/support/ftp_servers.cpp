/*
 * Runs two FTP servers on the loopback address for tests. PureFtpd writes a password file and
 * database into its temp dir, spawns pure-ftpd under a time limit and returns once its control
 * port takes a TCP connection; its destructor terminates the child. FakeFtp binds an ephemeral
 * port and runs an acceptor thread that gives each control connection a Session and its own
 * serving thread. Those threads and the test-side setters and readers share listings, files,
 * failure switches and the command log under one mutex; destruction sets stopping_, shuts every
 * socket down and joins all threads.
 */
#include "support/ftp_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "support/ports.h"

namespace vidloom::testing {

namespace fs = std::filesystem;

namespace {

// Cuts at the first CR or LF, so command output like "1001\n" becomes "1001"; text without either
// comes back whole.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// Readiness probe: true once anything listens on the port, as a plain TCP connect succeeds.
bool accepts(uint16_t port) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The server's accounts must be able to reach the share through every folder above it, and read all it holds.
void open_share_for_others(const fs::path& share) {
    open_path_for_others(share);
    for (const auto& entry : fs::recursive_directory_iterator(share)) {
        // Only adds bits (perm_options::add): folders gain others read and exec, files gain others
        // read; nofollow changes a symlink itself rather than its target.
        fs::permissions(entry.path(),
                        fs::perms::others_read | (entry.is_directory() ? fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add | fs::perm_options::nofollow);
    }
}

}  // namespace

// Both conditions are required: the constructor creates system accounts and rewrites the ftp
// account, which needs an effective uid of 0.
bool PureFtpd::available() { return ::geteuid() == 0 && process::find_executable("/usr/sbin/pure-ftpd").has_value(); }

PureFtpd::PureFtpd(const fs::path& share, Options options) : password_(random_hex(12)) {
    if (!available()) throw std::runtime_error("pure-ftpd needs root and the pure-ftpd package");
    ensure_account(USER_ACCOUNT);
    if (options.anonymous) {
        // Anonymous clients land in the home folder of `ftp`, which other servers may point elsewhere.
        account_lock_ = lock_machine_wide("vidloom-ftp-account.lock");
        ensure_account("ftp");
        must_run({"usermod", "-d", share.string(), "ftp"});
    }
    open_share_for_others(share);
    // The virtual user's files are served with this system account's numeric uid and gid, read
    // from `id`.
    const std::string uid = first_line(must_run({"id", "-u", USER_ACCOUNT}).out);
    const std::string gid = first_line(must_run({"id", "-g", USER_ACCOUNT}).out);
    // A SHA-512 crypt hash: pure-pw's own (argon2) costs seconds per login.
    process::RunOptions feed;
    // The password is fed on stdin with a newline so it never appears in the argument list.
    feed.stdin_data = password_ + "\n";
    const std::string hash = first_line(must_run({"openssl", "passwd", "-6", "-stdin"}, feed).out);
    {
        std::ofstream passwd(dir_ / "pureftpd.passwd");
        // One virtual-user line: name, hash, uid, gid, an empty field, then the home built from
        // the share path followed by "/./", then empty fields; the database below is built from
        // this file.
        passwd << USER << ":" << hash << ":" << uid << ":" << gid << "::" << share.string() << "/./::::::::::::\n";
    }
    must_run({"pure-pw", "mkdb", (dir_ / "pureftpd.pdb").string(), "-f", (dir_ / "pureftpd.passwd").string()});

    port_ = unused_loopback_port();
    std::random_device random;
    // A 50-port passive range on a step of 50: random() % 600 = 3 gives 30150, so the range is
    // 30150:30199; the highest start is 30000 + 599 × 50 = 59950.
    const int passive = 30000 + static_cast<int>(random() % 600) * 50;
    // Wrapped in coreutils timeout: pure-ftpd is signalled after 900 seconds and killed 5 seconds
    // after that if still running, so a test that never reaches the destructor cannot leave it
    // behind.
    std::vector<std::string> argv = {"timeout", "--kill-after=5",
                                     "900",     "/usr/sbin/pure-ftpd",
                                     "-S",      "127.0.0.1," + std::to_string(port_),
                                     "-p",      std::to_string(passive) + ":" + std::to_string(passive + 49),
                                     "-P",      "127.0.0.1",
                                     "-l",      "puredb:" + (dir_ / "pureftpd.pdb").string(),
                                     "-H",      "-A",
                                     "-u",      "100",
                                     "-g",      (dir_ / "pure-ftpd.pid").string(),
                                     "-O",      "clf:" + (dir_ / "transfer.log").string()};
    argv.push_back(options.anonymous ? "-i" : "-E");
    if (options.tls) {
        const fs::path pem = dir_ / "pure-ftpd.pem";
        {
            std::ofstream out(pem, std::ios::binary);
            // Certificate then key in one file, which is passed as the single path after "-2".
            out << read_file(options.tls->cert) << read_file(options.tls->key);
        }
        // replace, not add: the file ends up readable and writable by its owner only.
        fs::permissions(pem, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        argv.insert(argv.end(), {"-Y", "1", "-2", pem.string()});
    }
    process::ChildOptions child_options;
    // Stderr goes to Stdio::Tail, kept for wait_until_ready, which is given the name and the
    // accepts(port_) probe.
    child_options.err = process::Stdio::Tail;
    child_ = process::Child::spawn(argv, child_options);
    wait_until_ready(child_, "pure-ftpd", [this] { return accepts(port_); });
}

PureFtpd::~PureFtpd() {
    // Only a child that was spawned is terminated; pid() is checked first.
    if (child_.pid() > 0) child_.terminate();
}

std::string PureFtpd::transfers() const {
    std::error_code ignored;
    // The log file exists only once pure-ftpd writes to it; before that the answer is an empty
    // string.
    return fs::exists(dir_ / "transfer.log", ignored) ? read_file(dir_ / "transfer.log") : std::string();
}

// ---- the fake ----

struct FakeFtp::Session {
    // The control connection, whose fd the serving thread reads and which the destructor and
    // drop_connections shut down.
    core::UniqueFd control;
    // Listener from the latest PASV; reset after each LIST or RETR, so every transfer needs a
    // fresh PASV.
    core::UniqueFd passive;
    // Bytes received after the last complete CRLF-terminated command.
    std::string buffer;
    // Offset set by REST and consumed by the next RETR, which resets it to 0.
    int64_t rest = 0;
    // Directory used by LIST without an argument; changed only by CWD to a path that has a
    // listing.
    std::string cwd = "/";
};

namespace {

void send_text(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failed or zero send ends the
        // write silently, leaving the rest unsent.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The connection the client makes to the passive port, or none within a few seconds.
core::UniqueFd accept_data(int listener) {
    pollfd p{listener, POLLIN, 0};
    // Waits up to 5000 ms; on timeout or poll error an empty fd is returned and the later
    // send_text on it fails at once.
    if (::poll(&p, 1, 5000) <= 0) return core::UniqueFd();
    return core::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace

FakeFtp::FakeFtp() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Port 0 in the address lets the kernel choose; getsockname then reads the chosen port back.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("the fake FTP server cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, after port_ is known, so accept_loop never sees a half-built object.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFtp::~FakeFtp() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        // Shutting the control sockets makes each serving thread's recv return 0, ending its loop.
        for (auto& session : sessions_) ::shutdown(session->control.get(), SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        // The acceptor has been joined, so no thread can be added after this swap; the joins run
        // outside the lock because serving threads take mutex_ themselves.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void FakeFtp::set_listing(const std::string& path, std::string text) {
    std::lock_guard guard(mutex_);
    listings_[path] = std::move(text);
}

void FakeFtp::set_file(const std::string& path, std::string content) {
    std::lock_guard guard(mutex_);
    files_[path] = std::move(content);
}

void FakeFtp::fail_lists(int count) {
    std::lock_guard guard(mutex_);
    fail_lists_ = count;
}

void FakeFtp::stall_transfers(bool on) {
    std::lock_guard guard(mutex_);
    stall_ = on;
}

void FakeFtp::cut_transfers_after(std::optional<size_t> bytes) {
    std::lock_guard guard(mutex_);
    cut_after_ = bytes;
}

void FakeFtp::drop_connections() {
    std::lock_guard guard(mutex_);
    // Sessions stay in the list; each serving thread ends when its recv returns 0, and the client
    // must reconnect.
    for (auto& session : sessions_) ::shutdown(session->control.get(), SHUT_RDWR);
}

std::vector<std::string> FakeFtp::commands() const {
    std::lock_guard guard(mutex_);
    return commands_;
}

std::vector<std::string> FakeFtp::commands_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // Filters a snapshot taken by commands(), so the lock is not held while matching.
    for (auto& c : commands())
        if (c.starts_with(prefix)) out.push_back(c);
    return out;
}

int FakeFtp::logins() const {
    std::lock_guard guard(mutex_);
    return logins_;
}

void FakeFtp::accept_loop() {
    while (true) {
        core::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The lock is taken after accept4 returns, so a test can reconfigure the server while the
        // acceptor waits; stopping_ is checked before the new fd is used.
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        if (!fd) continue;
        auto session = std::make_shared<Session>();
        session->control = std::move(fd);
        sessions_.push_back(session);
        // The session is shared between the list, for shutdown, and the serving thread.
        threads_.emplace_back([this, session] { serve(session); });
    }
}

void FakeFtp::serve(std::shared_ptr<Session> session) {
    const int fd = session->control.get();
    auto reply = [fd](const std::string& line) { send_text(fd, line + "\r\n"); };
    reply("220 Fake FTP ready");
    while (true) {
        // A command is handled only once a full CRLF line is buffered; otherwise up to 1024 more
        // bytes are read.
        const auto end = session->buffer.find("\r\n");
        if (end == std::string::npos) {
            char chunk[1024];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Peer closed, error, or a shutdown from the destructor or drop_connections: the
            // session ends without a reply.
            if (n <= 0) return;
            session->buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        const std::string line = session->buffer.substr(0, end);
        session->buffer.erase(0, end + 2);
        const auto blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        // Splits at the first space: "RETR /a b.mkv" gives verb "RETR" and argument "/a b.mkv"; a
        // line with no space has an empty argument.
        const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
        {
            std::lock_guard guard(mutex_);
            commands_.push_back(line);
            // Every command is logged before it is handled, and each PASS counts as a login
            // whatever the password.
            if (verb == "PASS") ++logins_;
        }
        if (verb == "USER") {
            reply("331 Password required");
        } else if (verb == "PASS") {
            // USER and PASS are accepted in any order, with any values.
            reply("230 Logged in");
        } else if (verb == "NOOP" || verb == "TYPE" || verb == "OPTS") {
            reply("200 OK");
        } else if (verb == "QUIT") {
            reply("221 Bye");
            return;
        } else if (verb == "PASV") {
            session->passive.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof addr;
            ::bind(session->passive.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::listen(session->passive.get(), 1);
            ::getsockname(session->passive.get(), reinterpret_cast<sockaddr*>(&addr), &length);
            const int port = ntohs(addr.sin_port);
            // The port is sent as two bytes, high then low: port 40000 gives 156 and 64, since 156
            // × 256 + 64 = 40000.
            reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                  std::to_string(port % 256) + ").");
        } else if (verb == "SIZE") {
            std::optional<size_t> size;
            {
                std::lock_guard guard(mutex_);
                // SIZE looks only at files_; a path that has only a listing answers 550.
                if (auto it = files_.find(argument); it != files_.end()) size = it->second.size();
            }
            reply(size ? "213 " + std::to_string(*size) : "550 " + argument + ": No such file or directory");
        } else if (verb == "REST") {
            session->rest = std::stoll(argument);
            reply("350 Restarting at " + argument);
        } else if (verb == "CWD") {
            bool known;
            {
                std::lock_guard guard(mutex_);
                // CWD succeeds only for a path that has a listing; files_ is not consulted.
                known = listings_.contains(argument);
            }
            if (known) session->cwd = argument;
            reply(known ? "250 Directory successfully changed" : "550 Failed to change directory");
        } else if (verb == "LIST") {
            std::optional<std::string> text;
            bool fail = false;
            {
                std::lock_guard guard(mutex_);
                // The failure counter is checked before the path is looked up and before PASV is
                // required, so every LIST uses up one failure while the count is positive.
                if (fail_lists_ > 0) {
                    --fail_lists_;
                    fail = true;
                } else if (auto it = listings_.find(argument.empty() ? session->cwd : argument);
                           it != listings_.end()) {
                    text = it->second;
                }
            }
            if (fail) {
                reply("451 Local error in processing");
            } else if (!text) {
                reply("550 " + argument + ": No such directory");
            } else if (!session->passive) {
                reply("425 Use PASV first");
            } else {
                reply("150 Here comes the directory listing");
                // The passive listener is closed right after the one data connection is accepted.
                core::UniqueFd data = accept_data(session->passive.get());
                session->passive.reset();
                send_text(data.get(), *text);
                data.reset();
                reply("226 Directory send OK");
            }
        } else if (verb == "RETR") {
            std::optional<std::string> content;
            bool stall = false;
            std::optional<size_t> cut;
            {
                std::lock_guard guard(mutex_);
                if (auto it = files_.find(argument); it != files_.end()) content = it->second;
                stall = stall_;
                cut = cut_after_;
            }
            // Read and cleared even when the file is missing, so a REST never carries over to a
            // later RETR.
            const int64_t offset = session->rest;
            session->rest = 0;
            if (!content) {
                reply("550 " + argument + ": No such file or directory");
                continue;
            }
            reply("150 Opening BINARY mode data connection");
            core::UniqueFd data = accept_data(session->passive.get());
            session->passive.reset();
            bool complete = true;
            if (stall) {
                // Nothing is sent; the client is expected to give up and close its end.
                std::unique_lock lock(mutex_);
                // mutex_ is released around each 50 ms poll so setters and other sessions can
                // proceed; the loop ends when stopping_ is set or the client's data socket becomes
                // readable and recv returns 0 or fails.
                while (!stopping_) {
                    lock.unlock();
                    pollfd p{data.get(), POLLIN, 0};
                    char byte;
                    if (::poll(&p, 1, 50) > 0 && ::recv(data.get(), &byte, 1, 0) <= 0) {
                        lock.lock();
                        break;
                    }
                    lock.lock();
                }
                complete = false;
            } else {
                std::string_view rest(*content);
                // An offset past the end is clamped, leaving nothing to send; for a 10-byte file,
                // REST 4 sends bytes 4..9.
                rest.remove_prefix(std::min<size_t>(static_cast<size_t>(offset), rest.size()));
                // The cut applies after the offset: REST 4 with a cut of 3 sends bytes 4..6, and
                // the reply is still 226.
                if (cut) rest = rest.substr(0, *cut);
                while (!rest.empty()) {
                    const ssize_t n =
                        ::send(data.get(), rest.data(), std::min<size_t>(rest.size(), 65536), MSG_NOSIGNAL);
                    if (n <= 0) {
                        complete = false;
                        break;
                    }
                    rest.remove_prefix(static_cast<size_t>(n));
                }
            }
            data.reset();
            // 426 after a stall or a failed send; a cut transfer that sent all it meant to counts
            // as complete.
            reply(complete ? "226 Transfer complete" : "426 Connection closed; transfer aborted");
        } else {
            // No MLSD, no EPSV: an old server.
            reply("500 Unknown command");
        }
    }
}

}  // namespace vidloom::testing
