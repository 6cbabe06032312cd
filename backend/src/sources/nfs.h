#pragma once
// An NFS export, mounted by the host's own mount tool below the data directory and then read like a local
// folder. Its files therefore have real paths: ffmpeg and ffprobe open and seek them themselves.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sources/local.h"
#include "sources/source.h"

namespace vidloom::sources {

struct NfsSettings {
    std::string host;
    std::string export_path;  // as configured; normalised by the adapter
    std::string root;         // a folder below the export
    std::string options;      // mount options; empty: "ro,soft,intr"
};

// One lock per mount point, shared by the adapters of one server: two sources (or two requests of one source)
// that find the export unmounted at the same moment must not both run the mount tool, or the second would fail on
// the busy mount point or stack a second mount on the first. The server's sessions hold it, so it lives as long as
// they do.
class MountLocks {
public:
    std::mutex& of(const std::filesystem::path& mount_point);

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

class NfsSource : public FileSource {
public:
    static constexpr std::chrono::seconds LISTING_TIMEOUT{10};
    static constexpr std::chrono::seconds MOUNT_TIMEOUT{30};
    static constexpr const char* DEFAULT_OPTIONS = "ro,soft,intr";

    // mount_root: the folder that holds every mount point ("mounts" in the data directory). Throws SourceError
    // for a host the mount tool would read as something else (an option, a path).
    // `locks`: the server's mount locks; without them the adapter serialises only its own mounts.
    NfsSource(NfsSettings settings, const std::filesystem::path& mount_root,
              std::shared_ptr<MountLocks> locks = nullptr);

    std::vector<SkippedFolder> iter_files(const FileVisitor& visit) override;
    std::unique_ptr<ByteStream> open(const std::string& rel_path) override;
    int64_t size(const std::string& rel_path) override;
    std::optional<std::string> local_path(const std::string& rel_path) override;
    std::string test() override;
    std::vector<std::string> siblings(const std::string& rel_path) override;

    // Whether the mount point is mounted: the kernel's mount table first (read, no process), then the mount
    // tool's listing, which also shows mounts the kernel's table does not (other systems, stand-in tools). A
    // listing that cannot be had counts as not mounted.
    bool is_mounted() const;
    // Mounts the export unless this adapter knows it mounted, or finds it so; concurrent first uses of one
    // mount point mount it once. Throws IoError with the mount tool's reason.
    void ensure_mounted() const;
    // The local folder the operations go to, mounted first.
    LocalSource local() const;

    const std::string& export_path() const { return export_; }
    const std::filesystem::path& mount_point() const { return mount_point_; }
    const std::string& options() const { return options_; }

private:
    // Runs a file operation on the mounted folder. When it fails and the export is found unmounted (the NAS
    // rebooted, someone unmounted it), mounts again and runs it once more.
    template <class Operation>
    auto on_mount(Operation operation);

    std::string host_;
    std::string export_;
    std::string subdir_;
    std::string options_;
    std::filesystem::path mount_point_;
    std::shared_ptr<MountLocks> locks_;
    // Remembered once seen mounted, so reading a file costs no look at the mount table, let alone a process.
    mutable std::atomic<bool> mounted_{false};
};

// One leading "/" and no trailing "/"; "/" when empty.
std::string nfs_export(std::string_view configured);
// The name of an export's mount point: host, "_", and the export without its outer "/" and with "_" for the
// inner ones.
std::string nfs_mount_name(std::string_view host, std::string_view normalised_export);
// Whether a line of `mount`'s output names mount_point as a mount point: " on " and the path, then the end of
// the line, " type " or " (", so that a longer path beginning with this one does not count.
bool mount_listing_has(std::string_view listing, std::string_view mount_point);

}  // namespace vidloom::sources
