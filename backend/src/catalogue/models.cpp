/*
 * Gives the part of rel_path after its last slash, or all of it without one.
 */
#include "catalogue/models.h"

namespace vidloom::catalogue {

std::string MediaItem::filename() const {
    const size_t slash = rel_path.rfind('/');
    return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

}  // namespace vidloom::catalogue
