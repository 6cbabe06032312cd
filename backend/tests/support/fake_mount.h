#pragma once
// A stand-in for the host's NFS mount tools, for machines whose kernel cannot mount NFS. Put its folder first on
// PATH: `mount` without arguments prints the real mount table followed by the stand-in's own lines; with
// arguments (and as `mount_nfs`, when installed) it records them, one per line, and "mounts" by copying the
// exported folder to the last argument and adding a table line for it. Nothing is really mounted, so nothing
// needs unmounting.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vidloom::testing {

class FakeNfsMount {
public:
    FakeNfsMount();

    // Installs `mount_nfs` beside `mount`, which makes it the tool of choice.
    void install_mount_nfs();
    // The files the "server" exports.
    const TempDir& exported() const { return exported_; }
    // The variables the tools read, PATH included (the stand-ins first, then /usr/bin and /bin).
    std::map<std::string, std::string> environment() const;
    const std::filesystem::path& bin() const { return bin_.path(); }
    std::filesystem::path table() const { return work_ / "table"; }
    // Each mount command run so far: its program name, then its arguments.
    std::vector<std::vector<std::string>> mounts() const;
    // How many times the mount table was listed (`mount` without arguments).
    size_t listings() const;

private:
    TempDir bin_, work_, exported_;
};

}  // namespace vidloom::testing
