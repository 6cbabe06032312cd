#include "core/version.h"

namespace vidloom {

// In a file the build writes, so that a new commit compiles that file alone.
extern const char* const BUILD_COMMIT_SUFFIX;

std::string build_version() { return std::string(VIDLOOM_VERSION) + BUILD_COMMIT_SUFFIX; }

}  // namespace vidloom
