#pragma once
// A server reached over FTP, plain or with explicit TLS (AUTH TLS). One control connection per adapter stays
// open between operations, probed with NOOP before each use and replaced when the server dropped it; each read
// position that does not continue the last one opens a new data connection with REST, so a player jumping about
// in a film costs no skipped bytes. Files have no local path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source.h"

namespace vidloom::sources {

struct FtpOptions {
    std::string host{};
    std::string root{};      // outer "/" do not matter
    std::string username{};  // empty: "anonymous"
    std::string password{};  // empty: "anonymous@"
    int port = 21;           // 0: 21
    bool tls = false;        // explicit FTPS: AUTH TLS, then protected data connections
    // Connecting, every reply, and every wait for the next bytes of a data connection.
    std::chrono::milliseconds timeout{30000};
    // How long the closing reply of a transfer a reader left early is awaited before the control connection is
    // given up and replaced.
    std::chrono::milliseconds settle_timeout{5000};
};

// One entry of a directory listing.
struct FtpListed {
    std::string name;
    bool is_dir = false;
    int64_t size = 0;
};
// A line of an MLSD answer ("type=file;size=10; name"); nullopt for "." and ".." and lines without facts.
std::optional<FtpListed> parse_mlsd_line(std::string_view line);
// A line of a Unix long listing (LIST): nine fields, the name keeping its inner spaces; nullopt for headers
// ("total 12"), "." and "..".
std::optional<FtpListed> parse_list_line(std::string_view line);

// One level of a directory: paths below the source root.
using FtpEntry = ListedEntry;

class FtpSource : public FileSource {
public:
    // Connects nothing yet. Throws PermissionError for a root that could climb (join_below_root), SourceError for
    // settings that would put a line break on the control connection.
    explicit FtpSource(FtpOptions options);
    ~FtpSource() override;

    std::vector<SkippedFolder> iter_files(const FileVisitor& visit) override;
    // The stream keeps what it reads through open after the adapter is gone.
    std::unique_ptr<ByteStream> open(const std::string& rel_path) override;
    int64_t size(const std::string& rel_path) override;
    std::string test() override;
    // The names of the entries beside rel_path that are not folders; empty when the folder cannot be listed.
    std::vector<std::string> siblings(const std::string& rel_path) override;

    // The path on the server: "/", the root, then rel_path (join_below_root). Refuses line breaks and paths that
    // could leave the root (PermissionError).
    std::string abs(const std::string& rel_path) const;
    // One directory level, MLSD first and LIST when the server has no MLSD.
    std::vector<FtpEntry> list(const std::string& rel_path);
    // The settings in force: defaults filled in ("anonymous", port 21).
    const FtpOptions& options() const;

    struct Shared;  // settings, the lock and the idle control connection; readers hold it too

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vidloom::sources
