#pragma once
// UTF-8 in one place: reading it (what is valid, what a character is), repairing what is not, counting and cutting
// by characters, and case folding for comparisons that users expect to ignore letter case in any script ("Élan" and
// "élan", "ΑΘΗΝΑ" and "αθηνα").
//
// Valid means well-formed as Unicode defines it: no byte that cannot start a sequence, no sequence cut short, no
// overlong form, no surrogate (U+D800..U+DFFF) and nothing beyond U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vidloom::unicode {

// U+FFFD, which stands in for what could not be read.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// What the bytes at one place of a text hold: one valid character, or one broken sequence. A broken sequence is
// as long as its longest start that could still have become a character, and at least one byte, so "\xE2\x82A"
// reads as a broken "\xE2\x82" and then "A".
struct Sequence {
    size_t length = 0;
    bool valid = false;
};

// The sequence that starts at text[at] (at < text.size()).
Sequence sequence_at(std::string_view text, size_t at);

// The byte length of the valid character that starts at text[at], 0 when the bytes there are not one.
size_t sequence_length(std::string_view text, size_t at);

// Whether the whole text is valid UTF-8.
bool is_valid(std::string_view text);

// How many U+FFFD stand in for a broken sequence.
enum class Repair {
    // One per broken sequence as sequence_at reads it ("\xE2\x82" gives one): Unicode's advice, and what the JSON
    // library and most decoders do.
    EachSequence,
    // One per byte that starts no valid character ("\xE2\x82" gives two).
    EachByte,
};

// The text with its broken sequences replaced by U+FFFD; valid text comes back unchanged.
std::string repair(std::string_view text, Repair how = Repair::EachSequence);

// The characters of the text; each broken sequence counts as the one U+FFFD that repair() writes for it.
size_t count_code_points(std::string_view text);

// The first / the last `count` characters of the text, counted as count_code_points does; never half a character.
std::string_view first_code_points(std::string_view text, size_t count);
std::string_view last_code_points(std::string_view text, size_t count);

// The UTF-8 text with every code point mapped to its lower-case form (Unicode's simple one-to-one mapping).
// Bytes that are not valid UTF-8 are kept as they are, so no text is ever lost or refused.
std::string lower(std::string_view text);

// The text as a search compares it: lower case (as lower() gives it) with the marks that sit on letters taken
// away, so "Amélie", "AMELIE" and "amelie" fold alike, and so do "ÉTÉ" and "été". Combining marks are dropped
// (titles written in decomposed form, as some file systems store names); Latin letters with a diacritic become
// their base letter ("ø" is "o", "ł" is "l"), ligatures and "ß" their letters ("æ" is "ae", "ß" is "ss"); Greek
// vowels lose their accents and "ё" becomes "е". Other letters, digits and broken bytes stay as lower() leaves them.
std::string fold(std::string_view text);

}  // namespace vidloom::unicode
