#include "sources/nfs.h"

#include <mntent.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/process.h"
#include "core/text.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace vidloom::sources {

namespace {

// Whether the kernel's table of this process's mounts lists `mount_point`; getmntent decodes the escaped
// blanks of the table's paths.
bool kernel_table_has(const std::string& mount_point) {
    FILE* table = ::setmntent("/proc/self/mounts", "r");
    if (!table) return false;
    bool found = false;
    struct mntent entry {};
    char buffer[4096];
    while (!found && ::getmntent_r(table, &entry, buffer, sizeof buffer))
        found = entry.mnt_dir && mount_point == entry.mnt_dir;
    ::endmntent(table);
    return found;
}

// The stream of a file on the mount, without its descriptor: the HTTP engine then pulls it on a worker
// instead of sending it with sendfile from an I/O thread, which a "soft" mount whose server stopped answering
// would hold for as long as the kernel waits.
class MountedFileStream : public ByteStream {
public:
    explicit MountedFileStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
    size_t read(char* buffer, size_t n) override { return inner_->read(buffer, n); }
    int64_t seek(int64_t offset, Origin origin) override { return inner_->seek(offset, origin); }
    int64_t tell() const override { return inner_->tell(); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<ByteStream> inner_;
};

}  // namespace

std::mutex& MountLocks::of(const fs::path& mount_point) {
    std::lock_guard lock(mutex_);
    auto& held = locks_[mount_point.string()];
    if (!held) held = std::make_unique<std::mutex>();
    return *held;
}

std::string nfs_export(std::string_view configured) { return "/" + text::strip_slashes(configured); }

std::string nfs_mount_name(std::string_view host, std::string_view normalised_export) {
    std::string name = text::strip_slashes(normalised_export);
    for (char& c : name)
        if (c == '/') c = '_';
    return std::string(host) + "_" + name;
}

bool mount_listing_has(std::string_view listing, std::string_view mount_point) {
    const std::string needle = " on " + std::string(mount_point);
    size_t line_start = 0;
    while (line_start < listing.size()) {
        size_t line_end = listing.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = listing.size();
        const std::string_view line = listing.substr(line_start, line_end - line_start);
        for (size_t at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
            const size_t after = at + needle.size();
            // What follows a mount point: the end, " type …" (Linux) or " (…)" (BSD, macOS). A bare blank would
            // also let "/mounts/with" match a mount point named "/mounts/with space".
            const std::string_view rest = line.substr(after);
            if (rest.empty() || rest == "\r" || rest.starts_with(" type ") || rest.starts_with(" (")) return true;
        }
        line_start = line_end + 1;
    }
    return false;
}

NfsSource::NfsSource(NfsSettings settings, const fs::path& mount_root, std::shared_ptr<MountLocks> locks)
    : host_(std::move(settings.host)),
      export_(nfs_export(settings.export_path)),
      subdir_(text::strip_slashes(settings.root)),
      options_(settings.options.empty() ? DEFAULT_OPTIONS : std::move(settings.options)),
      locks_(locks ? std::move(locks) : std::make_shared<MountLocks>()) {
    // The host begins the mount tool's target and names the mount point's folder: it must not read as an
    // option ("-o…") nor add folders to the path.
    if (host_.find('/') != std::string::npos || host_.find('\0') != std::string::npos ||
        (!host_.empty() && host_.front() == '-'))
        throw SourceError("invalid NFS host: " + host_);
    for (const std::string_view part : {std::string_view(export_), std::string_view(subdir_)})
        if (part.find('\0') != std::string_view::npos) throw SourceError("invalid NFS path");
    // The sub-folder stays inside the mount: a path that could climb out is refused before anything is mounted.
    subdir_ = join_below_root("", subdir_);
    if (mount_root.empty()) throw SourceError("NFS sources need the server's data directory");
    // The mount table shows real paths: links in the data directory's path are resolved up front.
    mount_point_ = fs::weakly_canonical(fs::absolute(mount_root)) / nfs_mount_name(host_, export_);
}

bool NfsSource::is_mounted() const {
    if (kernel_table_has(mount_point_.string())) return true;
    process::RunOptions options;
    options.timeout = LISTING_TIMEOUT;
    try {
        const auto listing = process::run({"mount"}, options);
        if (!listing.ok()) return false;
        return mount_listing_has(listing.out, mount_point_.string());
    } catch (const process::ProcessError&) {
        return false;
    }
}

void NfsSource::ensure_mounted() const {
    if (mounted_) return;
    std::lock_guard lock(locks_->of(mount_point_));
    if (mounted_) return;
    if (is_mounted()) {
        mounted_ = true;
        return;
    }
    std::error_code ec;
    fs::create_directories(mount_point_, ec);
    if (ec) throw IoError("cannot create " + mount_point_.string() + ": " + ec.message());

    const std::string target = host_ + ":" + export_;
    std::vector<std::string> argv;
    if (process::find_executable("mount_nfs")) {
        argv = {"mount_nfs", "-o", options_, target, mount_point_.string()};
    } else if (process::find_executable("mount")) {
        argv = {"mount", "-t", "nfs", "-o", options_, target, mount_point_.string()};
    } else {
        throw IoError("no mount command available");
    }
    process::RunOptions run_options;
    run_options.timeout = MOUNT_TIMEOUT;
    process::RunResult result;
    try {
        result = process::run(argv, run_options);
    } catch (const process::ProcessError& e) {
        throw IoError("mounting " + target + " failed: " + e.what());
    }
    if (result.timed_out)
        throw IoError("mounting " + target + " timed out after " + std::to_string(MOUNT_TIMEOUT.count()) + " s");
    if (!result.ok()) {
        std::string_view detail = text::trim(result.err_tail);
        if (detail.empty()) detail = text::trim(result.out);
        throw IoError("mounting " + target + " failed: " + std::string(unicode::first_code_points(detail, 300)));
    }
    mounted_ = true;
}

template <class Operation>
auto NfsSource::on_mount(Operation operation) {
    LocalSource mounted = local();
    try {
        return operation(mounted);
    } catch (const IoError&) {
        if (is_mounted()) throw;  // the file itself is the trouble
        mounted_ = false;
        LocalSource again = local();
        return operation(again);
    }
}

LocalSource NfsSource::local() const {
    ensure_mounted();
    return LocalSource(subdir_.empty() ? mount_point_.string() : (mount_point_ / subdir_).string());
}

std::vector<SkippedFolder> NfsSource::iter_files(const FileVisitor& visit) {
    // A walk looks at the mount table afresh: an empty folder where the export should be must never read as
    // an export whose files are all gone.
    mounted_ = false;
    return local().iter_files(visit);
}

std::unique_ptr<ByteStream> NfsSource::open(const std::string& rel_path) {
    return std::make_unique<MountedFileStream>(on_mount([&](LocalSource& at) { return at.open(rel_path); }));
}

int64_t NfsSource::size(const std::string& rel_path) {
    return on_mount([&](LocalSource& at) { return at.size(rel_path); });
}

std::optional<std::string> NfsSource::local_path(const std::string& rel_path) {
    return on_mount([&](LocalSource& at) { return at.local_path(rel_path); });
}

std::vector<std::string> NfsSource::siblings(const std::string& rel_path) {
    return on_mount([&](LocalSource& at) { return at.siblings(rel_path); });
}

std::string NfsSource::test() {
    mounted_ = false;
    LocalSource mounted = local();
    size_t count = 0;
    mounted.iter_files([&count](const RemoteFile&) { ++count; });
    return "mounted " + host_ + ":" + export_ + " — " + std::to_string(count) + " files visible";
}

}  // namespace vidloom::sources
