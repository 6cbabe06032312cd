/*
 * Holds the helpers the source adapters share: the table of cloud drives, parsing of kind words,
 * the root-confined path join, the naming of error types and the depth-first folder walk. Adapters
 * hand walk_tree a per-protocol folder lister and get back the folders they could not list. The
 * base FileSource defaults cover adapters with no local paths or sibling listing.
 */
#include "sources/source.h"

#include <algorithm>

#include "core/paths.h"
#include "core/text.h"

namespace vidloom::sources {

// Each row is an id, a display name and the ways it can be reached, written with "|" between them.
const std::vector<CloudDrive> CLOUD_DRIVES = {
    {"google_drive", "Google Drive", "alist|rclone"},
    {"onedrive", "OneDrive", "alist|rclone"},
    {"dropbox", "Dropbox", "alist|rclone"},
    {"box", "Box", "rclone"},
    {"pcloud", "pCloud", "rclone"},
    {"mega", "MEGA", "rclone"},
    {"yandex", "Yandex Disk", "rclone"},
    {"s3", "S3 / compatible", "rclone"},
    {"nextcloud", "Nextcloud / ownCloud", "native webdav"},
    {"aliyun", "阿里云盘 Aliyun Drive", "alist"},
    {"115", "115 网盘", "alist"},
    {"123", "123 云盘", "alist"},
    {"quark", "夸克网盘 Quark", "alist"},
    {"baidu", "百度网盘 Baidu", "alist"},
    {"189", "天翼云盘 189", "alist"},
    {"thunder", "迅雷云盘 Thunder", "alist"},
};

// The match is exact and case-sensitive: "SMB" or "WebDav" give nullopt.
std::optional<SourceKind> parse_kind(std::string_view word) {
    static const std::pair<std::string_view, SourceKind> words[] = {
        {"local", SourceKind::Local},   {"smb", SourceKind::Smb},           {"nfs", SourceKind::Nfs},
        {"ftp", SourceKind::Ftp},       {"ftps", SourceKind::Ftps},         {"sftp", SourceKind::Sftp},
        {"webdav", SourceKind::WebDav}, {"jellyfin", SourceKind::Jellyfin}, {"emby", SourceKind::Emby},
        {"plex", SourceKind::Plex},
    };
    for (const auto& [name, kind] : words)
        if (name == word) return kind;
    return std::nullopt;
}

bool is_library_kind(SourceKind kind) {
    return kind == SourceKind::Jellyfin || kind == SourceKind::Emby || kind == SourceKind::Plex;
}

bool is_library_kind(std::string_view kind) {
    const auto parsed = parse_kind(kind);
    // An unknown word is never a library kind.
    return parsed && is_library_kind(*parsed);
}

std::string join_below_root(std::string_view root, std::string_view rel_path) {
    // A nullopt from join_inside means the path could climb out of root; that becomes the shared
    // ESCAPES_ROOT refusal.
    auto joined = paths::join_inside(root, text::strip_slashes(rel_path));
    if (!joined) throw PermissionError(ESCAPES_ROOT);
    return std::move(*joined);
}

std::string error_type_name(const std::exception& e) {
    // FileMissing derives from IoError, so it is named "IoError"; any other Error subclass,
    // SmbConnectError included, falls through to "Error".
    if (dynamic_cast<const IoError*>(&e)) return "IoError";
    if (dynamic_cast<const PermissionError*>(&e)) return "PermissionError";
    if (dynamic_cast<const SourceError*>(&e)) return "SourceError";
    return "Error";
}

std::vector<SkippedFolder> walk_tree(const FolderLister& list_folder, const FileVisitor& visit) {
    std::vector<SkippedFolder> skipped;
    // Used as a stack: pop_back takes the last pushed folder, so the walk goes depth first.
    std::vector<std::string> pending = {""};
    bool root = true;
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        std::vector<ListedEntry> entries;
        if (root) {
            // An unreachable root fails the walk: it is never an empty source.
            entries = list_folder(dir);
            root = false;
        } else {
            try {
                // Only Error is caught; any other exception from a lister below the root still
                // ends the walk.
                entries = list_folder(dir);
            } catch (const Error& e) {
                skipped.push_back({dir, e.what()});
                continue;
            }
        }
        for (auto& entry : entries) {
            if (entry.is_dir) {
                pending.push_back(std::move(entry.rel_path));
            } else {
                // Files are visited as their folder is read, before any sub-folder is listed.
                visit(RemoteFile{entry.rel_path, entry.size});
            }
        }
    }
    return skipped;
}

std::optional<std::string> FileSource::local_path(const std::string&) { return std::nullopt; }

std::vector<std::string> FileSource::siblings(const std::string&) { return {}; }

}  // namespace vidloom::sources
