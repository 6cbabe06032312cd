/*
 * Tests the SMB helpers: smb_auth turns user, password and domain settings into login details, and
 * smb_unc builds a UNC path from host, share, folder and file path, refusing paths that climb
 * above the share.
 */
#include "sources/smb.h"

#include <gtest/gtest.h>

namespace vidloom::sources {
namespace {

TEST(SmbAuth, UserDomainAndPasswordRules) {
    struct Case {
        const char* name;
        std::optional<std::string> user, password, domain;
        std::string expected_user;
        std::optional<std::string> expected_password;
        bool guest;
    };
    // A missing or empty user logs in as "guest" with no password. A domain is put before a plain
    // name with a backslash, but not before a name that already holds a backslash or an at-sign,
    // and an empty password counts as absent.
    const Case cases[] = {
        {"no user is the guest", std::nullopt, "ignored", "HOME", "guest", std::nullopt, true},
        {"an empty user is the guest", "", std::nullopt, std::nullopt, "guest", std::nullopt, true},
        {"domain prefixes a plain name", "alice", "pw", "HOME", "HOME\\alice", "pw", false},
        {"a name with a backslash stays", "WORK\\alice", "pw", "HOME", "WORK\\alice", "pw", false},
        {"a name with an at-sign stays", "alice@home.lan", "pw", "HOME", "alice@home.lan", "pw", false},
        {"an empty domain adds nothing", "alice", "pw", "", "alice", "pw", false},
        {"an empty password is not sent", "alice", "", std::nullopt, "alice", std::nullopt, false},
        {"an absent password is not sent", "alice", std::nullopt, "HOME", "HOME\\alice", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmbAuth auth = smb_auth(c.user, c.password, c.domain);
        EXPECT_EQ(auth.username, c.expected_user);
        EXPECT_EQ(auth.password, c.expected_password);
        EXPECT_EQ(auth.guest, c.guest);
    }
}

TEST(SmbPaths, UncJoinsTrimmedPartsAndRefusesClimbing) {
    // Slashes at either end are trimmed, empty and "." segments vanish, and backslashes split like
    // slashes; an empty folder and path leave just host and share.
    EXPECT_EQ(smb_unc("nas", "media", "Films", "A/b.mkv"), "\\\\nas\\media\\Films\\A\\b.mkv");
    EXPECT_EQ(smb_unc("nas", "media", "/Films/", "/A/b.mkv"), "\\\\nas\\media\\Films\\A\\b.mkv");
    EXPECT_EQ(smb_unc("nas", "media", "", ""), "\\\\nas\\media");
    EXPECT_EQ(smb_unc("nas", "media", "a//b/./c", "d\\e.mkv"), "\\\\nas\\media\\a\\b\\c\\d\\e.mkv");
    EXPECT_EQ(smb_unc("nas", "My Films ünï", "", "Amélie 100%.mkv"), "\\\\nas\\My Films ünï\\Amélie 100%.mkv");

    for (const char* bad : {"../x.mkv", "a/../../x.mkv", "a\\..\\..\\x", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(smb_unc("nas", "media", "", bad), PermissionError);
    }
    // An embedded NUL byte is refused like a climbing path.
    EXPECT_THROW(smb_segments(std::string("a\0b", 3)), PermissionError);
    try {
        smb_unc("nas", "media", "", "Show/../../etc/passwd");
        ADD_FAILURE() << "no error";
    } catch (const PermissionError& e) {
        EXPECT_STREQ(e.what(), "path escapes source root");
    }
}

}  // namespace
}  // namespace vidloom::sources
