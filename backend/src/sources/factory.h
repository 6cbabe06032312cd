#pragma once
// Turns catalogue rows into adapters. Every call builds a new adapter.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>

#include "catalogue/models.h"
#include "sources/source.h"

namespace vidloom::sources {

// The row's config text as a JSON object; absent, empty or invalid text (and
// JSON that is not an object) gives an empty object.
nlohmann::json source_config(const catalogue::Source& row);
// A flag counts as set when it is true, a non-zero number or a non-empty text.
bool cfg_flag(const nlohmann::json& cfg, const char* key);
// A text setting of config, empty when absent or not a text.
std::string cfg_text(const nlohmann::json& cfg, const char* key);

class MountLocks;

// What adapters need of the server beyond their row.
struct SourceEnvironment {
    std::filesystem::path data_dir;           // SFTP records the host keys it has seen in DATA_DIR/sftp_known_hosts
    std::filesystem::path mount_root;         // where NFS exports are mounted: "mounts" in the data directory
    std::shared_ptr<MountLocks> mount_locks;  // shared by every NFS adapter of the server
};

std::unique_ptr<FileSource> build_source(const catalogue::Source& row, const SourceEnvironment& environment = {});
std::unique_ptr<LibrarySource> build_library(const catalogue::Source& row);

}  // namespace vidloom::sources
