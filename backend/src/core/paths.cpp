#include "core/paths.h"

#include <algorithm>

namespace vidloom::paths {

bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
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

}  // namespace vidloom::paths
