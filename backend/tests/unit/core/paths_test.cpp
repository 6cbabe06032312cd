/*
 * Checks join_inside, which appends a relative path to a root and returns nullopt when the
 * relative part could lead anywhere but below that root.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vidloom::paths {
namespace {

TEST(JoinInside, JoinsPlainPartsAndRefusesEveryWayOut) {
    struct Case {
        const char* what;
        std::string root;
        std::string relative;
        std::optional<std::string> joined;  // nullopt: refused
    };
    // A ".." part is refused wherever it appears, even where the joined path would stay inside, so
    // nothing is normalised; empty and "." parts are dropped instead. Backslashes count as
    // separators when looking for ".." or a leading root, yet a backslash inside an ordinary name
    // is kept.
    const Case cases[] = {
        {"a file below the root", "media", "a/b.mkv", "media/a/b.mkv"},
        {"no root", "", "a/b.mkv", "a/b.mkv"},
        {"nothing below the root", "media", "", "media"},
        {"a root that ends in a slash", "/", "a", "/a"},
        {"an absolute root", "/srv/media", "a", "/srv/media/a"},
        {"empty parts go", "media", "a//b/", "media/a/b"},
        {"\".\" parts go", "media", "./a/./b/.", "media/a/b"},
        {"a lone \".\"", "media", ".", "media"},
        {"dots inside names are names", "", "..a/b../.../x..y", "..a/b../.../x..y"},
        {"a backslash inside a name stays", "", "a\\b.mkv", "a\\b.mkv"},
        {"text from any script", "Films", "Été/東京.mkv", "Films/Été/東京.mkv"},

        {"\"..\" alone", "media", "..", std::nullopt},
        {"\"..\" first", "media", "../x.mkv", std::nullopt},
        {"\"..\" in the middle, even when it stays inside", "media", "a/../b.mkv", std::nullopt},
        {"\"..\" last", "media", "a/..", std::nullopt},
        {"climbing past the root", "media", "a/../../x", std::nullopt},
        {"\"..\" after an empty part", "media", "a//../x", std::nullopt},
        {"absolute", "media", "/etc/passwd", std::nullopt},
        {"\"..\\\\x\"", "media", "..\\x", std::nullopt},
        {"\"..\" between backslashes", "media", "a\\..\\..\\x", std::nullopt},
        {"\"..\" between a slash and a backslash", "media", "a/..\\x", std::nullopt},
        {"a backslash \"..\" last", "media", "x\\..", std::nullopt},
        {"a UNC path", "media", "\\\\server\\share\\x", std::nullopt},
        {"a path from the top of a Windows drive", "media", "\\x", std::nullopt},
        {"NUL", "media", std::string("a\0b", 3), std::nullopt},
        {"NUL hiding a climb from C", "media", std::string("a.mkv\0/../../x", 14), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The NUL cases are built with explicit lengths, 3 and 14, because a literal would end at
        // the NUL; the 14 keeps the climb hidden past it from any C function that stops reading at
        // the NUL.
        EXPECT_EQ(join_inside(c.root, c.relative), c.joined);
    }
}

}  // namespace
}  // namespace vidloom::paths
