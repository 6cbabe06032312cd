/*
 * Checks how load builds Settings from the process environment and a .env file in the backend
 * directory. It covers defaults, which values are trimmed or lose trailing slashes, number and
 * flag validation, and where the data directory ends up. The fixture clears each listed variable
 * before every test, and TempDir gives each test its own backend directory. Bad values surface as
 * ConfigError, whose message names the variable or path at fault. parse_dotenv is also tested
 * alone for quoting, comments and the export prefix.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vidloom::config {
namespace {

namespace fs = std::filesystem;
using vidloom::testing::ScopedEnv;
using vidloom::testing::TempDir;

// Names of the settings variables these tests cover, so SetUp can start every fixture test from an
// empty environment.
const char* const ALL_VARIABLES[] = {"VIDLOOM_DATA_DIR",
                                     "OBREL_ACCESS_TOKEN",
                                     "OBREL_CLOUD_BASE",
                                     "OBREL_INVITE",
                                     "OPENLIST_URL",
                                     "OPENLIST_USERNAME",
                                     "OPENLIST_PASSWORD",
                                     "TMDB_API_KEY",
                                     "TMDB_LANGUAGE",
                                     "FFMPEG_BIN",
                                     "FFPROBE_BIN",
                                     "VIDLOOM_INTRO_SECONDS",
                                     "TRANSMISSION_URL",
                                     "PROWLARR_URL",
                                     "PROWLARR_APIKEY",
                                     "TORZNAB_URL",
                                     "TORZNAB_APIKEY",
                                     "VIDLOOM_TRANSCODE_PRESET",
                                     "VIDLOOM_TRANSCODE_CRF",
                                     "VIDLOOM_TMDB_BASE",
                                     "VIDLOOM_ARCHIVE_BASE",
                                     "VIDLOOM_WORKERS",
                                     "VIDLOOM_MAX_CONNECTIONS_PER_PEER",
                                     "VIDLOOM_LAN_PROBE_ADDR",
                                     "VIDLOOM_WATCH",
                                     "VIDLOOM_RESCAN_MINUTES",
                                     "VIDLOOM_WATCH_SETTLE_MS",
                                     "VIDLOOM_WATCH_MAX_FOLDERS",
                                     "VIDLOOM_TRANSCODE_WAIT_SECONDS",
                                     "VIDLOOM_LEGACY_ERROR_STATUSES"};

class ConfigTest : public ::testing::Test {
protected:
    // Unset first so values exported on the machine running the tests cannot change what load
    // returns.
    void SetUp() override {
        for (const char* name : ALL_VARIABLES) env.unset(name);
    }
    ScopedEnv env;
    // A fresh directory passed to load as the backend directory; the default data directory and
    // the .env file are found inside it.
    TempDir backend;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
    const Settings s = load(backend.path());
    // The library lives beside the backend, and the server starts without a gate or a metadata key.
    EXPECT_EQ(s.data_dir, backend.path() / "data");
    // load creates the data directory as well as naming it.
    EXPECT_TRUE(fs::is_directory(s.data_dir));
    // The database path follows the data directory: backend/data/vidloom.db.
    EXPECT_EQ(s.database_url, backend.path() / "data" / "vidloom.db");
    EXPECT_EQ(s.access_token, "");
    EXPECT_EQ(s.tmdb_api_key, "");
}

// Each case sets one variable in the environment and checks the value read.
struct TreatmentCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    const char* variable;
    // Put into the environment exactly as written, spaces included.
    const char* raw;
    // Pulls the field under test out of the loaded Settings as text, so string and integer fields
    // share one expected column.
    std::function<std::string(const Settings&)> read;
    const char* expected;
};

TEST_F(ConfigTest, EachVariableGetsItsTreatment) {
    const TreatmentCase cases[] = {
        {"cloud base keeps spaces, loses trailing slashes", "OBREL_CLOUD_BASE", "  https://relay.example//",
         [](const Settings& s) { return s.cloud_base; }, "  https://relay.example"},
        {"prowlarr url trimmed then slashes removed", "PROWLARR_URL", "  http://127.0.0.1:9696/ ",
         [](const Settings& s) { return s.prowlarr_url; }, "http://127.0.0.1:9696"},
        {"token of spaces is empty", "OBREL_ACCESS_TOKEN", "   ", [](const Settings& s) { return s.access_token; }, ""},
        {"token trimmed", "OBREL_ACCESS_TOKEN", " abc\t", [](const Settings& s) { return s.access_token; }, "abc"},
        {"empty openlist user stays empty", "OPENLIST_USERNAME", "",
         [](const Settings& s) { return s.openlist_username; }, ""},
        {"crf passed as text", "VIDLOOM_TRANSCODE_CRF", "not-a-number",
         [](const Settings& s) { return s.transcode_crf; }, "not-a-number"},
        {"language unchanged, spaces kept", "TMDB_LANGUAGE", " de-DE ",
         [](const Settings& s) { return s.tmdb_language; }, " de-DE "},
        {"tmdb key trimmed", "TMDB_API_KEY", " k1 ", [](const Settings& s) { return s.tmdb_api_key; }, "k1"},
        {"empty transmission url counts as set", "TRANSMISSION_URL", "",
         [](const Settings& s) { return s.transmission_url; }, ""},
        {"intro with spaces and sign", "VIDLOOM_INTRO_SECONDS", " -15 ",
         [](const Settings& s) { return std::to_string(s.default_intro_end); }, "-15"},
        {"intro with plus", "VIDLOOM_INTRO_SECONDS", "+7",
         [](const Settings& s) { return std::to_string(s.default_intro_end); }, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A ScopedEnv inside the loop body, so the variable set for one case is meant to last only
        // for that case's load.
        ScopedEnv scoped;
        scoped.set(c.variable, c.raw);
        // load runs again for every case and reads the environment at call time.
        EXPECT_EQ(c.read(load(backend.path())), c.expected);
    }
}

TEST_F(ConfigTest, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
    // Covers a comment, a blank line, the export prefix, single and double quotes, spaces around
    // the equals sign, an unquoted trailing comment and a line with no assignment, which must be
    // skipped without failing load.
    backend.write(".env",
                  "# a comment\n"
                  "\n"
                  "TMDB_API_KEY=from-file\n"
                  "export OBREL_INVITE='invite code'\n"
                  "OPENLIST_PASSWORD=\"pass word\"\n"
                  "TORZNAB_URL = http://127.0.0.1:9117/api # trailing comment\n"
                  "not an assignment\n");
    // Set in both places: the environment value must win over the file.
    env.set("TMDB_API_KEY", "from-env");
    const Settings s = load(backend.path());
    EXPECT_EQ(s.tmdb_api_key, "from-env");
    EXPECT_EQ(s.cloud_invite, "invite code");
    EXPECT_EQ(s.openlist_password, "pass word");
    // Unquoted value: the spaces around the equals sign and the trailing comment are dropped.
    EXPECT_EQ(s.torznab_url, "http://127.0.0.1:9117/api");
}

TEST(DotEnv, ParsesQuotesCommentsAndExport) {
    // A is plain; B is commented out; C has export, spaces around the equals sign and a # inside
    // quotes that stays; E is empty; F opens a quote it never closes; the last line has no name.
    const auto values = parse_dotenv("A=1\n#B=2\n  export C = \"x # y\"\nD='single'\nE=\nF=\"unclosed\n=nokey\n");
    EXPECT_EQ(values.at("A"), "1");
    EXPECT_FALSE(values.count("B"));
    EXPECT_EQ(values.at("C"), "x # y");
    EXPECT_EQ(values.at("D"), "single");
    EXPECT_EQ(values.at("E"), "");
    // An unclosed quote keeps the rest of the line, without the opening quote.
    EXPECT_EQ(values.at("F"), "unclosed");
    // Five entries: the commented B and the nameless line add nothing.
    EXPECT_EQ(values.size(), 5u);
}

TEST_F(ConfigTest, RelativeAndEmptyDataDirFollowTheStartingDirectory) {
    TempDir work;
    const fs::path before = fs::current_path();
    // Moving the working directory lets a path resolved against it be told apart from one resolved
    // against the backend directory.
    fs::current_path(work.path());
    env.set("VIDLOOM_DATA_DIR", "rel/data");
    const Settings relative = load(backend.path());
    // Empty is not the same as unset: unset gives backend/data, empty gives the working directory
    // itself.
    env.set("VIDLOOM_DATA_DIR", "");
    const Settings empty = load(backend.path());
    // Restored before the checks so the rest of the run starts from the original directory.
    fs::current_path(before);
    // Resolved against the working directory, not the backend directory, and created there.
    EXPECT_EQ(relative.data_dir, work.path() / "rel" / "data");
    EXPECT_TRUE(fs::is_directory(work.path() / "rel" / "data"));
    EXPECT_EQ(empty.data_dir, work.path());
}

TEST_F(ConfigTest, DataDirResolvesSymbolicLinks) {
    fs::create_directories(backend.path() / "real");
    fs::create_directory_symlink(backend.path() / "real", backend.path() / "link");
    env.set("VIDLOOM_DATA_DIR", (backend.path() / "link").string());
    // The data directory is stored with the link resolved, so it equals the real target.
    EXPECT_EQ(load(backend.path()).data_dir, backend.path() / "real");
}

TEST_F(ConfigTest, BadIntroSecondsFailsAndCreatesNothing) {
    // Fractions, words, the empty value, trailing text and a space between sign and digits are
    // refused, though surrounding spaces and a leading sign are accepted.
    for (const char* bad : {"1.5", "ninety", "", "12abc", "- 3"}) {
        SCOPED_TRACE(bad);
        env.set("VIDLOOM_INTRO_SECONDS", bad);
        try {
            load(backend.path());
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // The message must name the variable.
            EXPECT_NE(std::string(e.what()).find("VIDLOOM_INTRO_SECONDS"), std::string::npos);
        }
        // Validation fails before the data directory is made, so a bad value leaves no directory
        // behind.
        EXPECT_FALSE(fs::exists(backend.path() / "data"));
    }
}

TEST_F(ConfigTest, DataDirThatCannotBeCreatedFails) {
    // A regular file where a parent directory is needed makes creating the data directory fail.
    backend.write("blocker", "a file in the way");
    env.set("VIDLOOM_DATA_DIR", (backend.path() / "blocker" / "data").string());
    try {
        load(backend.path());
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        // The error message must include the path that could not be created.
        EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos);
    }
}

TEST_F(ConfigTest, BadWorkerCountFails) {
    // Zero workers is refused; a positive count is taken as given.
    env.set("VIDLOOM_WORKERS", "0");
    EXPECT_THROW(load(backend.path()), ConfigError);
    env.set("VIDLOOM_WORKERS", "8");
    EXPECT_EQ(load(backend.path()).workers, 8);
}

TEST_F(ConfigTest, FolderHintsAreOnUnlessTurnedOff) {
    // On while unset; only 0 and 1 are accepted, with spaces around them trimmed.
    EXPECT_TRUE(load(backend.path()).folder_hints);
    env.set("VIDLOOM_FOLDER_HINTS", "0");
    EXPECT_FALSE(load(backend.path()).folder_hints);
    env.set("VIDLOOM_FOLDER_HINTS", " 1 ");
    EXPECT_TRUE(load(backend.path()).folder_hints);
    env.set("VIDLOOM_FOLDER_HINTS", "no");
    EXPECT_THROW(load(backend.path()), ConfigError);
}

TEST_F(ConfigTest, WatchingAndScheduledScans) {
    const Settings defaults = load(backend.path());
    // Defaults: watching on, a scan every 360 minutes, a 1000 ms settle time and 0 as the folder
    // limit.
    EXPECT_TRUE(defaults.watch);
    EXPECT_EQ(defaults.rescan_minutes, 360);
    EXPECT_EQ(defaults.watch_settle_ms, 1000);
    EXPECT_EQ(defaults.watch_max_folders, 0);
    env.set("VIDLOOM_WATCH", "0");
    // Minutes may be fractional and are trimmed, so " 0.5 " reads as 0.5.
    env.set("VIDLOOM_RESCAN_MINUTES", " 0.5 ");
    env.set("VIDLOOM_WATCH_SETTLE_MS", "250");
    env.set("VIDLOOM_WATCH_MAX_FOLDERS", "64");
    const Settings s = load(backend.path());
    EXPECT_FALSE(s.watch);
    EXPECT_EQ(s.rescan_minutes, 0.5);
    EXPECT_EQ(s.watch_settle_ms, 250);
    EXPECT_EQ(s.watch_max_folders, 64);
    // Zero minutes is accepted, unlike zero transcode wait seconds in the next test.
    env.set("VIDLOOM_RESCAN_MINUTES", "0");
    EXPECT_EQ(load(backend.path()).rescan_minutes, 0);
    struct Bad {
        const char* name;
        const char* value;
    };
    // Negative, non-numeric and nan values are refused, as is any watch flag other than 0 or 1.
    for (const Bad& bad : {Bad{"VIDLOOM_RESCAN_MINUTES", "-1"}, Bad{"VIDLOOM_RESCAN_MINUTES", "often"},
                           Bad{"VIDLOOM_RESCAN_MINUTES", "nan"}, Bad{"VIDLOOM_WATCH_SETTLE_MS", "-5"},
                           Bad{"VIDLOOM_WATCH_MAX_FOLDERS", "lots"}, Bad{"VIDLOOM_WATCH", "maybe"}}) {
        SCOPED_TRACE(std::string(bad.name) + "=" + bad.value);
        // Each bad value sits in its own ScopedEnv over the valid values set above, so only one
        // setting is wrong per load.
        ScopedEnv local;
        local.set(bad.name, bad.value);
        EXPECT_THROW(load(backend.path()), ConfigError);
    }
}

TEST_F(ConfigTest, TranscodeWaitAndLegacyErrorStatuses) {
    const Settings defaults = load(backend.path());
    // Defaults: a 25-second wait and legacy error statuses off.
    EXPECT_EQ(defaults.transcode_wait_seconds, 25);
    EXPECT_FALSE(defaults.legacy_error_statuses);
    // Fractional seconds are accepted after trimming.
    env.set("VIDLOOM_TRANSCODE_WAIT_SECONDS", " 60.5 ");
    env.set("VIDLOOM_LEGACY_ERROR_STATUSES", "1");
    const Settings s = load(backend.path());
    EXPECT_EQ(s.transcode_wait_seconds, 60.5);
    EXPECT_TRUE(s.legacy_error_statuses);
    // The wait must be positive, numeric and not nan, and 7200 is refused, so an upper limit lies
    // between 60.5 and 7200; the flag takes only 0 or 1.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"VIDLOOM_TRANSCODE_WAIT_SECONDS", "0"},
                                                          {"VIDLOOM_TRANSCODE_WAIT_SECONDS", "-3"},
                                                          {"VIDLOOM_TRANSCODE_WAIT_SECONDS", "soon"},
                                                          {"VIDLOOM_TRANSCODE_WAIT_SECONDS", "nan"},
                                                          {"VIDLOOM_TRANSCODE_WAIT_SECONDS", "7200"},
                                                          {"VIDLOOM_LEGACY_ERROR_STATUSES", "maybe"}}) {
        SCOPED_TRACE(name + "=" + value);
        ScopedEnv local;
        local.set(name, value);
        EXPECT_THROW(load(backend.path()), ConfigError);
    }
}

TEST_F(ConfigTest, RemuxIsOnUnlessTurnedOff) {
    // On while unset; only 0 and 1 are accepted, so "yes" is refused.
    EXPECT_TRUE(load(backend.path()).transcode_remux);
    env.set("VIDLOOM_TRANSCODE_REMUX", "0");
    EXPECT_FALSE(load(backend.path()).transcode_remux);
    env.set("VIDLOOM_TRANSCODE_REMUX", "1");
    EXPECT_TRUE(load(backend.path()).transcode_remux);
    env.set("VIDLOOM_TRANSCODE_REMUX", "yes");
    EXPECT_THROW(load(backend.path()), ConfigError);
}

TEST_F(ConfigTest, PeerConnectionCapMustBePositive) {
    // The cap must be a positive integer; 100001 is refused, so the upper limit lies between 16
    // and 100001.
    for (const char* bad : {"0", "-3", "many", "100001"}) {
        SCOPED_TRACE(bad);
        env.set("VIDLOOM_MAX_CONNECTIONS_PER_PEER", bad);
        EXPECT_THROW(load(backend.path()), ConfigError);
    }
    // Spaces are trimmed before the number is read.
    env.set("VIDLOOM_MAX_CONNECTIONS_PER_PEER", " 16 ");
    EXPECT_EQ(load(backend.path()).max_connections_per_peer, 16);
}

TEST_F(ConfigTest, LanProbeAddressMustBeNumeric) {
    // A name would need a lookup of its own before the probe, and a port is not the probe's to choose.
    for (const char* bad : {"localhost", "127.0.0.1:53", "127.1", "[::1]"}) {
        SCOPED_TRACE(bad);
        env.set("VIDLOOM_LAN_PROBE_ADDR", bad);
        EXPECT_THROW(load(backend.path()), ConfigError);
    }
    // Accepted values are trimmed, a bare IPv6 address is allowed, and the empty value stays empty
    // instead of failing.
    const std::pair<const char*, const char*> accepted[] = {{" 127.0.0.1 ", "127.0.0.1"}, {"::1", "::1"}, {"", ""}};
    for (const auto& [raw, expected] : accepted) {
        SCOPED_TRACE(raw);
        env.set("VIDLOOM_LAN_PROBE_ADDR", raw);
        EXPECT_EQ(load(backend.path()).lan_probe_addr, expected);
    }
}

}  // namespace
}  // namespace vidloom::config
