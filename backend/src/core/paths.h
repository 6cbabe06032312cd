#pragma once
// File-system path helpers, and the one rule for paths inside a source's root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vidloom::paths {

// Whether `path` is `root` or lies below it, compared by whole segments (so
// /media/films2 is not inside /media/films). Both should be canonical.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// `relative` joined below `root` with "/", its empty and "." parts left out; `root` itself when nothing is left,
// `relative` alone when the root is empty. No "/" is doubled where a root ends in one.
//
// nullopt when `relative` could name something outside the root on any of the systems a source may sit on: a
// ".." part, parts being separated by "/" or "\" ("a/..\x" climbs on a Windows share); an absolute path, in
// either form ("/etc", "\\server\share", "\x"); a NUL byte, which would cut the path short in every C call.
// Other backslashes stay as they are: on most servers they are ordinary characters of a name.
std::optional<std::string> join_inside(std::string_view root, std::string_view relative);

// The bytes the regular files at and below `path` take, links not followed; 0 for a path that is not there. What
// cannot be read is left out.
uint64_t disk_usage(const std::filesystem::path& path);

}  // namespace vidloom::paths
