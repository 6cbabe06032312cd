/*
 * Tests the editable settings layer. check_setting validates and normalises a proposed value for
 * one EditableSetting into either a stored string or a refusal message. SettingsStore merges
 * values the loaded config took from the environment, rows kept in the catalogue and defaults into
 * immutable snapshots. apply publishes a new snapshot and persists the edit, and a store built
 * later over the same catalogue sees what was kept.
 */
#include "catalogue/settings_store.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vidloom::catalogue {
namespace {

using vidloom::testing::TempDir;

// Turns an unknown name into a visible test failure that names it.
const EditableSetting& setting(const char* name) {
    const EditableSetting* found = find_editable(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
}

TEST(CheckSetting, TakesWhatFitsAndSaysWhyNot) {
    struct Case {
        const char* name;
        SettingValue value;
        // stored holds the normalised text written to the catalogue; refusal is the expected start
        // of the message.
        std::optional<std::string> stored;  // nothing: refused
        std::string refusal;
    };
    // Cases show the rules: URLs are trimmed of spaces and trailing slashes, with scheme case
    // kept; ranges are inclusive (0 and 10080 pass, 3601 fails); 23.0 is stored as "23" but 23.5
    // is refused; false is stored as "0"; and a number where text is due, or text where a number
    // is due, is refused by type.
    const std::vector<Case> cases = {
        {"tmdb_base", std::string(" https://mirror.example/3/ "), "https://mirror.example/3", ""},
        {"tmdb_base", std::string("http://[::1]:8080"), "http://[::1]:8080", ""},
        {"cloud_base", std::string("HTTP://relay.example//"), "HTTP://relay.example", ""},
        {"tmdb_base", std::string("ftp://mirror.example"), std::nullopt, "must be an http:// or https:// address"},
        {"tmdb_base", std::string("http://:80/x"), std::nullopt, "must be an http:// or https:// address"},
        {"openlist_url", std::string("http://bridge host"), std::nullopt, "must be an http:// or https:// address"},
        {"openlist_url", 5LL, std::nullopt, "must be a text"},
        {"tmdb_language", std::string("pt-BR"), "pt-BR", ""},
        {"tmdb_language", std::string("e"), std::nullopt, "must be a language tag"},
        {"tmdb_api_key", std::string("abc\ndef"), std::nullopt, "must not hold control characters"},
        {"transmission_password", std::string(" spaced "), "spaced", ""},
        {"rescan_minutes", 0LL, "0", ""},
        {"rescan_minutes", 0.5, "0.5", ""},
        {"rescan_minutes", 10080LL, "10080", ""},
        {"rescan_minutes", -0.5, std::nullopt, "must be from 0 to 10080"},
        {"rescan_minutes", std::string("60"), std::nullopt, "must be a number"},
        {"transcode_crf", 51LL, "51", ""},
        {"transcode_crf", 23.0, "23", ""},
        {"transcode_crf", 23.5, std::nullopt, "must be a whole number"},
        {"intro_seconds", 3601LL, std::nullopt, "must be from 0 to 3600"},
        {"watch", false, "0", ""},
        {"watch", 1LL, std::nullopt, "must be true or false"},
        {"transcode_preset", std::string("medium"), "medium", ""},
        {"transcode_preset", std::string("Medium"), std::nullopt, "must be one of ultrafast, superfast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_setting(setting(c.name), c.value);
        EXPECT_EQ(checked.stored, c.stored);
        // rfind(prefix, 0) == 0 is a starts-with test, so an empty expected refusal matches
        // anything, and "must be one of ultrafast, superfast" matches a longer list.
        EXPECT_EQ(checked.refusal.rfind(c.refusal, 0), 0u) << checked.refusal;
    }
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // The loaded config marks tmdb_language as taken from the environment, with the value it-IT.
    SettingsStoreTest() {
        loaded.tmdb_language = "it-IT";
        loaded.from_environment = {"TMDB_LANGUAGE"};
    }
    TempDir dir;
    std::shared_ptr<Catalogue> catalogue = Catalogue::open(dir.path() / "vidloom.db");
    config::Settings loaded;
};

// The environment's it-IT beats the stored de-DE, and that setting is locked. The stored
// intro_seconds of 30 beats the default and lands in default_intro_end. The stored rescan_minutes
// of -3 fails the range check, so the default 360 is used.
TEST_F(SettingsStoreTest, TheEnvironmentWinsOverTheCatalogueWhichWinsOverTheDefault) {
    {
        auto db = catalogue->session();
        db.save_setting("tmdb_language", "de-DE");
        db.save_setting("intro_seconds", "30");
        // Stored by hand and out of range: not obeyed.
        db.save_setting("rescan_minutes", "-3");
        db.commit();
    }
    SettingsStore store(loaded, catalogue);
    const auto now = store.current();
    EXPECT_EQ(now->tmdb_language, "it-IT");
    EXPECT_EQ(now->default_intro_end, 30);
    EXPECT_EQ(now->rescan_minutes, 360);
    EXPECT_EQ(store.origin(setting("tmdb_language")), SettingsStore::Origin::Environment);
    EXPECT_EQ(store.origin(setting("intro_seconds")), SettingsStore::Origin::Catalogue);
    EXPECT_EQ(store.origin(setting("transcode_crf")), SettingsStore::Origin::Default);
    EXPECT_TRUE(store.locked(setting("tmdb_language")));
    EXPECT_FALSE(store.locked(setting("intro_seconds")));
}

// apply returns the snapshots before and after the edit. The old one still reads "23" while the
// new one reads "18", and current() moves to the new one. Applying nullopt removes the stored
// value, so the default URL returns, and a fresh store over the same catalogue reports that
// setting as coming from the default.
TEST_F(SettingsStoreTest, AnEditMakesANewSnapshotAndLeavesTheOldOneAsItWas) {
    SettingsStore store(loaded, catalogue);
    const auto first = store.current();
    const auto [before, after] = store.apply({{&setting("transcode_crf"), "18"},
                                              {&setting("watch"), "1"},
                                              {&setting("transmission_url"), "http://nas:9091/transmission/rpc"}});
    EXPECT_EQ(before, first);
    EXPECT_EQ(first->transcode_crf, "23");
    EXPECT_EQ(after->transcode_crf, "18");
    EXPECT_TRUE(after->watch);
    EXPECT_EQ(store.current(), after);
    // setting_value reads a snapshot field back as its typed value, here the long long 18 from the
    // stored text "18".
    EXPECT_EQ(std::get<long long>(setting_value(setting("transcode_crf"), *after)), 18);

    store.apply({{&setting("transmission_url"), std::nullopt}});
    EXPECT_EQ(store.current()->transmission_url, "http://127.0.0.1:9091/transmission/rpc");
    // A store over the same catalogue (the next start) finds what was kept.
    SettingsStore next(loaded, catalogue);
    EXPECT_EQ(next.current()->transcode_crf, "18");
    EXPECT_EQ(next.current()->transmission_url, "http://127.0.0.1:9091/transmission/rpc");
    EXPECT_EQ(next.origin(setting("transmission_url")), SettingsStore::Origin::Default);
}

}  // namespace
}  // namespace vidloom::catalogue
