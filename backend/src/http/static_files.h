#pragma once
// The built single-page front-end: files by path, a folder's index.html, and
// the top-level index.html for every other path so client-side routes load
// the application when opened directly.

#include <filesystem>
#include <optional>

#include "http/http.h"

namespace vidloom::http {

class SpaStaticFiles {
public:
    explicit SpaStaticFiles(std::filesystem::path root);
    // GET and HEAD only (405 otherwise). No path ever leaves the root: "..",
    // encoded dots and links that point outside all fall back to index.html.
    Response serve(const Request& request) const;
    const std::filesystem::path& root() const { return root_; }

private:
    std::optional<std::filesystem::path> lookup(const std::string& path) const;
    Response file_response(const std::filesystem::path& file, bool is_index) const;
    std::filesystem::path root_;
};

// The media type for a file name, by extension.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace vidloom::http
