#include "sources/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace fs = std::filesystem;

namespace vidloom::sources {

namespace {

class Dir {
public:
    explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Dir() {
        if (dir_) ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    explicit operator bool() const { return dir_ != nullptr; }
    dirent* next() { return ::readdir(dir_); }
    int fd() const { return ::dirfd(dir_); }

private:
    DIR* dir_;
};

class LocalStream : public ByteStream {
public:
    explicit LocalStream(core::UniqueFd fd) : fd_(std::move(fd)) {}
    ~LocalStream() override { close(); }

    size_t read(char* buffer, size_t n) override {
        if (!fd_) throw IoError("stream is closed");
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw IoError(std::string("read failed: ") + std::strerror(errno));
        }
    }
    int64_t seek(int64_t offset, Origin origin) override {
        if (!fd_) throw IoError("stream is closed");
        const int whence = origin == Origin::Start ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
        const off_t pos = ::lseek(fd_.get(), offset, whence);
        if (pos < 0) throw IoError(std::string("seek failed: ") + std::strerror(errno));
        return pos;
    }
    int64_t tell() const override { return fd_ ? ::lseek(fd_.get(), 0, SEEK_CUR) : 0; }
    void close() override { fd_.reset(); }
    // Lent, never handed over: a region sent from it holds this stream alive (http::FileRegion::borrowing).
    int native_fd() const override { return fd_.get(); }

private:
    core::UniqueFd fd_;
};

fs::path expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / path.substr(path.size() > 1 ? 2 : 1);
}

// Canonical as far as the path exists: links followed, "." and ".." gone.
fs::path canonical_prefix(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
    if (ec) return fs::absolute(p).lexically_normal();
    return out;
}

bool is_ignored_dir(const char* name) { return name[0] == '.' || config::IGNORE_DIRS.count(name) > 0; }

}  // namespace

std::string video_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    return text::lower(name.substr(dot));
}

std::optional<std::string> local_path_problem(const std::string& path) {
    if (path.empty()) return std::string("path is required: give the folder's absolute path");
    if (!expand_home(path).is_absolute()) return "path must be absolute: " + path;
    return std::nullopt;
}

std::optional<std::string> local_folder_problem(const std::string& path) {
    if (auto problem = local_path_problem(path)) return problem;
    const fs::path folder = expand_home(path);
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        // A parent the server may not enter hides whether the folder is there.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return "cannot read folder " + path + ": " + ec.message();
        return "path does not exist: " + path;
    }
    if (!fs::is_directory(status)) return "not a directory: " + path;
    // Listing needs read permission, and looking at what is listed needs search permission.
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return "cannot read folder " + path + ": " + std::strerror(errno);
    Dir listing(folder.string());
    if (!listing) return "cannot read folder " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

LocalSource::LocalSource(const std::string& root) : root_(canonical_prefix(expand_home(root))) {}

bool is_pseudo_filesystem(int dir_fd) {
    struct statfs info {};
    if (::fstatfs(dir_fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x9fa0UL:      // proc
        case 0x62656572UL:  // sysfs
        case 0x1cd1UL:      // devpts
        case 0x27e0ebUL:    // cgroup
        case 0x63677270UL:  // cgroup2
        case 0x64626720UL:  // debugfs
        case 0x74726163UL:  // tracefs
        case 0x73636673UL:  // securityfs
        case 0xcafe4a11UL:  // bpf
        case 0x6165676cUL:  // pstore
        case 0x62656570UL:  // configfs
        case 0x65735543UL:  // fusectl
        case 0x42494e4dUL:  // binfmt_misc
        case 0xde5e81e4UL:  // efivarfs
        case 0xf97cff8cUL:  // selinuxfs
        case 0x6e736673UL:  // nsfs
        case 0x19800202UL:  // mqueue
            return true;
        default:
            return false;
    }
}

void LocalSource::check_root() const {
    std::error_code ec;
    const auto status = fs::status(root_, ec);
    if (!fs::exists(status)) throw IoError("path does not exist: " + root_.string());
    if (!fs::is_directory(status)) throw IoError("not a directory: " + root_.string());
}

std::vector<SkippedFolder> LocalSource::iter_files(const FileVisitor& visit) {
    check_root();
    {
        Dir probe(root_.string());
        if (!probe) throw IoError(root_.string() + ": " + std::strerror(errno));
    }
    // Depth-first and top-down: a folder's files come out before any of its
    // subfolders is entered. Only pending folder names are held in memory.
    std::vector<std::string> pending = {""};
    std::vector<std::string> subdirs;
    std::vector<SkippedFolder> skipped;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const std::string dir_path = rel.empty() ? root_.string() : (root_ / rel).string();
        Dir dir(dir_path);
        if (!dir) {
            // Unreadable for now (permissions, a path too long for the system): the caller must know,
            // or it would take the folder for an empty one.
            skipped.push_back(SkippedFolder{rel, std::strerror(errno)});
            continue;
        }
        // The kernel's own trees (/proc, /sys and the like, met by a source at "/") hold no films, only
        // thousands of folders, many unreadable: passed over without a word.
        if (is_pseudo_filesystem(dir.fd())) continue;
        subdirs.clear();
        while (dirent* entry = dir.next()) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            const std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + name;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat lst {};
                if (::fstatat(dir.fd(), name, &lst, AT_SYMLINK_NOFOLLOW) != 0) {
                    // Gone since the listing: really absent. Anything else may hide a folder.
                    if (errno != ENOENT) skipped.push_back(SkippedFolder{child_rel, std::strerror(errno)});
                    continue;
                }
                type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_DIR) {
                if (!is_ignored_dir(name)) subdirs.push_back(child_rel);
                continue;
            }
            if (config::VIDEO_EXTENSIONS.count(video_extension(name)) == 0) continue;
            struct stat st {};
            if (::fstatat(dir.fd(), name, &st, 0) != 0) continue;  // broken link, vanished
            if (S_ISDIR(st.st_mode)) continue;                     // a link to a folder is not followed
            visit(RemoteFile{child_rel, static_cast<int64_t>(st.st_size)});
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
    // A root that vanished during the walk (an unmounted disk) made every
    // folder below it look empty; report that instead of a complete listing,
    // or the caller would forget every file it did not see.
    check_root();
    return skipped;
}

// Unlike the remote adapters (join_below_root), a local path can be judged by where it really leads: links are
// followed and ".." is resolved before the check, so "sub/../a.mkv" and an absolute path inside the root pass,
// and a link out of the root does not.
fs::path LocalSource::resolve(const std::string& rel_path) const {
    if (rel_path.find('\0') != std::string::npos) throw PermissionError(ESCAPES_ROOT);
    const fs::path joined = root_ / fs::path(rel_path);  // an absolute rel_path replaces the root
    const fs::path resolved = canonical_prefix(joined);
    if (!paths::within(resolved, root_)) throw PermissionError(ESCAPES_ROOT);
    std::error_code ec;
    if (!fs::exists(resolved, ec)) {
        fs::path part = resolved;
        part += ".part";
        // The stand-in is checked like any path: a ".part" link pointing out
        // of the root is refused too.
        if (fs::exists(part, ec)) {
            const fs::path real_part = canonical_prefix(part);
            if (!paths::within(real_part, root_)) throw PermissionError(ESCAPES_ROOT);
            return part;
        }
    }
    return resolved;
}

void LocalSource::throw_file_error(const fs::path& file, int error) const {
    const std::string text = file.string() + ": " + std::strerror(error);
    if (error != ENOENT && error != ENOTDIR) throw IoError(text);
    // With the source's own folder gone (a disk that is not mounted) the whole source is out of reach.
    check_root();
    throw FileMissing(text);
}

std::unique_ptr<ByteStream> LocalSource::open(const std::string& rel_path) {
    const fs::path file = resolve(rel_path);
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_file_error(file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw FileMissing(file.string() + ": Is a directory");
    return std::make_unique<LocalStream>(std::move(fd));
}

int64_t LocalSource::size(const std::string& rel_path) {
    const fs::path file = resolve(rel_path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw_file_error(file, errno);
    return st.st_size;
}

std::optional<std::string> LocalSource::local_path(const std::string& rel_path) { return resolve(rel_path).string(); }

std::string LocalSource::test() {
    check_root();
    return "OK — " + root_.string();
}

std::vector<std::string> LocalSource::siblings(const std::string& rel_path) {
    const fs::path dir_path = resolve(rel_path).parent_path();
    std::vector<std::string> names;
    Dir dir(dir_path.string());
    if (!dir) return names;
    while (dirent* entry = dir.next()) {
        struct stat st {};
        if (entry->d_name[0] == '.' && (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0)))
            continue;
        if (::stat((dir_path / entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    return names;
}

}  // namespace vidloom::sources
