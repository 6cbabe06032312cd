/*
 * Tests the FTP adapter's parts that need no server. These are parsing one line of an MLSD machine
 * listing or a LIST long listing into an FtpListed, and mapping relative paths to absolute server
 * paths. The path tests only construct FtpSource and call abs, size and open. The names they pass
 * must be refused before anything reaches a server.
 */
#include "sources/ftp.h"

#include <gtest/gtest.h>

namespace vidloom::sources {
namespace {

struct LineCase {
    const char* name;
    std::string line;
    std::optional<FtpListed> want;
};

// Both parsers share this signature, so one checker serves them. Presence must match, and name,
// is_dir and size are compared only when an entry is expected.
void expect_parsed(const std::vector<LineCase>& cases, std::optional<FtpListed> (*parse)(std::string_view)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->name, c.want->name);
        EXPECT_EQ(got->is_dir, c.want->is_dir);
        EXPECT_EQ(got->size, c.want->size);
    }
}

// Facts are the semicolon-separated pairs before the first space, and everything after that one
// space is the name, blanks included. Fact names match in any case. A size that is missing, empty
// or negative reads as 0; sizd is not taken as a size. Entries of type cdir and pdir are dropped
// whatever their name. The slink type here is listed as a file.
TEST(FtpListing, MachineListingLines) {
    expect_parsed(
        {
            {"file", "type=file;size=1024;modify=20261216062434;UNIX.mode=0644; film.mkv",
             FtpListed{"film.mkv", false, 1024}},
            {"fact names in any case", "Type=DIR;Sizd=4096; Films", FtpListed{"Films", true, 0}},
            {"name with blanks kept whole", "type=file;size=7; Été  (2019) .mkv",
             FtpListed{"Été  (2019) .mkv", false, 7}},
            {"no size", "type=file; a.mkv", FtpListed{"a.mkv", false, 0}},
            {"size not a number", "type=file;size=; a.mkv", FtpListed{"a.mkv", false, 0}},
            {"negative size", "type=file;size=-5; a.mkv", FtpListed{"a.mkv", false, 0}},
            {"the folder itself", "type=cdir;sizd=4096; .", std::nullopt},
            {"the folder itself under its own name", "type=cdir;sizd=4096; /Movies", std::nullopt},
            {"the parent", "type=pdir;sizd=4096; ..", std::nullopt},
            {"no facts", "film.mkv", std::nullopt},
            {"a link is listed by what it is", "type=OS.unix=slink:/x;size=3; link", FtpListed{"link", false, 3}},
        },
        &parse_mlsd_line);
}

// The name is whatever follows the eighth blank-separated field, keeping its inner and trailing
// blanks; tabs count as blanks. A line of only eight fields, the total header, and the . and ..
// entries give nothing. A non-numeric size reads as 0. The "->" target is cut off only when the
// mode marks a link.
TEST(FtpListing, LongListingLines) {
    expect_parsed(
        {
            {"file", "-rw-r--r--   1 ftp      ftp          1024 Dec 16 06:24 film.mkv",
             FtpListed{"film.mkv", false, 1024}},
            {"folder with blanks in its name", "drwxr-xr-x 2 0 0 4096 Jan  1  2024 Some  Show (2020) ",
             FtpListed{"Some  Show (2020) ", true, 4096}},
            {"header", "total 12", std::nullopt},
            {"dot", "drwxr-xr-x 2 0 0 4096 Jan 1 2024 .", std::nullopt},
            {"dot dot", "drwxr-xr-x 2 0 0 4096 Jan 1 2024 ..", std::nullopt},
            {"eight fields only", "-rw-r--r-- 1 0 0 10 Jan 1 2024", std::nullopt},
            {"size not a number", "-rw-r--r-- 1 0 0 big Jan 1 2024 a.mkv", FtpListed{"a.mkv", false, 0}},
            // The server follows a link asked for by its own name; the target is not part of it.
            {"symbolic link", "lrwxrwxrwx 1 0 0 9 Jan 1 2024 clip.mkv -> ../x.mkv", FtpListed{"clip.mkv", false, 9}},
            {"an arrow in a plain file's name stays", "-rw-r--r-- 1 0 0 3 Jan 1 2024 a -> b.mkv",
             FtpListed{"a -> b.mkv", false, 3}},
            {"tabs as blanks", "-rw-r--r--\t1 0 0 5 Jan 1 2024\tb.mkv", FtpListed{"b.mkv", false, 5}},
        },
        &parse_list_line);
}

TEST(FtpPaths, AbsoluteFromTheServersTopWhereverTheLoginLands) {
    struct Case {
        const char* root;
        const char* rel;
        const char* want;
    };
    // Root and relative part are joined and normalised. Repeated slashes collapse, "." segments
    // and trailing slashes go, and each result starts with "/". An empty root and path give "/".
    const Case cases[] = {
        {"", "", "/"},
        {"media", "a/b.mkv", "/media/a/b.mkv"},
        {"/media/films/", "/x.mkv/", "/media/films/x.mkv"},
        {"//a//b", "c//d", "/a/b/c/d"},
        {"./a", "./b", "/a/b"},
        {"", "Été 2019/a b.mkv", "/Été 2019/a b.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " + " + c.rel);
        FtpSource source({.host = "127.0.0.1", .root = c.root});
        EXPECT_EQ(source.abs(c.rel), c.want);
    }
}

// Any ".." segment is refused with PermissionError, even a/.., which ends at the root itself. abs,
// size and open all refuse it.
TEST(FtpPaths, ClimbingAndLineBreaksAreRefusedBeforeAnythingIsSent) {
    FtpSource source({.host = "127.0.0.1", .root = "media"});
    for (const char* rel : {"../x.mkv", "a/../../x.mkv", "a/..", ".."}) {
        SCOPED_TRACE(rel);
        EXPECT_THROW(source.abs(rel), PermissionError);
        EXPECT_THROW(source.size(rel), PermissionError);
        EXPECT_THROW(source.open(rel), PermissionError);
    }
    // CR, LF and NUL in a path are refused, since FTP commands are lines of text. The NUL string
    // is built with an explicit length so that byte survives.
    for (const std::string& rel : std::vector<std::string>{"a\r\nDELE x", "a\nb", std::string("a\0b", 3)}) {
        EXPECT_THROW(source.abs(rel), PermissionError);
    }
    // A root that climbs out is a PermissionError. Control characters in the root, user name or
    // password, and an empty host, are each a SourceError at construction.
    EXPECT_THROW(FtpSource({.host = "127.0.0.1", .root = "media/../.."}), PermissionError);
    EXPECT_THROW(FtpSource({.host = "127.0.0.1", .root = "a\r\nRMD /"}), SourceError);
    EXPECT_THROW(FtpSource({.host = "127.0.0.1", .username = "u\r\nDELE x"}), SourceError);
    EXPECT_THROW(FtpSource({.host = "127.0.0.1", .password = "p\nx"}), SourceError);
    EXPECT_THROW(FtpSource({.host = ""}), SourceError);
}

}  // namespace
}  // namespace vidloom::sources
