/*
 * Checks that build_source and build_library turn a catalogue::Source row into the right adapter
 * for its kind. It also checks that the helpers reading a row's JSON config are lenient. The row
 * helper fills only name, kind and config. Each test then sets the fields its kind needs and
 * inspects the built object through dynamic_cast and its accessors. Failures are checked by their
 * message text through error_of.
 */
#include "sources/factory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sources/ftp.h"
#include "sources/local.h"
#include "sources/media_servers.h"
#include "sources/sftp.h"
#include "sources/webdav.h"
#include "support/checks.h"
#include "support/temp_dir.h"

namespace vidloom::sources {
namespace {

// A minimal row. config stays absent unless given, and the config tests rely on that.
catalogue::Source row(const std::string& kind, std::optional<std::string> config = std::nullopt) {
    catalogue::Source r;
    r.name = "n";
    r.kind = kind;
    r.config = std::move(config);
    return r;
}

using vidloom::testing::error_of;

// Kinds are matched case-sensitively, so Local is unknown and Plex is not a library kind. Library
// kinds are refused by build_source with a pointer to build_library, and file kinds are refused by
// build_library.
TEST(Factory, KindsGoToTheirFamily) {
    EXPECT_EQ(error_of<SourceError>([] { build_source(row("plex")); }),
              "plex is a library source — use build_library()");
    EXPECT_EQ(error_of<SourceError>([] { build_source(row("gopher")); }), "unknown source kind: gopher");
    EXPECT_EQ(error_of<SourceError>([] { build_source(row("Local")); }), "unknown source kind: Local");
    EXPECT_EQ(error_of<SourceError>([] { build_library(row("local")); }), "not a library source: local");
    EXPECT_EQ(error_of<SourceError>([] { build_library(row("ftps")); }), "not a library source: ftps");
    EXPECT_TRUE(is_library_kind("emby"));
    EXPECT_FALSE(is_library_kind("ftps"));
    EXPECT_FALSE(is_library_kind("Plex"));
}

TEST(Factory, LocalRowBuildsALocalSourceOnItsPath) {
    vidloom::testing::TempDir dir;
    auto r = row("local");
    r.path = dir.path().string();
    auto source = build_source(r);
    auto* local = dynamic_cast<LocalSource*>(source.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->root(), dir.path());
}

TEST(Factory, FtpRowsBuildTheFtpAdapterWithTlsForFtpsOrTheFlag) {
    struct Case {
        const char* kind;
        const char* config;
        std::optional<int64_t> port;
        bool tls;
        int want_port;
    };
    // The ftps kind turns TLS on whatever the config says. For ftp, the tls flag is read with
    // cfg_flag's truthiness, so "yes" counts. A port that is absent, 0 or negative falls back to
    // 21, even for ftps. An explicit 990 or 2121 is kept.
    const Case cases[] = {
        {"ftp", nullptr, std::nullopt, false, 21},  {"ftps", nullptr, 990, true, 990},
        {"ftps", R"({"tls": false})", 0, true, 21}, {"ftp", R"({"tls": true})", 2121, true, 2121},
        {"ftp", R"({"tls": "yes"})", -5, true, 21}, {"ftp", R"({"tls": 0})", std::nullopt, false, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + (c.config ? c.config : "no config"));
        auto r = row(c.kind, c.config ? std::optional<std::string>(c.config) : std::nullopt);
        r.host = "127.0.0.1";
        r.port = c.port;
        r.path = "/media/";
        auto built = build_source(r);
        auto* ftp = dynamic_cast<FtpSource*>(built.get());
        ASSERT_NE(ftp, nullptr);
        EXPECT_EQ(ftp->options().tls, c.tls);
        EXPECT_EQ(ftp->options().port, c.want_port);
        // No user name and no password: the anonymous login.
        EXPECT_EQ(ftp->options().username, "anonymous");
        EXPECT_EQ(ftp->options().password, "anonymous@");
        // abs joins the row's path with the relative name without doubling the slash.
        EXPECT_EQ(ftp->abs("a/b.mkv"), "/media/a/b.mkv");
    }
}

TEST(Factory, MediaServerRowsBuildTheirCatalogueAdapters) {
    for (const char* kind : {"jellyfin", "emby"}) {
        // Jellyfin and Emby rows build the same adapter class, told apart by flavour(). The URL's
        // trailing slash is dropped from base_url.
        auto r = row(kind, R"({"user_id": "u-42"})");
        r.url = "http://127.0.0.1:8096/";
        r.token = "t";
        auto library = build_library(r);
        auto* jellyfin = dynamic_cast<JellyfinSource*>(library.get());
        ASSERT_NE(jellyfin, nullptr) << kind;
        EXPECT_EQ(jellyfin->flavour(), kind);
        EXPECT_EQ(jellyfin->base_url(), "http://127.0.0.1:8096");
        // The configured user is taken as it is, without asking the server.
        EXPECT_EQ(jellyfin->resolve_user(), "u-42");
    }
    auto r = row("plex");
    r.url = "http://127.0.0.1:32400";
    auto library = build_library(r);
    auto* plex = dynamic_cast<PlexSource*>(library.get());
    ASSERT_NE(plex, nullptr);
    EXPECT_EQ(plex->base_url(), "http://127.0.0.1:32400");
}

TEST(Factory, RemoteKindsBuildTheirAdapters) {
    auto dav = row("webdav");
    dav.url = "http://nas/dav/";
    dav.path = "/Movies/";
    auto built = build_source(dav);
    auto* webdav = dynamic_cast<WebDavSource*>(built.get());
    ASSERT_NE(webdav, nullptr);
    EXPECT_EQ(webdav->url("A B.mkv"), "http://nas/dav/Movies/A%20B.mkv");

    auto ssh = row("sftp");
    ssh.path = "";
    // The sftp kind is built here with explicit build options: a data directory, with no mount
    // root and no mount locks.
    built = build_source(ssh, {.data_dir = "/tmp", .mount_root = {}, .mount_locks = nullptr});
    auto* sftp = dynamic_cast<SftpSource*>(built.get());
    ASSERT_NE(sftp, nullptr);
    EXPECT_EQ(sftp->abs("a/b.mkv"), "/a/b.mkv");  // an empty path is the server's root
}

// source_config gives an empty object for a config that is absent, empty, not JSON or not an
// object. cfg_text gives an empty string for a key whose value is not a string.
TEST(Factory, ConfigIsReadLeniently) {
    EXPECT_TRUE(source_config(row("nfs")).empty());
    EXPECT_TRUE(source_config(row("nfs", "")).empty());
    EXPECT_TRUE(source_config(row("nfs", "not json at all")).empty());
    EXPECT_TRUE(source_config(row("nfs", "[1,2]")).empty());
    EXPECT_EQ(cfg_text(source_config(row("nfs", R"({"export": "/srv", "options": 3})")), "export"), "/srv");
    EXPECT_EQ(cfg_text(source_config(row("nfs", R"({"options": 3})")), "options"), "");

    // cfg_flag truthiness: booleans as they are, numbers when non-zero (0.5 too), and strings when
    // non-empty. null, a missing key and an array all give false.
    const std::pair<const char*, bool> flags[] = {
        {R"({"tls": true})", true}, {R"({"tls": false})", false}, {R"({"tls": 1})", true},
        {R"({"tls": 0})", false},   {R"({"tls": 0.5})", true},    {R"({"tls": "yes"})", true},
        {R"({"tls": ""})", false},  {R"({"tls": null})", false},  {R"({})", false},
        {R"({"tls": [1]})", false},
    };
    for (const auto& [text, expected] : flags)
        EXPECT_EQ(cfg_flag(source_config(row("ftp", text)), "tls"), expected) << text;
}

}  // namespace
}  // namespace vidloom::sources
