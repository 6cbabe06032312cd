#include "core/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <iterator>
#include <utility>

namespace vidloom::unicode {

namespace {

// The C library's UTF-8 locale carries the whole Unicode case table; it is opened once and never changes, so
// every thread can use it. Without it (a stripped system) only ASCII letters are folded.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// The code point of the valid character of `length` bytes at text[at].
char32_t decode(std::string_view text, size_t at, size_t length) {
    static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[at]) & LEAD_BITS[length];
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return cp;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Where the text is left after `count` characters (its size when it holds fewer).
size_t skip_code_points(std::string_view text, size_t count) {
    size_t at = 0;
    for (; count > 0 && at < text.size(); --count) at += sequence_at(text, at).length;
    return at;
}

// The base letters of U+00C0..U+017F (Latin-1 Supplement letters and Latin Extended-A); nullptr where the code
// point is no letter with a diacritic (the signs of multiplication and division).
constexpr char32_t LATIN_FIRST = 0xC0;
constexpr const char* LATIN_BASE[] = {
    "a", "a", "a",  "a",  "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",   // U+00C0
    "d", "n", "o",  "o",  "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",  // U+00D0
    "a", "a", "a",  "a",  "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",   // U+00E0
    "d", "n", "o",  "o",  "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "y",   // U+00F0
    "a", "a", "a",  "a",  "a", "a", "c",  "c",     "c", "c", "c", "c", "c", "c", "d",  "d",   // U+0100
    "d", "d", "e",  "e",  "e", "e", "e",  "e",     "e", "e", "e", "e", "g", "g", "g",  "g",   // U+0110
    "g", "g", "g",  "g",  "h", "h", "h",  "h",     "i", "i", "i", "i", "i", "i", "i",  "i",   // U+0120
    "i", "i", "ij", "ij", "j", "j", "k",  "k",     "k", "l", "l", "l", "l", "l", "l",  "l",   // U+0130
    "l", "l", "l",  "n",  "n", "n", "n",  "n",     "n", "n", "n", "n", "o", "o", "o",  "o",   // U+0140
    "o", "o", "oe", "oe", "r", "r", "r",  "r",     "r", "r", "s", "s", "s", "s", "s",  "s",   // U+0150
    "s", "s", "t",  "t",  "t", "t", "t",  "t",     "u", "u", "u", "u", "u", "u", "u",  "u",   // U+0160
    "u", "u", "u",  "u",  "w", "w", "y",  "y",     "y", "z", "z", "z", "z", "z", "z",  "s",   // U+0170
};

bool is_combining_mark(char32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Letters with diacritics beyond the Latin table: Vietnamese horns, Romanian commas, Greek accents, Cyrillic yo.
constexpr std::pair<char32_t, const char*> OTHER_BASES[] = {
    {0x01A1, "o"},      {0x01B0, "u"},      {0x0219, "s"},      {0x021B, "t"},
    {0x0390, "\u03B9"}, {0x03AF, "\u03B9"}, {0x03CA, "\u03B9"}, {0x03AC, "\u03B1"},
    {0x03AD, "\u03B5"}, {0x03AE, "\u03B7"}, {0x03B0, "\u03C5"}, {0x03CB, "\u03C5"},
    {0x03CD, "\u03C5"}, {0x03CC, "\u03BF"}, {0x03CE, "\u03C9"}, {0x0451, "\u0435"},
};

// What a lower-case letter with a diacritic folds to, or nullptr when it stays as it is.
const char* base_letters(char32_t cp) {
    if (cp >= LATIN_FIRST && cp < LATIN_FIRST + std::size(LATIN_BASE)) return LATIN_BASE[cp - LATIN_FIRST];
    // Vietnamese letters with two marks, in runs of one base letter each.
    if (cp >= 0x1EA0 && cp <= 0x1EF9) {
        if (cp <= 0x1EB7) return "a";
        if (cp <= 0x1EC7) return "e";
        if (cp <= 0x1ECB) return "i";
        if (cp <= 0x1EE3) return "o";
        if (cp <= 0x1EF1) return "u";
        return "y";
    }
    for (const auto& [letter, base] : OTHER_BASES) {
        if (letter == cp) return base;
    }
    return nullptr;
}

}  // namespace

Sequence sequence_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {1, true};
    // The lead byte tells the length; the second byte's bounds shut out overlong forms (after E0 and F0),
    // surrogates (after ED) and points beyond U+10FFFF (after F4).
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};  // a continuation byte, C0, C1 or F5..FF
    }
    for (size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) return {k, false};
        const unsigned char next = byte(at + k);
        const bool fits = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!fits) return {k, false};
    }
    return {length, true};
}

size_t sequence_length(std::string_view text, size_t at) {
    const Sequence sequence = sequence_at(text, at);
    return sequence.valid ? sequence.length : 0;
}

bool is_valid(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const Sequence sequence = sequence_at(text, at);
        if (!sequence.valid) return false;
        at += sequence.length;
    }
    return true;
}

std::string repair(std::string_view text, Repair how) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Sequence sequence = sequence_at(text, at);
        if (sequence.valid) {
            out.append(text.substr(at, sequence.length));
            at += sequence.length;
        } else {
            out.append(REPLACEMENT_CHARACTER);
            at += how == Repair::EachSequence ? sequence.length : 1;
        }
    }
    return out;
}

size_t count_code_points(std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); at += sequence_at(text, at).length) ++count;
    return count;
}

std::string_view first_code_points(std::string_view text, size_t count) {
    return text.substr(0, skip_code_points(text, count));
}

std::string_view last_code_points(std::string_view text, size_t count) {
    const size_t total = count_code_points(text);
    return total <= count ? text : text.substr(skip_code_points(text, total - count));
}

std::string lower(std::string_view text) {
    const locale_t locale = utf8_locale();
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {  // the common case, without a table lookup
            out += (lead >= 'A' && lead <= 'Z') ? static_cast<char>(lead + ('a' - 'A')) : static_cast<char>(lead);
            ++at;
            continue;
        }
        const Sequence sequence = sequence_at(text, at);
        if (!sequence.valid) {
            out.append(text.substr(at, sequence.length));
            at += sequence.length;
            continue;
        }
        const char32_t cp = decode(text, at, sequence.length);
        char32_t folded = cp;
        if (locale) {
            const wint_t mapped = towlower_l(static_cast<wint_t>(cp), locale);
            // Only a mapping to another valid code point is taken.
            if (mapped <= 0x10FFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF)) folded = static_cast<char32_t>(mapped);
        }
        encode(folded, out);
        at += sequence.length;
    }
    return out;
}

}  // namespace vidloom::unicode

namespace vidloom::unicode {

std::string fold(std::string_view text) {
    const std::string lowered = lower(text);
    std::string out;
    out.reserve(lowered.size());
    for (size_t at = 0; at < lowered.size();) {
        const unsigned char lead = static_cast<unsigned char>(lowered[at]);
        if (lead < 0x80) {
            out += lowered[at++];
            continue;
        }
        const Sequence sequence = sequence_at(lowered, at);
        const std::string_view bytes = std::string_view(lowered).substr(at, sequence.length);
        at += sequence.length;
        if (!sequence.valid) {
            out.append(bytes);
            continue;
        }
        const char32_t cp = decode(bytes, 0, bytes.size());
        if (is_combining_mark(cp)) continue;
        const char* base = base_letters(cp);
        out.append(base ? std::string_view(base) : bytes);
    }
    return out;
}

}  // namespace vidloom::unicode
