#pragma once
// The built single-page front-end: files by path, a folder's index.html, and
// the top-level index.html for every other path so client-side routes load
// the application when opened directly.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace vidloom::http {

class SpaStaticFiles {
public:
    explicit SpaStaticFiles(std::filesystem::path root);
    // GET and HEAD only (405 otherwise). No path ever leaves the root: "..",
    // encoded dots and links that point outside all fall back to index.html.
    // Text files go out gzip-compressed to browsers that accept it; names under
    // assets/ (content-hashed by the build) may be cached for a year,
    // everything else is checked again on each use.
    Response serve(const Request& request) const;
    const std::filesystem::path& root() const { return root_; }

private:
    struct Compressed {
        int64_t mtime_ns = 0;
        uint64_t size = 0;
        std::shared_ptr<const std::string> gzip;
    };
    std::optional<std::filesystem::path> lookup(const std::string& path) const;
    Response file_response(const std::filesystem::path& file, bool is_index, bool gzip) const;
    // The file's gzip form, made once per version of the file; nothing when it does not pay.
    std::shared_ptr<const std::string> compressed(const std::filesystem::path& file, int fd, int64_t mtime_ns,
                                                  uint64_t size) const;
    std::filesystem::path root_;
    mutable std::mutex cache_mutex_;
    mutable std::map<std::string, Compressed> cache_;
    mutable uint64_t cached_bytes_ = 0;
};

// The media type for a file name, by extension.
std::string media_type_for(const std::filesystem::path& file);

// Whether an Accept-Encoding header value admits gzip (a "gzip" or "*" coding whose q is not 0).
bool accepts_gzip(std::string_view accept_encoding);

// `data` in the gzip format.
std::string gzip_compress(std::string_view data);

}  // namespace vidloom::http
