/*
 * Serves a single-page app's built files from one root directory. lookup maps an already decoded
 * request path to a regular file inside the root, and serve falls back to the root's index.html
 * when nothing matches. file_response picks the media type from the extension and a caching policy
 * from the file's place under the root. Text-like files, when the client accepts gzip and sent no
 * Range, go through compressed, which keeps gzip copies in a size-bounded cache shared by all
 * requests under cache_mutex_; other files are sent as a region of the open descriptor.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "core/paths.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace vidloom::http {

namespace {

// Keys are lowercase extensions with their dot; media_type_for lowercases before matching, so
// ".PNG" finds image/png.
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

// Compressing pays for text; pictures and fonts are compressed already.
bool compressible(const std::string& media_type) {
    // rfind at position 0 is a prefix test, so "text/html; charset=utf-8" and every other text/
    // type qualify.
    return media_type.rfind("text/", 0) == 0 || media_type.rfind("application/json", 0) == 0 ||
           media_type == "image/svg+xml" || media_type == "application/manifest+json" ||
           media_type == "application/wasm";
}

// Below this a compressed answer saves less than its headers cost.
constexpr uint64_t MIN_COMPRESSED_SIZE = 1024;
// Files above this are sent as they are, and the cache of compressed files stays within CACHE_LIMIT.
constexpr uint64_t MAX_COMPRESSED_SIZE = 8 * 1024 * 1024;
constexpr uint64_t CACHE_LIMIT = 64 * 1024 * 1024;

// Strips only spaces and tabs; an all-blank view comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The error_code overload makes a missing or unreadable path false instead of throwing.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// Splits the header on commas and each item on semicolons; gzip, x-gzip or * counts unless its q
// value is zero or less. For example "br, gzip;q=0, *;q=0.5" refuses gzip but is still accepted
// through "*". An empty header gives false.
bool accepts_gzip(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const size_t comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
        const size_t semi = item.find(';');
        const std::string coding = text::lower(trim(item.substr(0, semi)));
        if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
        bool refused = false;
        for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1); !params.empty();) {
            const size_t next = params.find(';');
            const std::string_view param = trim(params.substr(0, next));
            params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                const std::string value(trim(param.substr(2)));
                // strtod yields 0 for an unparsable value, so "q=abc" counts as refused; a later q
                // parameter overrides an earlier one.
                refused = std::strtod(value.c_str(), nullptr) <= 0.0;
            }
        }
        if (!refused) return true;
    }
    return false;
}

std::string gzip_compress(std::string_view data) {
    z_stream z{};
    // 15 window bits + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip");
    // deflateBound sizes the buffer so a single deflate call with Z_FINISH can finish the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    // Shrinks the buffer to the bytes actually written.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("gzip failed");
    return out;
}

std::string media_type_for(const fs::path& file) {
    auto it = MEDIA_TYPES.find(text::lower(file.extension().string()));
    return it == MEDIA_TYPES.end() ? "application/octet-stream" : it->second;
}

// canonical fails when the root does not exist; the normalized absolute path still gives later
// containment checks a fixed base.
SpaStaticFiles::SpaStaticFiles(fs::path root) {
    std::error_code ec;
    root_ = fs::canonical(root, ec);
    if (ec) root_ = fs::absolute(root).lexically_normal();
}

// Leading slashes are stripped so root_ / rel appends to the root rather than replacing it with an
// absolute path.
std::optional<fs::path> SpaStaticFiles::lookup(const std::string& path) const {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // The engine has already percent-decoded the path; decoding is not
    // repeated here, so "%252e" stays a literal name.
    std::string rel = path;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    std::error_code ec;
    const fs::path candidate = fs::weakly_canonical(root_ / rel, ec);
    // weakly_canonical resolves ".." and symlinks in the existing part, so "../x" or a link
    // pointing out of the root is refused.
    if (ec || !paths::within(candidate, root_)) return std::nullopt;
    if (fs::is_directory(candidate, ec)) {
        const fs::path index = candidate / "index.html";
        // index.html is checked again because it may itself be a symlink leading out of the root;
        // a directory without one gives nullopt, and serve then falls back.
        if (is_regular(index) && paths::within(fs::canonical(index, ec), root_)) return index;
        return std::nullopt;
    }
    if (is_regular(candidate)) return candidate;
    return std::nullopt;
}

// Returns null when the size is outside 1 KiB to 8 MiB, the read comes up short or gzip does not
// shrink the file; the caller then sends the file plain. A cached entry counts only while its
// mtime and size still match.
std::shared_ptr<const std::string> SpaStaticFiles::compressed(const fs::path& file, int fd, int64_t mtime_ns,
                                                              uint64_t size) const {
    if (size < MIN_COMPRESSED_SIZE || size > MAX_COMPRESSED_SIZE) return nullptr;
    const std::string key = file.string();
    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end() && it->second.mtime_ns == mtime_ns && it->second.size == size) return it->second.gzip;
    }
    // Compressed outside the lock: two first requests may both do it, and the last one is kept.
    std::string plain(size, '\0');
    // pread at offset 0 reads without moving the descriptor's offset; a short read, such as from a
    // file that shrank meanwhile, skips compression.
    if (::pread(fd, plain.data(), plain.size(), 0) != static_cast<ssize_t>(plain.size())) return nullptr;
    auto gzip = std::make_shared<const std::string>(gzip_compress(plain));
    if (gzip->size() >= size) gzip = nullptr;  // nothing gained: send the file as it is
    std::lock_guard lock(cache_mutex_);
    // A null result is stored as well, so later requests for an unchanged file return null from
    // the cache without compressing again.
    auto& entry = cache_[key];
    // The replaced entry's bytes come off first so they are not counted twice. Example: 60 MiB
    // cached, old entry 2 MiB, new result 7 MiB: 58 + 7 = 65 MiB is over the limit, so the entry
    // is dropped.
    cached_bytes_ -= entry.gzip ? entry.gzip->size() : 0;
    if (gzip && cached_bytes_ + gzip->size() > CACHE_LIMIT) {
        cache_.erase(key);
        return gzip;  // served, not kept
    }
    entry = Compressed{mtime_ns, size, gzip};
    cached_bytes_ += gzip ? gzip->size() : 0;
    return gzip;
}

Response SpaStaticFiles::file_response(const fs::path& file, bool is_index, bool gzip) const {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error(404, "Not Found");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error(404, "Not Found");
    Response r;
    const std::string media_type = media_type_for(file);
    r.headers.set("Content-Type", media_type);
    // Build tools put content-hashed names under assets/; those never change.
    const std::string rel = file.lexically_relative(root_).generic_string();
    // Only non-index files under assets/ get a year-long immutable lifetime; everything else must
    // be revalidated.
    if (!is_index && rel.rfind("assets/", 0) == 0) {
        r.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    } else {
        r.headers.set("Cache-Control", "no-cache");
    }
    if (compressible(media_type)) {
        // Caches keep the two forms apart.
        r.headers.set("Vary", "Accept-Encoding");
        // Seconds and nanoseconds combine into one stamp, so a rewrite within the same second
        // still misses the cache.
        const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (gzip) {
            if (auto body = compressed(file, fd.get(), mtime_ns, static_cast<uint64_t>(st.st_size))) {
                r.headers.set("Content-Encoding", "gzip");
                // The cached string is copied into the body, so the shared cache entry stays
                // unchanged.
                r.body = std::string(*body);
                return r;
            }
        }
    }
    // Ownership of the descriptor moves into the body, which covers the whole file from offset 0.
    r.body = FileRegion::owning(std::move(fd), 0, static_cast<uint64_t>(st.st_size));
    return r;
}

Response SpaStaticFiles::serve(const Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") {
        Response r = Response::text(405, "Method Not Allowed");
        r.headers.set("Allow", "GET, HEAD");
        return r;
    }
    // A range names bytes of the file itself, so it is answered from the file as it is.
    const bool gzip = !request.headers.has("Range") && accepts_gzip(request.headers.value("Accept-Encoding"));
    // Any file named index.html, not just the root one, counts as an index and gets no-cache.
    if (auto file = lookup(request.path)) return file_response(*file, file->filename() == "index.html", gzip);
    // Paths that match nothing get the root index.html, so the app can handle its own routes.
    const fs::path index = root_ / "index.html";
    if (!is_regular(index)) throw Error(404, "Not Found");
    return file_response(index, true, gzip);
}

}  // namespace vidloom::http
