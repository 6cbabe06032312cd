/*
 * Runs a Samba smbd as root on a loopback port for tests. The constructor makes sure the Unix
 * account USER exists, writes smb.conf with one section per share inside a temporary directory,
 * registers the random password with smbpasswd and calls start(). start() spawns smbd under
 * `timeout` and polls until the port accepts. stop() kills that process tree, found through /proc,
 * and waits for the port to refuse; start() may then be called again, and the destructor calls
 * stop().
 */
#include "support/smb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

namespace fs = std::filesystem;

namespace vidloom::testing {

namespace {

bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string random_password() {
    std::random_device random;
    std::ostringstream out;
    // Four values of std::random_device written in hex one after another, without padding, so the
    // length may vary from run to run.
    for (int i = 0; i < 4; ++i) out << std::hex << random();
    return out.str();
}

// Every process below `root` (smbd forks one per client connection).
std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> found = {root};
    // An index loop, because found grows while it is walked: each pass rescans /proc for processes
    // whose parent is found[i], so grandchildren are picked up on later passes.
    for (size_t i = 0; i < found.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // "pid (comm) state ppid ...": the command may hold blanks, so read after its closing parenthesis.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == found[i]) found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    // The root was only the starting point; callers get its descendants alone.
    found.erase(found.begin());
    return found;
}

std::string smbd_path() {
    // Falls back to the usual install path when smbd is not found by name.
    if (auto found = process::find_executable("smbd")) return *found;
    return "/usr/sbin/smbd";
}

}  // namespace

bool SmbServer::available() { return ::geteuid() == 0 && process::find_executable(smbd_path()).has_value(); }

SmbServer::SmbServer(std::vector<Share> shares) : shares_(std::move(shares)), password_(random_password()) {
    if (!available()) throw std::runtime_error("smbd needs root and the samba package");
    // smbd checks passwords of Unix accounts; this one has no home and no shell.
    if (!process::run({"id", USER}).ok()) {
        const auto added = process::run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", USER});
        // A failed useradd is still accepted when the account exists by the time of the second
        // check.
        if (!added.ok() && !process::run({"id", USER}).ok())
            throw std::runtime_error("useradd failed: " + added.err_tail);
    }
    // smbd serves as the user, who must be able to reach the folders.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // smb.conf points smbd's private, lock, state, cache, pid and ncalrpc data at these folders,
    // so they all live inside the temporary directory.
    for (const char* sub : {"private", "lock", "state", "cache", "run", "ncalrpc"}) fs::create_directories(dir_ / sub);
    port_ = unused_loopback_port();
    std::ofstream conf(dir_ / "smb.conf");
    const std::string t = dir_.path().string();
    conf << "[global]\n"
         << "  server role = standalone server\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
         << "  smb ports = " << port_ << "\n  disable netbios = yes\n  server min protocol = SMB2_02\n"
         << "  private dir = " << t << "/private\n  lock directory = " << t << "/lock\n"
         << "  state directory = " << t << "/state\n  cache directory = " << t << "/cache\n"
         << "  pid directory = " << t << "/run\n  ncalrpc dir = " << t << "/ncalrpc\n"
         << "  passdb backend = tdbsam:" << t << "/private/passdb.tdb\n  map to guest = Bad User\n"
         << "  load printers = no\n  disable spoolss = yes\n  log file = " << t << "/smbd.log\n";
    for (size_t i = 0; i < shares_.size(); ++i) {
        // Folders are named by index (share0, share1, ...), so share names with spaces or
        // non-ASCII letters never appear in paths; folder() maps names back the same way.
        const fs::path folder = dir_ / ("share" + std::to_string(i));
        fs::create_directories(folder);
        conf << "[" << shares_[i].name << "]\n  path = " << folder.string() << "\n";
        conf << (shares_[i].guest_ok ? "  guest ok = yes\n" : std::string("  valid users = ") + USER + "\n");
    }
    conf.close();
    process::RunOptions add;
    // With -s, smbpasswd reads the new password twice from standard input, as entry and as
    // confirmation.
    add.stdin_data = password_ + "\n" + password_ + "\n";
    const auto added = process::run({"smbpasswd", "-c", (dir_ / "smb.conf").string(), "-s", "-a", USER}, add);
    if (!added.ok()) throw std::runtime_error("smbpasswd failed: " + added.err_tail);
    start();
}

SmbServer::~SmbServer() { stop(); }

fs::path SmbServer::folder(const std::string& share) const {
    // The first share of that name wins; an unknown name throws.
    for (size_t i = 0; i < shares_.size(); ++i)
        if (shares_[i].name == share) return dir_ / ("share" + std::to_string(i));
    throw std::runtime_error("no share " + share);
}

fs::path SmbServer::write(const std::string& share, const std::string& rel, const std::string& content) const {
    const fs::path file = folder(share) / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    // smbd reads as USER, not as the owner, so the file and each folder between it and the share
    // folder get read rights for others, and the folders also get search rights.
    fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
    // The loop stops at the share folder, or at the filesystem root should rel lead elsewhere.
    for (fs::path p = file.parent_path(); p != folder(share) && p.has_relative_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return file;
}

void SmbServer::start() {
    // Leaves an already recorded process alone, so a second start() does nothing.
    if (running()) return;
    // Under `timeout`, so that an smbd whose test crashed before stopping it still ends by itself.
    smbd_ =
        process::Child::spawn({"timeout", "--kill-after=5", "900", smbd_path(), "--foreground", "--no-process-group",
                               "--debug-stdout", "-d", "1", "-s", (dir_ / "smb.conf").string()});
    // Polls every 50 ms for up to 20 seconds; a child that has already exited ends the wait at
    // once with the same error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port_)) {
        if (!smbd_.running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("smbd did not start on port " + std::to_string(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SmbServer::stop() {
    if (!running()) return;
    // Descendants are gathered before the kill, since once the recorded process dies its children
    // get a new parent and are no longer found beneath its pid. The recorded process is `timeout`,
    // so smbd and its per-connection forks are all among them.
    const std::vector<pid_t> children = descendants(smbd_.pid());
    ::kill(smbd_.pid(), SIGKILL);
    for (pid_t child : children) ::kill(child, SIGKILL);
    // SIGKILL was already sent, so a zero limit is enough here; resetting smbd_ afterwards makes
    // running() false.
    smbd_.terminate(std::chrono::milliseconds(0));
    smbd_ = process::Child();
    // The port is free again once every process holding it is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives up after 10 seconds without throwing.
    while (accepts(port_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace vidloom::testing
