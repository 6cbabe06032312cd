#include "sources/sftp.h"

#include <fcntl.h>
#include <sys/socket.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "core/text.h"

namespace vidloom::sources {
namespace {

struct SessionFree {
    void operator()(ssh_session session) const {
        if (ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
};
struct SftpFree {
    void operator()(sftp_session sftp) const { sftp_free(sftp); }
};
struct AttributesFree {
    void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
};
struct DirFree {
    void operator()(sftp_dir dir) const { sftp_closedir(dir); }
};
struct FileFree {
    void operator()(sftp_file file) const { sftp_close(file); }
};
struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Sftp = std::unique_ptr<sftp_session_struct, SftpFree>;
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;
using Dir = std::unique_ptr<sftp_dir_struct, DirFree>;
using File = std::unique_ptr<sftp_file_struct, FileFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

}  // namespace

// Cuts a connection whose server leaves a wait unanswered for longer than the time-out. libssh's SFTP calls wait
// for an answer without end once the handshake is done; a socket shut down under them makes them fail at once.
class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // From now, `fd` is cut unless the watchdog is armed again or disarmed within `timeout`.
    void arm(int fd, std::chrono::milliseconds timeout) {
        std::lock_guard guard(mutex_);
        fd_ = fd;
        deadline_ = std::chrono::steady_clock::now() + timeout;
        // A deadline moved later needs no wake-up: the thread looks again when the earlier one comes.
        if (!armed_) wake_.notify_one();
        armed_ = true;
    }
    void disarm() {
        std::lock_guard guard(mutex_);
        armed_ = false;
    }
    bool fired() const {
        std::lock_guard guard(mutex_);
        return fired_;
    }

private:
    void run() {
        std::unique_lock guard(mutex_);
        while (!stopping_) {
            if (!armed_) {
                wake_.wait(guard);
            } else if (std::chrono::steady_clock::now() < deadline_) {
                wake_.wait_until(guard, deadline_);
            } else {
                ::shutdown(fd_, SHUT_RDWR);
                fired_ = true;
                armed_ = false;
            }
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool armed_ = false;
    bool fired_ = false;
    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;  // last: it starts on the members above
};

// One SSH session with its SFTP channel for listings and look-ups; streams open channels of their own on it.
// libssh sessions are not thread-safe: every use of the session, its channels and their files holds `lock`,
// through a `Use`.
struct SftpSource::Connection {
    std::mutex lock;
    Session session;
    Sftp sftp;
    std::string where;  // "user@host:port", for messages
    std::chrono::milliseconds timeout{30000};
    Watchdog watchdog;  // declared after the session: it stops before the session goes

    // What went wrong with the last request on `channel` (the connection's own when none is named).
    std::string error(sftp_session channel = nullptr) const {
        if (watchdog.fired()) {
            return "the server did not answer within " + std::to_string(timeout.count() / 1000) + " s";
        }
        if (!channel) channel = sftp.get();
        const int code = channel ? sftp_get_error(channel) : 0;
        std::string message = ssh_get_error(session.get());
        if (message.empty()) message = "SFTP error " + std::to_string(code);
        return message;
    }
    bool missing() const { return sftp && sftp_get_error(sftp.get()) == SSH_FX_NO_SUCH_FILE; }
};

namespace {

// Holds a connection for one use, and lets the watchdog cut it when the server goes silent for the time-out.
class Use {
public:
    explicit Use(SftpSource::Connection& connection) : connection_(connection), guard_(connection.lock) { answered(); }
    ~Use() { connection_.watchdog.disarm(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // The server answered: the time-out starts again, so a long listing or read is not cut while it moves.
    void answered() { connection_.watchdog.arm(ssh_get_fd(connection_.session.get()), connection_.timeout); }

private:
    SftpSource::Connection& connection_;
    std::lock_guard<std::mutex> guard_;
};

}  // namespace

namespace {

using Connection = SftpSource::Connection;

// Reads through a sliding window of read requests: each answer taken in is replaced at once by a request further
// on, so the server keeps sending while the caller deals with what it got (a batch that is fetched whole and then
// handed out leaves the link idle half the time). What is asked ahead is bounded by `read_ahead` bytes, whatever
// the file's size, and the window opens up from one block after every open or seek, so a player that jumps about
// does not pay for a full window at each jump.
//
// The stream has an SFTP channel of its own, and its answers are always taken in the order they were asked for,
// which is the order the server sends them. libssh waits for an answer by reading the next packet of the channel
// before it looks among the answers already taken in, so a wait for an answer that came in earlier (taken in by
// another wait on the same channel) would hang for lack of packets. SFTP cannot take a request back either: the
// answers still due at a seek are taken in and dropped before anything newer is waited for; at a close the channel
// goes, and its answers with it.
class SftpReader : public ByteStream {
public:
    SftpReader(std::shared_ptr<Connection> connection, Sftp channel, File file, int64_t size,
               const SftpOptions& options, std::string path)
        : connection_(std::move(connection)),
          channel_(std::move(channel)),
          file_(std::move(file)),
          size_(size),
          block_(static_cast<uint32_t>(std::clamp<size_t>(options.read_block, 1, UINT32_MAX))),
          max_window_(std::max<int64_t>(static_cast<int64_t>(options.read_ahead), block_)),
          window_(block_),
          path_(std::move(path)) {}

    ~SftpReader() override { close(); }

    size_t read(char* buffer, size_t n) override {
        if (!file_) throw IoError("the stream is closed");
        if (position_ >= size_ || n == 0) return 0;
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - position_));
        size_t copied = take_held(buffer, n);
        if (copied == n) return copied;
        Use use(*connection_);
        while (copied < n && position_ < size_) {
            // The block held, if any, was taken whole (or the caller's room would be full): what is read next does
            // not follow on from it in the buffer, and a seek back must not find it there.
            held_.clear();
            taken_ = 0;
            drop_stale(use);
            ask_ahead();
            if (flight_.empty()) {
                // Not even one request could be sent: the connection is broken. What was copied is the caller's.
                if (copied > 0) return copied;
                throw IoError("reading " + path_ + ": " + connection_->error(channel_.get()));
            }
            const Request request = flight_.front();
            flight_.pop_front();
            // A block that fits in the caller's room is read straight into it.
            const bool direct = n - copied >= request.length;
            if (!direct) held_.resize(request.length);
            char* into = direct ? buffer + copied : held_.data();
            const int got = sftp_async_read(file_.get(), into, request.length, static_cast<uint32_t>(request.id));
            use.answered();
            if (got < 0) {
                // A broken connection owes nothing any more; a refused read leaves the rest due, to be dropped.
                held_.clear();
                abandon_flight();
                if (copied > 0) return copied;
                throw IoError("reading " + path_ + ": " + connection_->error(channel_.get()));
            }
            const auto length = static_cast<uint32_t>(got);
            if (length == 0) {
                // The file ended before the size seen at opening.
                held_.clear();
                size_ = request.offset;
                abandon_flight();
                drop_stale(use);
                break;
            }
            if (direct) {
                copied += length;
                position_ += length;
            } else {
                held_.resize(length);
                taken_ = 0;
                copied += take_held(buffer + copied, n - copied);
            }
            window_ = std::min(window_ * 2, max_window_);
            if (length < request.length) {
                // The server answers less than asked for: it caps a read, or the file shrank. The requests in
                // flight no longer follow on from this answer: they are dropped, and the rest is asked for again
                // one request at a time at first, no larger than this answer (but not tiny: an answer cut short by
                // the file's end says nothing about the server's cap).
                block_ = std::min(block_, std::max(length, MIN_BLOCK));
                window_ = block_;
                abandon_flight();
            }
        }
        return copied;
    }
    using ByteStream::read;

    int64_t seek(int64_t offset, Origin origin) override {
        const int64_t from = origin == Origin::Start ? 0 : origin == Origin::Current ? position_ : size_;
        const int64_t target = std::clamp<int64_t>(from + offset, 0, size_);
        if (target == position_) return position_;
        // Within the block at hand the bytes are already here.
        const int64_t held_start = position_ - static_cast<int64_t>(taken_);
        if (target >= held_start && target < held_start + static_cast<int64_t>(held_.size())) {
            taken_ = static_cast<size_t>(target - held_start);
            position_ = target;
            return position_;
        }
        held_.clear();
        taken_ = 0;
        // Requests for what lies ahead of the target in the window are kept; the ones before it are not wanted.
        while (!flight_.empty() && flight_.front().offset != target) {
            stale_.push_back(flight_.front());
            flight_.pop_front();
        }
        if (flight_.empty()) window_ = block_;
        position_ = target;
        return position_;
    }
    int64_t tell() const override { return position_; }

    void close() override {
        if (!file_) return;
        Use use(*connection_);
        // Closing the stream's channel (or the channel of the connection that is the stream's alone) drops every
        // answer still due, where taking them in could mean megabytes on a slow link, with the connection held.
        // The server lets go of the file with the channel; the request to close the file then fails at once and
        // only frees it here.
        ssh_channel_close(file_->sftp->channel);
        flight_.clear();
        stale_.clear();
        file_.reset();
        channel_.reset();
        held_.clear();
        held_.shrink_to_fit();
    }

private:
    // Every SFTP server serves reads of 32 KiB.
    static constexpr uint32_t MIN_BLOCK = 32 * 1024;

    struct Request {
        int64_t offset;
        uint32_t length;
        int id;
    };

    size_t take_held(char* buffer, size_t n) {
        const size_t count = std::min(n, held_.size() - taken_);
        std::copy_n(held_.data() + taken_, count, buffer);
        taken_ += count;
        position_ += static_cast<int64_t>(count);
        return count;
    }

    // Fills the window from the end of what is in flight (or from what the caller has not taken yet).
    void ask_ahead() {
        const int64_t held_end = position_ + static_cast<int64_t>(held_.size() - taken_);
        int64_t next = flight_.empty() ? held_end : flight_.back().offset + flight_.back().length;
        int64_t asked = next - position_;
        while (next < size_ && (flight_.empty() || asked < window_)) {
            const auto length = static_cast<uint32_t>(std::min<int64_t>(block_, size_ - next));
            // libssh asks at the file's own offset, which it also moves back on short answers.
            sftp_seek64(file_.get(), static_cast<uint64_t>(next));
            const int id = sftp_async_read_begin(file_.get(), length);
            if (id < 0) return;  // the connection is broken; what was sent is still taken in
            flight_.push_back({next, length, id});
            next += length;
            asked += length;
        }
    }

    void abandon_flight() {
        stale_.insert(stale_.end(), flight_.begin(), flight_.end());
        flight_.clear();
    }

    // Takes in the answers nobody wants any more, oldest first; holds the connection's lock.
    void drop_stale(Use& use) {
        if (stale_.empty()) return;
        std::vector<char> scratch;
        for (const auto& request : stale_) {
            // An end of file seen earlier would make libssh answer 0 without taking the answer in; a seek clears it.
            sftp_seek64(file_.get(), 0);
            scratch.resize(request.length);
            // A refused read is an answer taken in like any other; on a broken connection each call fails at once.
            sftp_async_read(file_.get(), scratch.data(), request.length, static_cast<uint32_t>(request.id));
            use.answered();
        }
        stale_.clear();
        sftp_seek64(file_.get(), 0);  // an end of file among the dropped answers says nothing of the requests kept
    }

    std::shared_ptr<Connection> connection_;
    Sftp channel_;  // the stream's own channel; empty when the whole connection is the stream's
    File file_;
    int64_t size_;
    uint32_t block_;            // bytes asked for by one request
    const int64_t max_window_;  // bytes asked ahead of position_ at most
    int64_t window_;            // the window now: one block after a seek, doubling with each answer
    std::string path_;
    int64_t position_ = 0;        // what the caller has taken
    std::deque<Request> flight_;  // in file order, contiguous from the end of what is held
    std::deque<Request> stale_;   // sent, no longer wanted, still to be taken in, oldest first
    std::vector<char> held_;      // an answer that did not fit the caller's room, from position_ - taken_ on
    size_t taken_ = 0;
};

std::vector<std::filesystem::path> default_keys(const std::filesystem::path& dir) {
    std::filesystem::path base = dir;
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return {};
        base = std::filesystem::path(home) / ".ssh";
    }
    return {base / "id_ed25519", base / "id_ecdsa", base / "id_rsa"};
}

// Where the processor has AES instructions (nearly every x86 and 64-bit ARM machine today) AES-GCM costs both ends
// far less than ChaCha20-Poly1305, libssh's first choice, which stays first where it has none. The rest of libssh's
// default list follows, so a server without AES-GCM still finds what it offers.
constexpr const char* AES_FIRST_CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

bool has_aes_instructions() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
    return false;
#endif
}

bool offer_key_file(ssh_session session, const std::filesystem::path& file) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) return false;
    Key key(raw);
    return ssh_userauth_publickey(session, nullptr, key.get()) == SSH_AUTH_SUCCESS;
}

}  // namespace

SftpSource::SftpSource(SftpOptions options) : options_(std::move(options)) {
    if (options_.port <= 0) options_.port = 22;
    if (options_.root.empty()) options_.root = "/";
}

SftpSource::~SftpSource() = default;

std::string SftpSource::abs(const std::string& rel_path) const { return join_below_root(options_.root, rel_path); }

std::shared_ptr<SftpSource::Connection> SftpSource::connect() const {
    const std::string where = (options_.username.empty() ? "" : options_.username + "@") + options_.host + ":" +
                              std::to_string(options_.port);
    if (options_.known_hosts.empty()) throw SourceError("no known-hosts file is configured for SFTP sources");
    auto connection = std::make_shared<Connection>();
    connection->where = where;
    connection->timeout = options_.timeout;
    connection->session.reset(ssh_new());
    if (!connection->session) throw IoError("SFTP " + where + ": cannot create an SSH session");
    ssh_session session = connection->session.get();
    const long seconds = static_cast<long>(options_.timeout.count() / 1000);
    const long micros = static_cast<long>((options_.timeout.count() % 1000) * 1000);
    const int port = options_.port;
    const int no = 0;
    const std::string known_hosts = options_.known_hosts.string();
    ssh_options_set(session, SSH_OPTIONS_HOST, options_.host.c_str());
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    if (!options_.username.empty()) ssh_options_set(session, SSH_OPTIONS_USER, options_.username.c_str());
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    // Only what this source is configured with counts: no ~/.ssh/config, no system-wide known hosts.
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // Read requests are small packets sent while answers stream in: Nagle's algorithm would hold them back.
    const int yes = 1;
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes);
    if (has_aes_instructions()) {
        ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, AES_FIRST_CIPHERS);
        ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, AES_FIRST_CIPHERS);
    }

    auto fail = [&](const std::string& what) -> IoError {
        return IoError("SFTP " + where + ": " + what + ": " + ssh_get_error(session));
    };
    if (ssh_connect(session) != SSH_OK) throw fail("cannot connect");
    // The handshake kept to the session's time-out; what follows may not.
    Use use(*connection);

    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            break;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND: {
            // First sight: the key is recorded, and from now on this host must show the same one.
            std::error_code ignored;
            std::filesystem::create_directories(options_.known_hosts.parent_path(), ignored);
            if (ssh_session_update_known_hosts(session) != SSH_OK) throw fail("cannot record the host key");
            break;
        }
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER: {
            const std::string entry =
                options_.port == 22 ? options_.host : "[" + options_.host + "]:" + std::to_string(options_.port);
            throw IoError("SFTP " + where +
                          ": the server's host key has changed since it was first seen; refused. "
                          "If the server's key was replaced on purpose, remove its entry with: ssh-keygen -R '" +
                          entry + "' -f '" + known_hosts + "'");
        }
        case SSH_KNOWN_HOSTS_ERROR:
            throw fail("cannot check the host key");
    }

    bool authenticated = false;
    if (!options_.key_file.empty()) authenticated = offer_key_file(session, options_.key_file);
    // The account's own keys only stand in when no password was given: a password says how to log in.
    if (!authenticated && options_.password.empty()) {
        for (const auto& key : default_keys(options_.default_key_dir)) {
            if (std::filesystem::exists(key) && offer_key_file(session, key)) {
                authenticated = true;
                break;
            }
        }
    }
    if (!authenticated && !options_.password.empty()) {
        authenticated = ssh_userauth_password(session, nullptr, options_.password.c_str()) == SSH_AUTH_SUCCESS;
    }
    if (!authenticated) throw IoError("SFTP " + where + ": authentication failed");

    connection->sftp.reset(sftp_new(session));
    if (!connection->sftp || sftp_init(connection->sftp.get()) != SSH_OK) throw fail("cannot open the SFTP channel");
    return connection;
}

std::shared_ptr<SftpSource::Connection> SftpSource::conn() {
    std::lock_guard guard(mutex_);
    if (connection_) {
        Use use(*connection_);
        Attributes probe(sftp_stat(connection_->sftp.get(), options_.root.c_str()));
        if (probe) return connection_;
    }
    // A dead connection is let go; streams still holding it fail on their next read.
    connection_.reset();
    connection_ = connect();
    return connection_;
}

namespace {

struct Listed {
    std::string name;
    uint8_t type = 0;
    int64_t size = 0;
};

std::vector<Listed> list_dir(Connection& connection, const std::string& path) {
    Use use(connection);
    Dir dir(sftp_opendir(connection.sftp.get(), path.c_str()));
    if (!dir) throw IoError("SFTP " + connection.where + ": cannot list " + path + ": " + connection.error());
    std::vector<Listed> out;
    while (Attributes entry{sftp_readdir(connection.sftp.get(), dir.get())}) {
        use.answered();
        const std::string name = entry->name ? entry->name : "";
        if (name.empty() || name == "." || name == "..") continue;
        const bool has_size = entry->flags & SSH_FILEXFER_ATTR_SIZE;
        out.push_back({name, entry->type, has_size ? static_cast<int64_t>(entry->size) : 0});
    }
    if (!sftp_dir_eof(dir.get())) {
        throw IoError("SFTP " + connection.where + ": listing " + path + " broke off: " + connection.error());
    }
    return out;
}

}  // namespace

std::vector<SkippedFolder> SftpSource::iter_files(const FileVisitor& visit) {
    auto connection = conn();
    const auto list_folder = [&](const std::string& dir) {
        std::vector<ListedEntry> entries;
        for (const auto& entry : list_dir(*connection, abs(dir))) {
            const bool is_dir = entry.type == SSH_FILEXFER_TYPE_DIRECTORY;
            // Links, devices and entries of unknown type are left alone: a link may lead in circles.
            if (!is_dir && entry.type != SSH_FILEXFER_TYPE_REGULAR) continue;
            entries.push_back(
                {text::strip_slashes(dir.empty() ? entry.name : dir + "/" + entry.name), is_dir, entry.size});
        }
        return entries;
    };
    return walk_tree(list_folder, visit);
}

int64_t SftpSource::size(const std::string& rel_path) {
    const std::string path = abs(rel_path);
    auto connection = conn();
    Use use(*connection);
    Attributes attributes(sftp_stat(connection->sftp.get(), path.c_str()));
    if (!attributes) {
        const std::string text = "SFTP " + connection->where + ": cannot stat " + path + ": " + connection->error();
        if (connection->missing()) throw FileMissing(text);
        throw IoError(text);
    }
    return (attributes->flags & SSH_FILEXFER_ATTR_SIZE) ? static_cast<int64_t>(attributes->size) : 0;
}

std::unique_ptr<ByteStream> SftpSource::open(const std::string& rel_path) {
    const std::string path = abs(rel_path);
    const int64_t length = size(rel_path);
    auto connection = conn();
    // A stream reads over a channel of its own, so its read-ahead never mixes with the answers of other streams
    // and listings.
    Sftp channel;
    {
        Use use(*connection);
        channel.reset(sftp_new(connection->session.get()));
        if (channel && sftp_init(channel.get()) != SSH_OK) channel.reset();
    }
    // A server allows only so many channels on one connection (OpenSSH ten): beyond that a stream gets a
    // connection of its own.
    if (!channel) connection = connect();
    sftp_session sftp = channel ? channel.get() : connection->sftp.get();
    File file;
    {
        Use use(*connection);
        file.reset(sftp_open(sftp, path.c_str(), O_RDONLY, 0));
        if (!file) {
            const std::string why = connection->error(sftp);
            const bool missing = sftp_get_error(sftp) == SSH_FX_NO_SUCH_FILE;
            channel.reset();  // closing the channel uses the session
            const std::string text = "SFTP " + connection->where + ": cannot open " + path + ": " + why;
            if (missing) throw FileMissing(text);
            throw IoError(text);
        }
    }
    return std::make_unique<SftpReader>(connection, std::move(channel), std::move(file), length, options_, path);
}

std::string SftpSource::test() {
    auto connection = conn();
    const auto entries = list_dir(*connection, options_.root);
    const auto dirs = std::count_if(entries.begin(), entries.end(),
                                    [](const Listed& e) { return e.type == SSH_FILEXFER_TYPE_DIRECTORY; });
    return "connected — " + std::to_string(dirs) + " folders, " + std::to_string(entries.size() - dirs) + " files at " +
           options_.root;
}

std::vector<std::string> SftpSource::siblings(const std::string& rel_path) {
    std::vector<std::string> names;
    try {
        auto connection = conn();
        for (auto& entry : list_dir(*connection, abs(text::parent_of(text::strip_slashes(rel_path))))) {
            names.push_back(std::move(entry.name));
        }
    } catch (const std::exception&) {
        return {};
    }
    return names;
}

}  // namespace vidloom::sources
