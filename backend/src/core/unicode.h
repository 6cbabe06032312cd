#pragma once
// Case folding of whole Unicode texts, for comparisons that users expect to ignore letter case in any script
// ("Élan" and "élan", "ΑΘΗΝΑ" and "αθηνα").

#include <string>
#include <string_view>

namespace vidloom::unicode {

// The UTF-8 text with every code point mapped to its lower-case form (Unicode's simple one-to-one mapping).
// Bytes that are not valid UTF-8 are kept as they are, so no text is ever lost or refused.
std::string lower(std::string_view text);

}  // namespace vidloom::unicode
