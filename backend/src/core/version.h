#pragma once
// Which build this is.

#include <string>

namespace vidloom {

// "MAJOR.MINOR.PATCH" of the project, followed by "+g<short commit>" when the build was made from a git checkout.
std::string build_version();

}  // namespace vidloom
