#include "core/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace vidloom::unicode {

namespace {

// The C library's UTF-8 locale carries the whole Unicode case table; it is opened once and never changes, so
// every thread can use it. Without it (a stripped system) only ASCII letters are folded.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// Decodes one code point at text[i]; its byte length in `length`, 0 when the bytes there are not valid UTF-8
// (truncated, overlong, a surrogate or beyond U+10FFFF).
char32_t decode(std::string_view text, size_t i, size_t& length) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    length = 0;
    size_t count;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        count = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + count > text.size()) return 0;
    for (size_t k = 1; k < count; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    length = count;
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

}  // namespace

std::string lower(std::string_view text) {
    const locale_t locale = utf8_locale();
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {  // the common case, without a table lookup
            out += (lead >= 'A' && lead <= 'Z') ? static_cast<char>(lead + ('a' - 'A')) : static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        const char32_t cp = decode(text, i, length);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        char32_t folded = cp;
        if (locale) {
            const wint_t mapped = towlower_l(static_cast<wint_t>(cp), locale);
            // Only a mapping to another valid code point is taken.
            if (mapped <= 0x10FFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF)) folded = static_cast<char32_t>(mapped);
        }
        encode(folded, out);
        i += length;
    }
    return out;
}

}  // namespace vidloom::unicode
