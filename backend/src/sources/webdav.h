#pragma once
// A WebDAV server over HTTP or HTTPS: NAS boxes, Nextcloud, and cloud drives that a bridge (OpenList, rclone)
// exports as WebDAV. Folders are listed with PROPFIND, files read with byte ranges.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/source.h"

namespace vidloom::http {
class Client;
}

namespace vidloom::sources {

struct WebDavOptions {
    std::string base_url{};  // "https://nas:5006/dav"
    std::string root{};      // folder below the base URL, "/"s around it ignored
    std::string username{};  // empty: no authentication
    std::string password{};
    bool verify = true;  // TLS certificates checked
    std::chrono::milliseconds timeout{30000};
    // A folder listing longer than this fails instead of filling memory: a server that never ends its
    // listing is cut off, and no real folder of films holds this many entries.
    size_t max_listing_entries = 250'000;
};

// One entry of a folder listing.
using DavEntry = ListedEntry;

class WebDavSource : public FileSource {
public:
    // Builds the HTTP client; sends nothing.
    explicit WebDavSource(WebDavOptions options);
    ~WebDavSource() override;

    std::vector<SkippedFolder> iter_files(const FileVisitor& visit) override;
    std::unique_ptr<ByteStream> open(const std::string& rel_path) override;
    int64_t size(const std::string& rel_path) override;
    std::string test() override;
    std::vector<std::string> siblings(const std::string& rel_path) override;

    // The file's URL: base URL, root and path, each byte outside RFC 3986's unreserved set (and "/")
    // percent-encoded.
    std::string url(const std::string& rel_path) const;
    // The path below the root that a listing's href (absolute URL or absolute path) names.
    std::string rel_from_href(std::string_view href) const;
    // The entries of one folder (Depth 1), the folder itself left out, in the server's order. Throws IoError
    // when the server cannot be reached or refuses, and when the answer is not a listing.
    std::vector<DavEntry> propfind(const std::string& rel_path);

private:
    std::string path_of(const std::string& rel_path) const;  // the URL's part after the base URL
    std::string base_url_;
    std::string base_path_;  // the base URL's path, decoded, without trailing "/"
    std::string root_;
    size_t max_listing_entries_;
    std::shared_ptr<http::Client> client_;
};

}  // namespace vidloom::sources
