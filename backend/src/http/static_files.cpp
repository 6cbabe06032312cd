#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/paths.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace vidloom::http {

namespace {

const std::map<std::string, std::string> MEDIA_TYPES = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".vtt", "text/vtt; charset=utf-8"},
};

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::string media_type_for(const fs::path& file) {
    auto it = MEDIA_TYPES.find(text::lower(file.extension().string()));
    return it == MEDIA_TYPES.end() ? "application/octet-stream" : it->second;
}

SpaStaticFiles::SpaStaticFiles(fs::path root) {
    std::error_code ec;
    root_ = fs::canonical(root, ec);
    if (ec) root_ = fs::absolute(root).lexically_normal();
}

std::optional<fs::path> SpaStaticFiles::lookup(const std::string& path) const {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // The engine has already percent-decoded the path; decoding is not
    // repeated here, so "%252e" stays a literal name.
    std::string rel = path;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    std::error_code ec;
    const fs::path candidate = fs::weakly_canonical(root_ / rel, ec);
    if (ec || !paths::within(candidate, root_)) return std::nullopt;
    if (fs::is_directory(candidate, ec)) {
        const fs::path index = candidate / "index.html";
        if (is_regular(index) && paths::within(fs::canonical(index, ec), root_)) return index;
        return std::nullopt;
    }
    if (is_regular(candidate)) return candidate;
    return std::nullopt;
}

Response SpaStaticFiles::file_response(const fs::path& file, bool is_index) const {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error(404, "Not Found");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error(404, "Not Found");
    Response r;
    r.headers.set("Content-Type", media_type_for(file));
    // Build tools put content-hashed names under assets/; those never change.
    const std::string rel = file.lexically_relative(root_).generic_string();
    if (!is_index && rel.rfind("assets/", 0) == 0) {
        r.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    } else {
        r.headers.set("Cache-Control", "no-cache");
    }
    r.body = FileRegion::owning(std::move(fd), 0, static_cast<uint64_t>(st.st_size));
    return r;
}

Response SpaStaticFiles::serve(const Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") {
        Response r = Response::text(405, "Method Not Allowed");
        r.headers.set("Allow", "GET, HEAD");
        return r;
    }
    if (auto file = lookup(request.path)) return file_response(*file, file->filename() == "index.html");
    const fs::path index = root_ / "index.html";
    if (!is_regular(index)) throw Error(404, "Not Found");
    return file_response(index, true);
}

}  // namespace vidloom::http
