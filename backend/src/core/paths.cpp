/*
 * Checks and builds paths that must stay under a source's root, and totals the bytes of the files
 * below a path.
 */
#include "core/paths.h"

#include <algorithm>

namespace vidloom::paths {

bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    // Walks the root's segments in step with the path's, so the path may run longer; for
    // /media/films2 against /media/films, "films2" differs from "films" and the answer is false.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<std::string> join_inside(std::string_view root, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    if (relative.starts_with('/') || relative.starts_with('\\')) return std::nullopt;
    // ".." between separators of either kind.
    for (size_t start = 0; start <= relative.size();) {
        const size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        if (relative.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    std::string joined(root);
    // Splits on "/" only, keeping backslashes inside names; root "/m/" and "a//./b" give "/m/a/b".
    for (size_t start = 0; start <= relative.size();) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!joined.empty() && !joined.ends_with('/')) joined += '/';
        joined += part;
    }
    return joined;
}

uint64_t disk_usage(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A link at `path` itself is not followed, so it counts as 0.
    const auto status = fs::symlink_status(path, ec);
    if (ec) return 0;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : size;
    }
    if (!fs::is_directory(status)) return 0;
    uint64_t total = 0;
    // An iteration error ends the walk, keeping the sum so far.
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // `is_regular_file` follows links, so links are skipped to keep their targets out of the
        // sum.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto size = it->file_size(entry_ec);
        if (!entry_ec) total += size;
    }
    return total;
}

}  // namespace vidloom::paths
