#pragma once
// Small text helpers shared by the modules.

#include <string>
#include <string_view>

namespace vidloom::text {

std::string_view trim(std::string_view s);
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view s, std::string_view prefix);
// Removes every trailing "/".
std::string rstrip_slashes(std::string_view s);
// Without its leading and trailing "/".
std::string strip_slashes(std::string_view s);
// What comes before the last "/", or "" when there is none.
std::string parent_of(std::string_view path);
// Percent-decodes; "+" stays "+" unless plus_as_space.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
std::string percent_encode(std::string_view s);
// Equality that takes the same time whatever the contents (for secrets).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vidloom::text
