#pragma once
// Standard base64 (RFC 4648, with padding).

#include <optional>
#include <string>
#include <string_view>

namespace vidloom::base64 {

std::string encode(std::string_view bytes);
// White space is skipped (some producers wrap long lines); any other character outside the alphabet, a misplaced
// "=" or a length that does not fit makes the text undecodable: nullopt.
std::optional<std::string> decode(std::string_view text);

}  // namespace vidloom::base64
