#include "sources/sftp.h"

#include <fcntl.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cstdlib>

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

bool escapes(std::string_view rel) {
    size_t start = 0;
    while (start <= rel.size()) {
        const size_t end = std::min(rel.find('/', start), rel.size());
        if (rel.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// One SSH session with its SFTP channel. libssh sessions are not thread-safe: every use of the session, its
// channel and its files holds `lock`.
struct SftpSource::Connection {
    std::mutex lock;
    Session session;
    Sftp sftp;
    std::string where;  // "user@host:port", for messages

    std::string error() const {
        const int code = sftp ? sftp_get_error(sftp.get()) : 0;
        std::string message = ssh_get_error(session.get());
        if (message.empty()) message = "SFTP error " + std::to_string(code);
        return message;
    }
    bool missing() const { return sftp && sftp_get_error(sftp.get()) == SSH_FX_NO_SUCH_FILE; }
};

namespace {

using Connection = SftpSource::Connection;

// Reads ahead in batches: one read() that finds nothing buffered sends up to `window` bytes of read requests at
// once and takes in all their answers, so the link carries a whole batch per round trip, and a slow caller holds
// no more than one batch. No request is left outstanding when read() returns: other streams and listings of the
// same connection take their turn between batches, never in the middle of one.
class SftpReader : public ByteStream {
public:
    static constexpr uint32_t BLOCK = 64 * 1024;

    SftpReader(std::shared_ptr<Connection> connection, File file, int64_t size, size_t window, std::string path)
        : connection_(std::move(connection)),
          file_(std::move(file)),
          size_(size),
          window_(std::max<size_t>(window / BLOCK, 1)),
          path_(std::move(path)) {}

    ~SftpReader() override { close(); }

    size_t read(char* buffer, size_t n) override {
        if (!file_) throw IoError("the stream is closed");
        if (position_ >= size_ || n == 0) return 0;
        if (taken_ >= batch_.size()) fetch();
        const size_t count = std::min(n, batch_.size() - taken_);
        std::copy_n(batch_.data() + taken_, count, buffer);
        taken_ += count;
        position_ += static_cast<int64_t>(count);
        return count;
    }
    using ByteStream::read;

    int64_t seek(int64_t offset, Origin origin) override {
        const int64_t from = origin == Origin::Start ? 0 : origin == Origin::Current ? position_ : size_;
        const int64_t target = std::clamp<int64_t>(from + offset, 0, size_);
        // Within the batch at hand the bytes are already here.
        const int64_t batch_start = position_ - static_cast<int64_t>(taken_);
        if (target >= batch_start && target < batch_start + static_cast<int64_t>(batch_.size())) {
            taken_ = static_cast<size_t>(target - batch_start);
        } else {
            batch_.clear();
            taken_ = 0;
        }
        position_ = target;
        return position_;
    }
    int64_t tell() const override { return position_; }

    void close() override {
        if (!file_) return;
        std::lock_guard guard(connection_->lock);
        file_.reset();
        batch_.clear();
        batch_.shrink_to_fit();
    }

private:
    struct Request {
        uint32_t length;
        int id;
    };

    // The next batch from position_, as far as the window and the file's end allow.
    void fetch() {
        const auto blocks = std::min<int64_t>(static_cast<int64_t>(window_), (size_ - position_ + BLOCK - 1) / BLOCK);
        std::vector<Request> requests;
        std::lock_guard guard(connection_->lock);
        sftp_seek64(file_.get(), static_cast<uint64_t>(position_));
        int64_t next = position_;
        for (int64_t i = 0; i < blocks; ++i) {
            const auto length = static_cast<uint32_t>(std::min<int64_t>(BLOCK, size_ - next));
            const int id = sftp_async_read_begin(file_.get(), length);
            if (id < 0) break;  // what was sent is still taken in below
            requests.push_back({length, id});
            next += length;
        }
        if (requests.empty()) throw IoError("reading " + path_ + ": " + connection_->error());
        batch_.resize(static_cast<size_t>(next - position_));
        taken_ = 0;
        size_t filled = 0;
        bool broken = false;
        bool failed = false;
        for (const auto& request : requests) {
            // Every answer is taken in, also after a short one, so none is left queued for the next caller.
            const int got =
                sftp_async_read(file_.get(), batch_.data() + filled, request.length, static_cast<uint32_t>(request.id));
            if (got < 0) {
                failed = true;
                break;  // the connection is broken; nothing more will come
            }
            if (broken) continue;
            filled += static_cast<size_t>(got);
            // A short answer ends the batch here: the blocks after it would leave a gap.
            if (static_cast<uint32_t>(got) < request.length) broken = true;
        }
        if (failed && filled == 0) {
            batch_.clear();
            throw IoError("reading " + path_ + ": " + connection_->error());
        }
        batch_.resize(filled);
        if (filled == 0) size_ = position_;  // the file ended early
    }

    std::shared_ptr<Connection> connection_;
    File file_;
    int64_t size_;
    const size_t window_;  // in requests of BLOCK bytes
    std::string path_;
    int64_t position_ = 0;     // what the caller has taken
    std::vector<char> batch_;  // the bytes from position_ - taken_ on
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

std::string SftpSource::abs(const std::string& rel_path) const {
    const std::string rel = text::strip_slashes(rel_path);
    if (escapes(rel)) throw PermissionError("path escapes source root");
    if (rel.empty()) return options_.root;
    return options_.root + (options_.root.ends_with('/') ? "" : "/") + rel;
}

std::shared_ptr<SftpSource::Connection> SftpSource::connect() const {
    const std::string where = (options_.username.empty() ? "" : options_.username + "@") + options_.host + ":" +
                              std::to_string(options_.port);
    if (options_.known_hosts.empty()) throw SourceError("no known-hosts file is configured for SFTP sources");
    auto connection = std::make_shared<Connection>();
    connection->where = where;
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
    if (has_aes_instructions()) {
        ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, AES_FIRST_CIPHERS);
        ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, AES_FIRST_CIPHERS);
    }

    auto fail = [&](const std::string& what) -> IoError {
        return IoError("SFTP " + where + ": " + what + ": " + ssh_get_error(session));
    };
    if (ssh_connect(session) != SSH_OK) throw fail("cannot connect");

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
        std::lock_guard session_guard(connection_->lock);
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
    std::lock_guard guard(connection.lock);
    Dir dir(sftp_opendir(connection.sftp.get(), path.c_str()));
    if (!dir) throw IoError("SFTP " + connection.where + ": cannot list " + path + ": " + connection.error());
    std::vector<Listed> out;
    while (Attributes entry{sftp_readdir(connection.sftp.get(), dir.get())}) {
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
    std::lock_guard guard(connection->lock);
    Attributes attributes(sftp_stat(connection->sftp.get(), path.c_str()));
    if (!attributes) throw IoError("SFTP " + connection->where + ": cannot stat " + path + ": " + connection->error());
    return (attributes->flags & SSH_FILEXFER_ATTR_SIZE) ? static_cast<int64_t>(attributes->size) : 0;
}

std::unique_ptr<ByteStream> SftpSource::open(const std::string& rel_path) {
    const std::string path = abs(rel_path);
    const int64_t length = size(rel_path);
    auto connection = conn();
    File file;
    {
        std::lock_guard guard(connection->lock);
        file.reset(sftp_open(connection->sftp.get(), path.c_str(), O_RDONLY, 0));
        if (!file) throw IoError("SFTP " + connection->where + ": cannot open " + path + ": " + connection->error());
    }
    return std::make_unique<SftpReader>(connection, std::move(file), length, options_.read_ahead, path);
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
