#pragma once
// The contracts every media source follows: file trees (FileSource, read by
// byte streams) and media-server catalogues (LibrarySource), the source
// kinds, and the errors callers rely on.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_stream.h"
#include "core/error.h"

namespace vidloom::sources {

// The source could not be reached, the file is absent, or the server refused.
class IoError : public Error {
public:
    explicit IoError(const std::string& message) : Error(ErrorKind::Unavailable, message) {}

protected:
    IoError(ErrorKind kind, const std::string& message) : Error(kind, message) {}
};

// The source answered, and the file is not there (deleted, renamed, never there): the client's to know, not an
// outage. Still an I/O error to callers that treat every failed read alike.
class FileMissing : public IoError {
public:
    explicit FileMissing(const std::string& message) : IoError(ErrorKind::NotFound, message) {}
};

// A path would leave the source's root.
class PermissionError : public Error {
public:
    explicit PermissionError(const std::string& message) : Error(ErrorKind::Forbidden, message) {}
};

// What users are told of a path that would leave the source's root, whichever adapter refused it.
inline constexpr const char* ESCAPES_ROOT = "path escapes source root";

// `rel_path`, its outer "/" removed, joined below `root` by the one rule of paths inside a source
// (paths::join_inside): empty and "." parts go; a path that could leave the root throws
// PermissionError(ESCAPES_ROOT).
std::string join_below_root(std::string_view root, std::string_view rel_path);

// The source's settings cannot make an adapter (unknown kind and the like).
class SourceError : public Error {
public:
    explicit SourceError(const std::string& message) : Error(ErrorKind::InvalidInput, message) {}
};

// The name of an error's type, shown when its message is empty.
std::string error_type_name(const std::exception& e);

bool is_library_kind(std::string_view kind);

// The kinds of source, as the code tells them apart; rows and request bodies
// carry them as words, read with parse_kind where they come in.
enum class SourceKind { Local, Smb, Nfs, Ftp, Ftps, Sftp, WebDav, Jellyfin, Emby, Plex };
std::optional<SourceKind> parse_kind(std::string_view word);
bool is_library_kind(SourceKind kind);

struct CloudDrive {
    const char* id;
    const char* name;
    const char* via;
};
extern const std::vector<CloudDrive> CLOUD_DRIVES;

struct RemoteFile {
    std::string rel_path;  // below the root, "/"-separated, no leading "/"
    int64_t size = 0;
};

// Streams are the core's: the HTTP client returns them too.
using ByteStream = core::ByteStream;

using FileVisitor = std::function<void(const RemoteFile&)>;

// A folder below the root that a walk could not list: permissions, a name
// longer than the system allows, a time-out or a dropped connection. Its
// files are unknown, not absent.
struct SkippedFolder {
    std::string rel_path;  // below the root, like RemoteFile::rel_path
    std::string reason;
};

// One entry of a folder listing, as the remote adapters read it.
struct ListedEntry {
    std::string rel_path;  // below the root, like RemoteFile::rel_path
    bool is_dir = false;
    int64_t size = 0;
};

// Lists one folder below the root ("" is the root itself); throws an Error when it cannot.
using FolderLister = std::function<std::vector<ListedEntry>(const std::string& rel_dir)>;

// The walk the remote adapters share, depth first from the root. The root's listing failing fails the walk
// (its error propagates, before anything was visited); a folder below it that fails is returned with the
// error's message and left out. Each listed folder's files are visited before any of its sub-folders is
// entered, the last listed sub-folder first. Rules of one protocol (entries left out, folders refused) belong
// in its list_folder.
std::vector<SkippedFolder> walk_tree(const FolderLister& list_folder, const FileVisitor& visit);

class FileSource {
public:
    virtual ~FileSource() = default;
    // Calls visit for each file below the root, at any depth. Throws before
    // visiting anything when the root itself cannot be listed, so an empty
    // walk always means an empty source. Folders below the root that could
    // not be listed are returned, never passed over as if they were empty.
    virtual std::vector<SkippedFolder> iter_files(const FileVisitor& visit) = 0;
    virtual std::unique_ptr<ByteStream> open(const std::string& rel_path) = 0;
    virtual int64_t size(const std::string& rel_path) = 0;
    // The file's path on this machine, when it has one.
    virtual std::optional<std::string> local_path(const std::string& rel_path);
    // A short status text, or throws with the message the user sees.
    virtual std::string test() = 0;
    // Names of the entries beside rel_path.
    virtual std::vector<std::string> siblings(const std::string& rel_path);
};

struct LibraryItem {
    std::string external_id;
    std::string title;
    std::string media_type;  // "episode" or "movie"
    std::string stream_url;
    std::string container;
    int64_t size = 0;
    std::optional<int64_t> year;
    std::optional<int64_t> season;
    std::optional<int64_t> episode;
    std::string show_title;
    std::string overview;
    std::string poster_url;
    double duration = 0.0;
};

using LibraryVisitor = std::function<void(const LibraryItem&)>;

class LibrarySource {
public:
    virtual ~LibrarySource() = default;
    virtual void iter_items(const LibraryVisitor& visit) = 0;
    virtual std::string test() = 0;
};

}  // namespace vidloom::sources
