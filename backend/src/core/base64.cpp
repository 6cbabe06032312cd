/*
 * Encodes every three bytes as four symbols from a 64-character alphabet, padding the last group
 * with "=". Decodes through a 256-entry reverse table built at compile time from the same
 * alphabet. Decoding gathers 6 bits per symbol and emits bytes at each fourth symbol.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace vidloom::base64 {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> table{};
    // -1 marks every byte outside the alphabet, "=" included; decode handles "=" before looking up
    // the table.
    for (auto& v : table) v = -1;
    for (size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> TABLE = make_table();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Output length is ceil(n/3)*4: 5 bytes give 8 symbols.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back(ALPHABET[n & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two symbols and "==" ("M" → "TQ=="); two leftover bytes give
        // three symbols and "=".
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int count = 0;    // symbols in the current quantum
    int padding = 0;  // "=" seen; only more "=" and white space may follow
    for (char c : text) {
        if (is_space(c)) continue;
        if (c == '=') {
            // An "=" as the first or second symbol of a quantum can never be valid padding.
            if (count < 2) return std::nullopt;
            ++padding;
            ++count;
        } else {
            const int8_t v = TABLE[static_cast<unsigned char>(c)];
            if (v < 0 || padding > 0) return std::nullopt;
            acc = (acc << 6) | static_cast<uint32_t>(v);
            ++count;
        }
        if (count == 4) {
            // Each "=" shifts in 6 zero bits: for "TQ==", acc holds 12 bits, and shifting by 12
            // aligns them so one byte comes out.
            acc <<= 6 * padding;
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            if (padding < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            if (padding < 1) out.push_back(static_cast<char>(acc & 0xFF));
            // A padding of 3 makes any later symbol fail the padding check, and a later "=" fails
            // with count below 2.
            if (padding > 0) padding = 3;  // the text must end here
            acc = 0;
            count = 0;
        }
    }
    // Leftover symbols mean the text was not padded to a multiple of four: "TQ" yields nullopt.
    if (count != 0) return std::nullopt;
    return out;
}

}  // namespace vidloom::base64
