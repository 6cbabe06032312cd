/*
 * Checks the UTF-8 helpers: lower and fold for case and accent folding, is_valid, repair in its
 * two modes, code point counting, and cutting text to a number of code points from either end.
 * Every table case runs through a loop with SCOPED_TRACE naming the case that failed. lower and
 * fold pass malformed bytes through unchanged, while repair replaces them.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace vidloom::unicode {
namespace {

TEST(UnicodeLower, FoldsEveryScriptAndKeepsWhatItCannotRead) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Bad bytes never stop folding: ASCII letters around a stray byte are still lowered, and
    // overlong or surrogate encodings stay as raw bytes instead of being decoded.
    const Case cases[] = {
        {"ascii", "Breaking BAD 2", "breaking bad 2"},
        {"latin accents", "ÉLAN Über Ñandú", "élan über ñandú"},
        {"greek", "ΑΘΗΝΑ", "αθηνα"},
        {"cyrillic", "ЖИЗНЬ", "жизнь"},
        {"four-byte letters (Deseret)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"no case: CJK and digits stay", "東京 2049", "東京 2049"},
        {"a lone continuation byte stays", "A\x80Z", "a\x80z"},
        {"a truncated sequence stays", "\xC3", "\xC3"},
        {"an overlong encoding is not decoded", "\xC0\x81", "\xC0\x81"},
        {"an encoded surrogate is not decoded", "\xED\xA0\x80", "\xED\xA0\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lower(c.in), c.out);
    }
}

TEST(UnicodeFold, FoldsCaseAndDiacriticsAlike) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // fold goes further than lower: accents and combining marks are removed, ligatures and the
    // sharp s become two letters, and the multiplication and division signs stay though they sit
    // among the Latin-1 letters.
    const Case cases[] = {
        {"acute accent and case", "Amélie", "amelie"},
        {"upper case with accents", "ÉTÉ", "ete"},
        {"every Latin-1 vowel", "ÀÁÂÃÄÅàáâãäå ÈÉÊËèéêë ÌÍÎÏìíîï ÒÓÔÕÖØòóôõöø ÙÚÛÜùúûü ÝŸýÿ",
         "aaaaaaaaaaaa eeeeeeee iiiiiiii oooooooooooo uuuuuuuu yyyy"},
        {"consonants with marks", "Ça Ñandú Łódź Škoda Čapek Ğ Ř Ţ Ž", "ca nandu lodz skoda capek g r t z"},
        {"ligatures and sharp s", "Æon Œuvre Straße", "aeon oeuvre strasse"},
        {"Romanian and Vietnamese", "Ștefan Țară Phở Người", "stefan tara pho nguoi"},
        {"decomposed marks are dropped", "Ame\xCC\x81lie", "amelie"},
        {"Greek accents", "Αθήνα ΆΝΝΑ", "αθηνα αννα"},
        {"Cyrillic yo", "Ёлка", "елка"},
        {"signs are no letters", "2×3÷1", "2×3÷1"},
        {"CJK and digits stay", "東京 2049", "東京 2049"},
        {"broken bytes stay", "A\x80É",
         "a\x80"
         "e"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fold(c.in), c.out);
    }
}

// Each case: bytes, whether they are valid UTF-8, their repair with one U+FFFD per broken sequence and with one per
// broken byte, and how many characters they count.
TEST(Unicode, ValidatesRepairsAndCounts) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
        std::string each_sequence;
        std::string each_byte;
        size_t count;
    };
    // In sequence mode a truncated but well-begun sequence becomes one U+FFFD, while byte mode
    // gives one per byte: "ab" followed by two bytes of a three-byte sequence repairs to one or
    // two. Overlong forms, surrogates and values past U+10FFFF are replaced byte by byte in both
    // modes.
    const Case cases[] = {
        {"empty", "", true, "", "", 0},
        {"ascii", "Film 2", true, "Film 2", "Film 2", 6},
        {"two, three and four bytes", "\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x8E\xAC", true,
         "\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x8E\xAC", "\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x8E\xAC", 3},
        {"the edges of the code space", "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true,
         "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         5},
        {"a lone continuation byte",
         "a\x80"
         "b",
         false, "a" + R + "b", "a" + R + "b", 3},
        {"a byte that never starts one", "\xFF\xFE", false, R + R, R + R, 2},
        {"truncated at the end", "ab\xE2\x82", false, "ab" + R, "ab" + R + R, 3},
        {"truncated before a letter", "\xF0\x9F\x8Ex", false, R + "x", R + R + R + "x", 2},
        {"truncated before another character", "\xC3\xC3\xA9", false, R + "\xC3\xA9", R + "\xC3\xA9", 2},
        {"overlong two bytes", "\xC0\xAF", false, R + R, R + R, 2},
        {"overlong three bytes", "\xE0\x80\xAF", false, R + R + R, R + R + R, 3},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false, R + R + R + R, R + R + R + R, 4},
        {"a surrogate", "\xED\xA0\x80", false, R + R + R, R + R + R, 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R, 4},
        {"a lead byte beyond U+10FFFF", "\xF5\x80", false, R + R, R + R, 2},
        {"the replacement character itself", R, true, R, R, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_valid(c.bytes), c.valid);
        EXPECT_EQ(repair(c.bytes), c.each_sequence);
        EXPECT_EQ(repair(c.bytes, Repair::EachByte), c.each_byte);
        EXPECT_EQ(count_code_points(c.bytes), c.count);
        // Counting takes each broken sequence as one code point, like the sequence-mode repair, so
        // the raw and repaired counts must agree.
        EXPECT_EQ(count_code_points(c.bytes), count_code_points(c.each_sequence));
    }
}

TEST(Unicode, CutsAtCharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x8E\xAC\xE2\x82z";  // a, é, 🎬, a broken sequence, z
    struct Case {
        size_t count;
        std::string first;
        std::string last;
    };
    // The broken sequence counts as one code point when cutting, so the last two are the broken
    // pair plus z; counts of 5 or more return the whole text.
    const Case cases[] = {
        {0, "", ""},
        {1, "a", "z"},
        {2, "a\xC3\xA9", "\xE2\x82z"},
        {3, "a\xC3\xA9\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC\xE2\x82z"},
        {5, text, text},
        {9, text, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(first_code_points(text, c.count), c.first);
        EXPECT_EQ(last_code_points(text, c.count), c.last);
    }
}

}  // namespace
}  // namespace vidloom::unicode
