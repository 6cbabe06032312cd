#include "sources/smb.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "core/config.h"
#include "core/text.h"
#include "sources/local.h"

namespace vidloom::sources {

namespace {

struct ContextDeleter {
    // Shutting down closes whatever the context still holds open (files, server connections).
    void operator()(SMBCCTX* ctx) const { smbc_free_context(ctx, 1); }
};
using ContextPtr = std::unique_ptr<SMBCCTX, ContextDeleter>;

// Samba's hooks for locks and thread-local storage. Until a program installs them, every libsmbclient call shares
// one scratch stack (talloc stack frames) across threads, so two calls at once on different connections corrupt
// it. The library's own installer (smbc_thread_posix) is declared but not always exported, so the functions are
// given here and installed through the Samba utility library the client already loaded.
struct SambaThreadFunctions {
    int (*create_mutex)(const char* name, void** lock, const char* location);
    void (*destroy_mutex)(void* lock, const char* location);
    int (*lock_mutex)(void* lock, int lock_type, const char* location);  // 1 locks, 2 unlocks
    int (*create_tls)(const char* name, void** key, const char* location);
    void (*destroy_tls)(void** key, const char* location);
    int (*set_tls)(void* key, const void* value, const char* location);
    void* (*get_tls)(void* key, const char* location);
};
constexpr int SAMBA_UNLOCK = 2;

const SambaThreadFunctions POSIX_THREAD_FUNCTIONS = {
    [](const char*, void** lock, const char*) -> int {
        auto* mutex = new (std::nothrow) pthread_mutex_t;
        if (!mutex) return ENOMEM;
        pthread_mutex_init(mutex, nullptr);
        *lock = mutex;
        return 0;
    },
    [](void* lock, const char*) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock));
        delete static_cast<pthread_mutex_t*>(lock);
    },
    [](void* lock, int lock_type, const char*) -> int {
        auto* mutex = static_cast<pthread_mutex_t*>(lock);
        return lock_type == SAMBA_UNLOCK ? pthread_mutex_unlock(mutex) : pthread_mutex_lock(mutex);
    },
    [](const char*, void** key, const char*) -> int {
        static std::mutex creating;
        std::lock_guard lock(creating);
        if (*key) return 0;  // made already
        auto* made = new (std::nothrow) pthread_key_t;
        if (!made) return ENOMEM;
        if (const int error = pthread_key_create(made, nullptr); error != 0) {
            delete made;
            return error;
        }
        *key = made;
        return 0;
    },
    [](void** key, const char*) {
        if (!*key) return;
        pthread_key_delete(*static_cast<pthread_key_t*>(*key));
        delete static_cast<pthread_key_t*>(*key);
        *key = nullptr;
    },
    // A key not made yet reads as empty: the library asks before it makes its keys.
    [](void* key, const void* value, const char*) -> int {
        return key ? pthread_setspecific(*static_cast<pthread_key_t*>(key), value) : EINVAL;
    },
    [](void* key, const char*) -> void* {
        return key ? pthread_getspecific(*static_cast<pthread_key_t*>(key)) : nullptr;
    },
};

// libsmbclient keeps some state for the whole process: its parsed configuration, its debug settings and
// per-thread scratch memory. This one owner makes the library safe for threads before anything else touches
// it and lets one thread at a time create a context, the only step that changes that state. Everything that
// belongs to a server (its connection, the login, open files) lives in the context of one adapter, so two
// shares are not serialised against each other. Should the thread hooks be missing from the installed
// library, every call in the process takes one shared lock instead: slower, never unsafe.
class SmbLibrary {
public:
    static SmbLibrary& instance() {
        static SmbLibrary library;
        return library;
    }

    // A fresh context; the configure callback sets its options before it is initialised.
    template <typename Configure>
    ContextPtr new_context(Configure&& configure) {
        std::lock_guard lock(registration_);
        ContextPtr ctx(smbc_new_context());
        if (!ctx) return nullptr;
        configure(ctx.get());
        if (!smbc_init_context(ctx.get())) {
            // The context was not initialised: free it without a shutdown.
            smbc_free_context(ctx.release(), 0);
            return nullptr;
        }
        return ctx;
    }

    // The lock a new connection serialises its calls with: its own, or the shared one.
    std::shared_ptr<std::mutex> connection_lock() {
        return thread_safe_ ? std::make_shared<std::mutex>() : shared_lock_;
    }

private:
    SmbLibrary() {
        using Installer = void (*)();
        using Setter = int (*)(const SambaThreadFunctions*);
        if (auto* install = reinterpret_cast<Installer>(::dlsym(RTLD_DEFAULT, "smbc_thread_posix"))) {
            install();
            thread_safe_ = true;
        } else if (auto* set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, "smb_thread_set_functions"))) {
            thread_safe_ = set(&POSIX_THREAD_FUNCTIONS) == 0;
        }
    }
    std::recursive_mutex registration_;
    bool thread_safe_ = false;
    const std::shared_ptr<std::mutex> shared_lock_ = std::make_shared<std::mutex>();
};

std::string errno_text(int error) {
    // Samba reports a refused login or share as a permission failure, and a missing share like a missing file.
    return error == 0 ? std::string("unknown error") : std::string(std::strerror(error));
}

// A file the share says is not there is missing; anything else (a server that is down, a refused login) is the
// share being out of reach.
[[noreturn]] void throw_file_error(const std::string& what, int error) {
    if (error == ENOENT || error == ENOTDIR) throw FileMissing(what + ": " + errno_text(error));
    throw IoError(what + ": " + errno_text(error));
}

bool is_ignored_dir(const std::string& name) { return name.front() == '.' || config::IGNORE_DIRS.count(name) > 0; }

void copy_out(const std::string& value, char* target, int length) {
    if (length <= 0) return;
    const size_t n = std::min(value.size(), static_cast<size_t>(length - 1));
    std::memcpy(target, value.data(), n);
    target[n] = '\0';
}

// Host names go into the URL the library parses: characters that would start a user, a port, a path or a
// query there are refused instead of being read as such.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f || std::strchr("/\\@?#%:;[]", c)) return false;
    return true;
}

}  // namespace

class SmbSource::Connection {
public:
    // The login the context answers with whenever the library asks.
    Connection(const SmbAuth& auth, uint16_t port) {
        const auto slash = auth.username.find('\\');
        if (slash != std::string::npos) {
            workgroup_ = auth.username.substr(0, slash);
            user_ = auth.username.substr(slash + 1);
        } else {
            user_ = auth.username;
        }
        password_ = auth.password.value_or("");
        std::lock_guard lock(*mutex_);
        ctx_ = SmbLibrary::instance().new_context([&](SMBCCTX* ctx) {
            smbc_setDebug(ctx, 0);
            smbc_setTimeout(ctx, CONNECT_TIMEOUT_MS);
            smbc_setPort(ctx, port);
            smbc_setOptionUserData(ctx, this);
            smbc_setFunctionAuthDataWithContext(ctx, &Connection::provide_auth);
            // A named user whose login is refused must not quietly become an anonymous reader; the guest is
            // allowed to fall back to an anonymous login.
            smbc_setOptionNoAutoAnonymousLogin(ctx, auth.guest ? 0 : 1);
            smbc_setOptionUseCCache(ctx, 0);
        });
        if (!ctx_) init_error_ = errno;
    }
    ~Connection() {
        // Closing talks to the server (and, with the shared lock, must not overlap other connections' calls).
        std::lock_guard lock(*mutex_);
        ctx_.reset();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SMBCCTX* ctx() const { return ctx_.get(); }
    int init_error() const { return init_error_; }
    // One request at a time on this context: the library does not share a connection between threads.
    std::mutex& mutex() { return *mutex_; }

private:
    static void provide_auth(SMBCCTX* ctx, const char*, const char*, char* workgroup, int workgroup_length, char* user,
                             int user_length, char* password, int password_length) {
        auto* self = static_cast<Connection*>(smbc_getOptionUserData(ctx));
        if (!self) return;
        if (!self->workgroup_.empty()) copy_out(self->workgroup_, workgroup, workgroup_length);
        copy_out(self->user_, user, user_length);
        copy_out(self->password_, password, password_length);
    }

    std::string workgroup_;
    std::string user_;
    std::string password_;
    std::shared_ptr<std::mutex> mutex_ = SmbLibrary::instance().connection_lock();
    ContextPtr ctx_;
    int init_error_ = 0;
};

namespace {

class SmbStream : public ByteStream {
public:
    SmbStream(std::shared_ptr<SmbSource::Connection> connection, SMBCFILE* file, int64_t size, std::string name)
        : connection_(std::move(connection)), file_(file), size_(size), name_(std::move(name)) {}
    ~SmbStream() override { close(); }

    size_t read(char* buffer, size_t n) override {
        std::lock_guard lock(connection_->mutex());
        if (!file_) throw IoError("stream is closed");
        SMBCCTX* ctx = connection_->ctx();
        if (smbc_getFunctionLseek(ctx)(ctx, file_, static_cast<off_t>(position_), SEEK_SET) < 0)
            throw IoError(name_ + ": " + errno_text(errno));
        const ssize_t got = smbc_getFunctionRead(ctx)(ctx, file_, buffer, n);
        if (got < 0) throw IoError(name_ + ": " + errno_text(errno));
        position_ += got;
        return static_cast<size_t>(got);
    }

    // Moves only our own position: nothing is sent until the next read.
    int64_t seek(int64_t offset, Origin origin) override {
        const int64_t base = origin == Origin::Start ? 0 : origin == Origin::Current ? position_ : size_;
        position_ = std::clamp(base + offset, int64_t{0}, size_);
        return position_;
    }
    int64_t tell() const override { return position_; }

    void close() override {
        std::lock_guard lock(connection_->mutex());
        if (!file_) return;
        SMBCCTX* ctx = connection_->ctx();
        smbc_getFunctionClose(ctx)(ctx, file_);  // a dead connection cannot close it, and need not
        file_ = nullptr;
    }

private:
    std::shared_ptr<SmbSource::Connection> connection_;
    SMBCFILE* file_;
    const int64_t size_;
    int64_t position_ = 0;
    const std::string name_;
};

struct Entry {
    std::string name;
    bool is_dir = false;
    int64_t size = 0;
};

// Reads one folder whole under the connection's lock, so callers work on the names without holding it.
// nullopt, with errno set, when the folder cannot be opened.
std::optional<std::vector<Entry>> list_folder(SmbSource::Connection& connection, const std::string& url) {
    std::lock_guard lock(connection.mutex());
    SMBCCTX* ctx = connection.ctx();
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
    if (!dir) return std::nullopt;
    std::vector<Entry> entries;
    struct stat st {};
    // The library fetches the whole listing when the folder is opened; reading it back cannot fail.
    while (const libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx)(ctx, dir, &st)) {
        if (!info->name || std::strcmp(info->name, ".") == 0 || std::strcmp(info->name, "..") == 0) continue;
        entries.push_back(Entry{info->name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)});
    }
    smbc_getFunctionClosedir(ctx)(ctx, dir);
    return entries;
}

}  // namespace

SmbAuth smb_auth(const std::optional<std::string>& username, const std::optional<std::string>& password,
                 const std::optional<std::string>& domain) {
    SmbAuth auth;
    if (!username || username->empty()) {
        auth.username = "guest";
        auth.guest = true;
        return auth;
    }
    auth.username = *username;
    if (domain && !domain->empty() && username->find_first_of("\\@") == std::string::npos)
        auth.username = *domain + "\\" + *username;
    if (password && !password->empty()) auth.password = *password;
    return auth;
}

std::vector<std::string> smb_segments(std::string_view path) {
    const std::string inside = join_below_root("", path);
    // A Windows server reads "\" as a separator too.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= inside.size()) {
        const size_t end = std::min(inside.find_first_of("/\\", start), inside.size());
        const std::string_view segment = std::string_view(inside).substr(start, end - start);
        if (!segment.empty() && segment != ".") out.emplace_back(segment);
        start = end + 1;
    }
    return out;
}

SmbSource::SmbSource(SmbSettings settings) : settings_(std::move(settings)) {
    auth_ = smb_auth(settings_.username, settings_.password, settings_.domain);
    std::string root;
    for (const auto& segment : smb_segments(settings_.root)) root += (root.empty() ? "" : "/") + segment;
    root_ = std::move(root);

    auto fail = [this](const std::string& reason) -> SmbConnectError {
        if (auth_.guest)
            return SmbConnectError("Could not connect to " + settings_.host +
                                   ": anonymous and guest access were both rejected. Add a username and password "
                                   "to this source. (" +
                                   reason + ")");
        return SmbConnectError("SMB connection to " + settings_.host + " failed: " + reason);
    };
    // Settings that cannot name a share are the user's to mend, not a refused login.
    if (!valid_host(settings_.host)) throw SourceError("invalid SMB host: " + settings_.host);
    if (settings_.share.empty() || settings_.share.find_first_of("/\\") != std::string::npos ||
        settings_.share.find('\0') != std::string::npos)
        throw SourceError("invalid SMB share: " + settings_.share);

    connection_ = std::make_shared<Connection>(auth_, settings_.port);
    if (!connection_->ctx()) throw fail("the SMB client could not start: " + errno_text(connection_->init_error()));
    // The login: the share itself must answer. Later operations reuse this connection, and the library
    // reconnects on its own when the server dropped it.
    std::string share_url = "smb://" + settings_.host + "/" + text::percent_encode(settings_.share);
    std::lock_guard lock(connection_->mutex());
    SMBCCTX* ctx = connection_->ctx();
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(ctx)(ctx, share_url.c_str(), &st) < 0) throw fail(errno_text(errno));
}

SmbSource::~SmbSource() = default;

std::string smb_unc(std::string_view host, std::string_view share, std::string_view root, std::string_view rel_path) {
    std::string out = "\\\\" + std::string(host);
    for (const auto& segment : smb_segments(share)) out += "\\" + segment;
    for (const auto& segment : smb_segments(root)) out += "\\" + segment;
    for (const auto& segment : smb_segments(rel_path)) out += "\\" + segment;
    return out;
}

std::string SmbSource::unc(std::string_view rel_path) const {
    return smb_unc(settings_.host, settings_.share, root_, rel_path);
}

std::string SmbSource::url(std::string_view rel_path) const {
    // Every segment is percent-encoded: spaces, "%", "?" and non-ASCII names reach the server as written.
    std::string out = "smb://" + settings_.host + "/" + text::percent_encode(settings_.share);
    for (const auto& segment : smb_segments(root_)) out += "/" + text::percent_encode(segment);
    for (const auto& segment : smb_segments(rel_path)) out += "/" + text::percent_encode(segment);
    return out;
}

std::vector<SkippedFolder> SmbSource::iter_files(const FileVisitor& visit) {
    // Depth-first and top-down like the local walk; only pending folder names are held in memory.
    std::vector<std::string> pending = {""};
    std::vector<std::string> subdirs;
    std::vector<SkippedFolder> skipped;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        errno = 0;
        auto entries = list_folder(*connection_, url(rel));
        if (!entries) {
            const std::string reason = errno_text(errno);
            // An unlistable root is a failure, never an empty share.
            if (rel.empty()) throw IoError(share_root() + ": " + reason);
            skipped.push_back(SkippedFolder{rel, reason});
            continue;
        }
        subdirs.clear();
        for (const Entry& entry : *entries) {
            const std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
            if (entry.is_dir) {
                if (!is_ignored_dir(entry.name)) subdirs.push_back(child);
                continue;
            }
            if (config::VIDEO_EXTENSIONS.count(video_extension(entry.name)) == 0) continue;
            visit(RemoteFile{child, entry.size});
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
    return skipped;
}

std::unique_ptr<ByteStream> SmbSource::open(const std::string& rel_path) {
    const std::string file_url = url(rel_path);
    std::lock_guard lock(connection_->mutex());
    SMBCCTX* ctx = connection_->ctx();
    errno = 0;
    SMBCFILE* file = smbc_getFunctionOpen(ctx)(ctx, file_url.c_str(), O_RDONLY, 0);
    if (!file) throw_file_error(unc(rel_path), errno);
    struct stat st {};
    if (smbc_getFunctionFstat(ctx)(ctx, file, &st) < 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        smbc_getFunctionClose(ctx)(ctx, file);
        throw IoError(unc(rel_path) + ": " + errno_text(error));
    }
    return std::make_unique<SmbStream>(connection_, file, static_cast<int64_t>(st.st_size), unc(rel_path));
}

int64_t SmbSource::size(const std::string& rel_path) {
    const std::string file_url = url(rel_path);
    std::lock_guard lock(connection_->mutex());
    SMBCCTX* ctx = connection_->ctx();
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(ctx)(ctx, file_url.c_str(), &st) < 0) throw_file_error(unc(rel_path), errno);
    if (S_ISDIR(st.st_mode)) throw FileMissing(unc(rel_path) + ": " + errno_text(EISDIR));
    return static_cast<int64_t>(st.st_size);
}

std::string SmbSource::test() {
    errno = 0;
    auto entries = list_folder(*connection_, url(""));
    if (!entries) throw IoError(share_root() + ": " + errno_text(errno));
    return "OK — connected to //" + settings_.host + "/" + settings_.share + ", " + std::to_string(entries->size()) +
           " entries";
}

std::vector<std::string> SmbSource::siblings(const std::string& rel_path) {
    std::string path = rel_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string parent_url = url(parent);  // a path leaving the share is refused, not listed
    std::vector<std::string> names;
    auto entries = list_folder(*connection_, parent_url);
    if (!entries) return names;
    for (auto& entry : *entries) names.push_back(std::move(entry.name));
    return names;
}

}  // namespace vidloom::sources
