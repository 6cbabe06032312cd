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

}  // namespace
}  // namespace vidloom::unicode
