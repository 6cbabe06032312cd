/*
 * Byte-level string helpers used throughout the backend: trimming, ASCII-only case handling, slash
 * stripping, percent coding and a comparison of secrets. Bytes at or above 0x80 always pass
 * through unchanged, so UTF-8 text survives every function here. starts_with_icase builds on
 * iequals, and strip_slashes on rstrip_slashes; the rest stand alone.
 */
#include "core/text.h"

#include <cctype>

namespace vidloom::text {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Only A–Z is lowered, independent of the current locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // A length mismatch returns at once, before any byte is compared.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string rstrip_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return rstrip_slashes(s);
}

std::string parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    // A path whose only slash is at the front, such as "/a", gives "" just as a path with no slash
    // does; "a/b/c" gives "a/b".
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A "%" needs two following bytes that are both hex digits; "%4" at the end or "%zz" is
        // copied as it is, so "%41" becomes "A" but "%4" stays "%4".
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string percent_encode(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Letters, digits and "-_.~" are kept; every other byte, including each byte of a UTF-8
        // sequence, is escaped in upper-case hex, so a space becomes "%20".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // The length is not secret; the contents are compared without an early exit.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

}  // namespace vidloom::text
