#pragma once
// A directory of the server's own file system.

#include <filesystem>
#include <optional>
#include <string>

#include "sources/source.h"

namespace vidloom::sources {

class LocalSource : public FileSource {
public:
    // "~" is expanded, then the root is made absolute and canonical as far
    // as it exists; an empty root is the working directory.
    explicit LocalSource(const std::string& root);

    std::vector<SkippedFolder> iter_files(const FileVisitor& visit) override;
    std::unique_ptr<ByteStream> open(const std::string& rel_path) override;
    int64_t size(const std::string& rel_path) override;
    std::optional<std::string> local_path(const std::string& rel_path) override;
    std::string test() override;
    std::vector<std::string> siblings(const std::string& rel_path) override;

    const std::filesystem::path& root() const { return root_; }
    // The file's path on disk, refusing anything outside the root; falls
    // back to "<name>.part" while a download is still being written.
    std::filesystem::path resolve(const std::string& rel_path) const;

private:
    void check_root() const;
    // The I/O error for a file that cannot be opened or looked at: FileMissing when it is not there.
    [[noreturn]] void throw_file_error(const std::filesystem::path& file, int error) const;
    std::filesystem::path root_;
};

// Whether the folder open at `dir_fd` lies on one of the kernel's own file systems (proc, sysfs, cgroup and the
// like), which hold no media and are not walked or watched.
bool is_pseudo_filesystem(int dir_fd);

// Why a folder cannot become a local source's root, or nothing. The path must be absolute (a leading "~" counts, as
// the root expands it): a relative one would name a different folder under each working directory the server is
// started from. The folder must exist, be a folder and be readable by the server, so that a fault is told when the
// folder is added rather than as a failed scan.
std::optional<std::string> local_folder_problem(const std::string& path);
// Only what the path says, without looking at the folder: empty or not absolute.
std::optional<std::string> local_path_problem(const std::string& path);

// The extension rule of local listings: from the last ".", which must be
// neither the first nor the last character of the name; lower-cased.
std::string video_extension(std::string_view name);

}  // namespace vidloom::sources
