#pragma once
// A cloud drive as users see it: a mount on the bridge plus the WebDAV sources that read the bridge's export of
// that mount. The two are paired by path only (no mount id is stored on a source), so these rules decide which
// sources belong to which mount; they also turn a drive's name into its mount path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/models.h"

namespace vidloom::clouds {

// The name trimmed and lower-cased, every run of characters other than ASCII letters and digits made one "-",
// with no "-" at either end; "drive" when nothing is left. "My Google Drive!" gives "my-google-drive".
std::string slug(std::string_view name);

// The driver field values to send: entries whose value is neither "" nor null, and "root_folder_id" always
// (empty when the user gave none).
nlohmann::json drive_addition(const nlohmann::json& fields);

// The subfolder as a clean relative path ("/Movies/" → "Movies", "a//b" → "a/b"), or nullopt when it would leave
// the drive or is not a path at all: a "." or ".." segment, a backslash, or a control character.
std::optional<std::string> clean_subfolder(std::string_view subfolder);

// The source path of a drive: the mount path without its leading "/", then "/" and the subfolder when one is given.
std::string drive_source_path(std::string_view mount_path, std::string_view clean_subfolder);

// Whether a source reads the bridge's WebDAV export at `dav_url` (trailing "/" aside). Only such sources belong to
// drives: a WebDAV source on the user's own NAS is never paired with, nor removed with, a mount.
bool reads_bridge(const catalogue::Source& source, std::string_view dav_url);

// One entry of the drive list per mount, in the bridge's order: {"mount_id", "mount_path", "driver", "status",
// "source_id", "source_name"}. A mount pairs with the bridge source whose path equals the mount path (outer "/"
// removed); when several do, the one with the highest id. A source with a subfolder does not pair.
nlohmann::ordered_json pair_drives(const nlohmann::json& mounts, const std::vector<catalogue::Source>& sources,
                                   std::string_view dav_url);

// The bridge sources that live inside the mount whose path (outer "/" removed) is `mount_path`: the drive's own
// source and those of its subfolders. An empty mount path matches nothing.
std::vector<int64_t> sources_of_mount(std::string_view mount_path, const std::vector<catalogue::Source>& sources,
                                      std::string_view dav_url);

}  // namespace vidloom::clouds
