#pragma once
// File-system path helpers.

#include <filesystem>

namespace vidloom::paths {

// Whether `path` is `root` or lies below it, compared by whole segments (so
// /media/films2 is not inside /media/films). Both should be canonical.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vidloom::paths
