/*
 * Tests how WebDavSource maps between relative paths and URLs: url joins base, root and path and
 * percent-encodes each segment, and rel_from_href turns a server href back into a path below the
 * root.
 */
#include "sources/webdav.h"

#include <gtest/gtest.h>

namespace vidloom::sources {
namespace {

TEST(WebDavPathsTest, UrlsArePercentEncodedBelowTheRoot) {
    struct Case {
        const char* base;
        const char* root;
        const char* rel;
        const char* url;
    };
    // Spaces, parentheses, reserved characters, "%" and UTF-8 bytes are encoded, while letters,
    // digits and "~-_." stay as they are. Slashes at the ends of base, root and path are trimmed,
    // and empty parts add nothing.
    const Case cases[] = {
        {"http://nas/dav", "Films", "A B (C).mkv", "http://nas/dav/Films/A%20B%20%28C%29.mkv"},
        {"http://nas/dav/", "/Movies/", "x.mkv", "http://nas/dav/Movies/x.mkv"},
        {"http://nas/dav", "Movies", "/x.mkv/", "http://nas/dav/Movies/x.mkv"},
        {"http://nas/dav", "", "", "http://nas/dav"},
        {"http://nas/dav", "Films", "", "http://nas/dav/Films"},
        {"http://nas", "", "Été/naïve~file-1_2.mkv", "http://nas/%C3%89t%C3%A9/na%C3%AFve~file-1_2.mkv"},
        {"http://nas", "", "a+b&c=d?#%.mkv", "http://nas/a%2Bb%26c%3Dd%3F%23%25.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " | " + c.root + " | " + c.rel);
        WebDavSource source({.base_url = c.base, .root = c.root});
        EXPECT_EQ(source.url(c.rel), c.url);
    }
}

TEST(WebDavPathsTest, PathsThatClimbOutOfTheRootAreRefused) {
    WebDavSource source({.base_url = "http://nas/dav", .root = "Films"});
    // Any ".." segment that would leave the root is a PermissionError.
    for (const char* rel : {"../secret", "a/../../b", ".."}) {
        SCOPED_TRACE(rel);
        EXPECT_THROW(source.url(rel), PermissionError);
    }
}

TEST(WebDavPathsTest, HrefsMapBackToPathsBelowTheRoot) {
    struct Case {
        const char* base;
        const char* root;
        const char* href;
        const char* rel;
    };
    // An href may be a bare path or a full URL and may carry surrounding spaces. Base path and
    // root are cut off only as whole segments, and the rest is decoded and loses its trailing
    // slash.
    const Case cases[] = {
        {"http://nas/dav", "Films", "/dav/Films/A%20B/x.mkv", "A B/x.mkv"},
        {"http://nas/dav", "Films", "http://nas/dav/Films/A%20B/x.mkv", "A B/x.mkv"},
        {"http://nas/dav", "Films", "  /dav/Films/  ", ""},
        {"http://nas/dav", "Films", "/dav/Films", ""},
        {"http://nas/dav/", "/Films/", "/dav/Films/sub/", "sub"},
        {"http://nas", "", "/%C3%89t%C3%A9.mkv", "Été.mkv"},
        {"http://nas/dav", "", "/dav/x.mkv", "x.mkv"},
        // A base path that is only a text prefix of the href's first segment is not cut.
        {"http://nas/dav", "", "/davx/y.mkv", "davx/y.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        WebDavSource source({.base_url = c.base, .root = c.root});
        EXPECT_EQ(source.rel_from_href(c.href), c.rel);
    }
}

}  // namespace
}  // namespace vidloom::sources
